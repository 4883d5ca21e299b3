/*
 * Waits for the freshly started service to answer on its pipe with a protocol this installer
 * accepts. wait_for_service_readiness_at builds a one-thread io_context on the calling thread and
 * runs probe_service_readiness_at on it. The probe stores READINESS_IPC_CONFIG in the shared
 * IPC_CONFIG, so every client built meanwhile uses its short time-out and single retry. It then
 * repeats attempt_readiness, pausing for the target's period, until one attempt succeeds or the
 * deadline passes, and empties IPC_CONFIG before it returns or rethrows.
 */
#include "management/readiness.hpp"

#include <exception>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/loop.hpp"
#include "core/paths/service_paths.hpp"

namespace tolm_quarn_service_ipc::management {

namespace asio = boost::asio;

// Three comparisons against the installer's own protocol constants: the epoch must match exactly,
// the service's revision may be equal or newer, and the service must not demand a newer client.
// With the installer at 2.5, a service at 2.7 whose minimum client revision is 5 passes, while one
// at 2.7 that requires client revision 6 fails.
bool protocol_accepted(const core::ProtocolInfo& info) {
  return info.protocol.epoch == core::service_protocol_epoch &&
         info.protocol.revision >= core::service_protocol_revision &&
         info.min_client_revision <= core::service_protocol_revision;
}

namespace {

// One attempt with a new client: GET /magic (any reply counts), then GET /version.
asio::awaitable<result<void>> attempt_readiness(const ReadinessTarget& target) {
  // A new client is built for each attempt, so it uses the READINESS_IPC_CONFIG that the probe
  // stored; a failure to build it ends this attempt as an error.
  ORVI_CO_TRY(auto client, co_await installer_pipe_client(target.pipe_name, target.server_check));
  client::PipeRequest magic;
  magic.target = "/magic";
  magic.retry_on_timeout = true;
  ORVI_CO_TRY(auto answered, co_await client.send(add_magic_header(std::move(magic))));
  (void)answered;
  client::PipeRequest version;
  version.target = "/version";
  version.retry_on_timeout = true;
  ORVI_CO_TRY(auto response, co_await client.send(add_magic_header(std::move(version))));
  ORVI_CO_TRY(auto reply, read_version_reply(response.body));
  // A non-zero code is a refusal even when the body parsed, so the protocol data is looked at only
  // after this check.
  if (reply.code != 0) {
    co_return Error::msg(fmt::format("service answered /version with code {}", reply.code));
  }
  if (!reply.data) co_return Error::msg("service omitted its protocol");
  if (!protocol_accepted(*reply.data)) co_return Error::msg("service speaks another protocol");
  co_return ok();
}

}  // namespace

asio::awaitable<result<void>> probe_service_readiness_at(ReadinessTarget target) {
  co_await store_ipc_config(READINESS_IPC_CONFIG);
  const auto deadline = std::chrono::steady_clock::now() + target.deadline;
  // The timer is bound to the coroutine's own executor, so the pauses are served by the same loop
  // that runs the attempts.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  result<void> outcome;
  // IPC_CONFIG is emptied however the wait ends, an exception included.
  std::exception_ptr failure;
  // A catch handler may not contain co_await, so the exception is only captured here; IPC_CONFIG
  // is cleared after the block, and only then is the exception rethrown.
  try {
    for (;;) {
      // A failed attempt's error is dropped: only the time-out is reported.
      if (co_await attempt_readiness(target)) break;
      // The deadline is checked only after a failed attempt, so at least one attempt runs, and the
      // last attempt may start just before the deadline and finish after it. With a 45 s deadline
      // and a 250 ms period, at most about 180 pauses fit, and fewer when the attempts themselves
      // take time.
      if (std::chrono::steady_clock::now() >= deadline) {
        outcome = Error::msg(fmt::format("service IPC did not become protocol-ready within {}s",
                                         READINESS_DEADLINE.count()));
        break;
      }
      pause.expires_after(target.period);
      co_await pause.async_wait(asio::use_awaitable);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await store_ipc_config(std::nullopt);
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

asio::awaitable<result<void>> probe_service_readiness() {
  return probe_service_readiness_at(ReadinessTarget{std::wstring(core::paths::SERVICE_PIPE_NAME),
                                                    verify_pipe_server_identity});
}

result<void> wait_for_service_readiness_at(ReadinessTarget target) {
  std::optional<asio::io_context> loop;
  try {
    // A concurrency hint of 1 tells the context that only one thread runs it. A failure to create
    // it becomes an error instead of an escaping exception.
    loop.emplace(1);
  } catch (const std::exception& e) {
    return Error::msg(e.what()).context("failed to create service readiness runtime");
  }
  std::optional<result<void>> outcome;
  std::exception_ptr failure;
  // The completion handler records either the probe's exception or its result; run() blocks the
  // calling thread until the loop has no more work.
  core::async::start_root(*loop, probe_service_readiness_at(std::move(target)),
                          [&](std::exception_ptr error, result<void> value) {
                            if (error) {
                              failure = error;
                            } else {
                              outcome.emplace(std::move(value));
                            }
                          });
  loop->run();
  // An exception from the probe reaches the caller as an exception, not as an error result.
  if (failure) std::rethrow_exception(failure);
  return std::move(*outcome);
}

result<void> wait_for_service_readiness() {
  return wait_for_service_readiness_at(ReadinessTarget{
      std::wstring(core::paths::SERVICE_PIPE_NAME), verify_pipe_server_identity});
}

}  // namespace tolm_quarn_service_ipc::management
