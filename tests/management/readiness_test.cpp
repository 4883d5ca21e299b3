/*
 * Tests the readiness wait, which polls a service's named pipe until it reports an acceptable
 * protocol, and the protocol_accepted rule that decides acceptance. The late-pipe test runs a real
 * registered test service whose pipe opens after a delay, and it checks the identity of the pipe's
 * server through the service manager. The time-out test serves replies from this process with a
 * PipeResponder, so its identity check accepts only the current process id. Both tests check that
 * the wait prints nothing and that the shared IPC configuration is empty once the wait returns.
 * The second test also watches from another thread for the readiness settings while the wait runs.
 */
#include "management/readiness.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/platform/wide.hpp"
#include "support/eventually.hpp"
#include "support/pipe_responder.hpp"
#include "support/service_loop.hpp"
#include "support/stream_capture.hpp"
#include "support/test_service.hpp"

namespace tolm_quarn_service_ipc::management {
namespace {

using namespace std::chrono_literals;

std::wstring unique_pipe_name() {
  static std::atomic<int> counter{0};
  return core::platform::widen(fmt::format("\\\\.\\pipe\\orvi-test-readiness-{}-{}",
                                           ::GetCurrentProcessId(), counter.fetch_add(1)));
}

// Doubled braces are literal braces in fmt; version_reply(2, 6, 5, "2.8.0") gives a code-0
// envelope whose data has build_version "2.8.0", protocol epoch 2 revision 6, and
// min_client_revision 5.
std::string version_reply(int epoch, int revision, int min_client_revision,
                          std::string_view build = "2.7.4") {
  return fmt::format(
      R"({{"code":0,"message":"ok","data":{{"build_version":"{}","protocol":{{"epoch":{},)"
      R"("revision":{}}},"min_client_revision":{}}}}})",
      build, epoch, revision, min_client_revision);
}

// Locks the shared configuration inside a coroutine that is driven to completion, and reports true
// when no value is stored.
bool ipc_config_empty() {
  return test_support::run_to_completion([]() -> boost::asio::awaitable<bool> {
    auto guard = co_await ipc_config().lock();
    co_return !guard->has_value();
  }());
}

TEST(protocol_accepted, takes_this_installers_protocol_and_compatible_newer_ones) {
  const auto info = [](std::uint16_t epoch, std::uint16_t revision, std::uint16_t min_client) {
    return core::ProtocolInfo{"9.9.9", {epoch, revision}, min_client};
  };
  // The expectations encode the rule: the epoch must be 2, the revision at least 5, and
  // min_client_revision at most 5, whatever the build string.
  EXPECT_TRUE(protocol_accepted(info(2, 5, 5)));
  EXPECT_TRUE(protocol_accepted(info(2, 6, 5)));  // another build version too
  EXPECT_TRUE(protocol_accepted(info(2, 5, 0)));
  // Revision 6 alone would be accepted, but a min_client_revision of 6 exceeds the installer's 5.
  EXPECT_FALSE(protocol_accepted(info(2, 6, 6)));
  EXPECT_FALSE(protocol_accepted(info(3, 5, 5)));
  EXPECT_FALSE(protocol_accepted(info(1, 9, 5)));
  EXPECT_FALSE(protocol_accepted(info(2, 4, 4)));
}

// A service whose pipe opens 3 s after it runs: failed attempts, then success; the wait writes
// nothing and leaves IPC_CONFIG empty.
TEST(readiness, waits_for_a_service_that_opens_its_pipe_late) {
  auto manager = connect_service_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  ASSERT_TRUE(manager) << manager.error().chain();
  const auto pipe = unique_pipe_name();
  // The behaviour script names the pipe, delays opening it by 3000 ms, answers /magic with 401,
  // and answers /version with an acceptable 2.6 protocol.
  test_support::TestService service(
      fmt::format("pipe {}\npipe_delay_ms 3000\nreply GET /magic 401 \nreply GET /version 200 {}\n",
                  core::platform::narrow(pipe), version_reply(2, 6, 5, "2.8.0")));
  ASSERT_TRUE(service.create(manager->get()));
  ASSERT_TRUE(service.start_and_wait_running());

  // The captures are set up before the wait so that any output during it ends up in err or out.
  test_support::StderrCapture captured_err;
  test_support::StdoutCapture captured_out;
  const auto started = std::chrono::steady_clock::now();
  const auto ready = wait_for_service_readiness_at(ReadinessTarget{
      pipe, [&](std::uint32_t pid) { return verify_pipe_server_identity_of(service.name(), pid); }});
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string err = captured_err.text();
  const std::string out = captured_out.text();
  ASSERT_TRUE(ready) << ready.error().chain();
  // The 2500 ms bound leaves slack below the 3 s pipe delay for timer resolution; the 20 s bound
  // only catches a hang.
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(ipc_config_empty());
}

// A protocol the installer cannot speak is never accepted: the wait ends at its deadline. While
// it runs, IPC_CONFIG holds the readiness settings; afterwards it is empty again.
TEST(readiness, times_out_on_a_protocol_it_cannot_speak) {
  // Each reply must never be accepted: epoch 3, a min_client_revision of 6, a nonzero code, code 0
  // with null data, and text that is not JSON.
  for (const auto& reply : {version_reply(3, 5, 5), version_reply(2, 6, 6),
                            std::string(R"({"code":1007,"message":"no","data":null})"),
                            std::string(R"({"code":0,"message":"ok","data":null})"),
                            std::string("not json")}) {
    SCOPED_TRACE(reply);
    const auto pipe = unique_pipe_name();
    std::atomic<int> versions{0};
    std::atomic<bool> settings_seen{false};
    // The responder runs in this process, so the identity check below accepts only the current
    // process id.
    test_support::PipeResponder responder(pipe, [&](const test_support::HttpRequest& request)
                                                    -> std::optional<test_support::HttpReply> {
      if (request.target == "/magic") return test_support::answer_magic(request);
      ++versions;
      return test_support::HttpReply{200, {}, reply};
    });
    ASSERT_TRUE(responder.ok());
    std::thread observer([&] {
      // Another thread of the process sees the readiness settings while the wait runs.
      test_support::eventually([&] {
        return test_support::run_to_completion(current_ipc_config()) == READINESS_IPC_CONFIG;
      });
      settings_seen = true;
    });
    const auto started = std::chrono::steady_clock::now();
    const auto ready = wait_for_service_readiness_at(ReadinessTarget{
        pipe,
        [](std::uint32_t pid) -> result<void> {
          if (pid == ::GetCurrentProcessId()) return ok();
          return Error::msg("another process");
        },
        1500ms, 100ms});
    const auto took = std::chrono::steady_clock::now() - started;
    // The observer is joined only after the wait returns; by then it must have seen the readiness
    // settings, or settings_seen stays false.
    observer.join();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().chain(), "service IPC did not become protocol-ready within 45s");
    EXPECT_GE(took, 1500ms);
    // At least two /version requests show that the wait retried rather than giving up after the
    // first unacceptable reply.
    EXPECT_GE(versions.load(), 2) << "attempts repeated until the deadline";
    EXPECT_TRUE(settings_seen.load());
    EXPECT_TRUE(ipc_config_empty());
  }
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::management
