#include "core/core_spawn.hpp"

#include <aclapi.h>
#include <windows.h>

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/core_log_file.hpp"
#include "core/core_output.hpp"
#include "core/debug_format.hpp"
#include "core/log.hpp"
#include "core/platform/child_process.hpp"
#include "core/platform/security.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "core/sddl.hpp"

namespace tolm_quarn_service_ipc::core {

namespace asio = boost::asio;
using async::TaskHandle;
using platform::unique_hfile;

namespace {

constexpr auto ready_poll_interval = std::chrono::milliseconds(50);

// The pipe's name is fixed and computable, so whoever creates it first is its server: with
// identification-only quality of service that server can tell who connected but never act as
// the service. WRITE_DAC and READ_CONTROL still let the service read the server's process id and
// set the access list at that level.
constexpr DWORD core_pipe_open_flags =
    FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
static_assert(core_pipe_open_flags == 0x00110080);

// Aborts the readers it holds when it goes, however the drain ends: finished, timed out, or
// cancelled with the start (a dropped handle would detach a reader, which would go on writing a
// dead core's descendants' lines into the logs beyond the reach of any stop).
struct AbortReadersOnExit {
  std::vector<TaskHandle<void>>& pumps;
  ~AbortReadersOnExit() {
    for (auto& pump : pumps) pump.abort();
  }
};

asio::awaitable<result<void>> exit_branch(TrackedCore& core) {
  const auto code = co_await core.child->wait();
  if (!code) co_return code.error().context("failed to wait for the starting core");
  co_await finish_exited_core_output(std::exchange(core.output_pumps, {}));
  co_return Error::msg(fmt::format("core exited before its IPC endpoint became ready: {}",
                                   exit_status_text(*code)));
}

// Opens the pipe, checks its server and applies the owner's access list on the same handle.
result<void> secure_open_pipe(HANDLE pipe, const std::optional<std::uint32_t>& core_pid,
                              std::string_view owner_sid) {
  ULONG server_pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &server_pid)) {
    return platform::last_os_error().context("failed to identify core IPC pipe server");
  }
  if (!core_pid || *core_pid != server_pid) {
    return Error::msg(fmt::format(
        "core IPC pipe server PID {} did not match spawned core PID {}", server_pid,
        debug_optional(core_pid, [](std::uint32_t pid) { return fmt::format("{}", pid); })));
  }
  ORVI_TRY(const auto sddl, owner_core_pipe_sddl(owner_sid));
  ORVI_TRY(const auto descriptor, platform::security_descriptor_from_sddl(platform::widen(sddl)));
  const auto dacl = platform::read_descriptor_dacl(descriptor.get());
  if (!dacl || !dacl->present || dacl->acl == nullptr) {
    return Error::msg("failed to read owner core IPC DACL");
  }
  const DWORD status =
      ::SetSecurityInfo(pipe, SE_KERNEL_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, dacl->acl, nullptr);
  if (status != ERROR_SUCCESS) {
    return Error::msg(fmt::format("failed to secure core IPC pipe: Windows error {}", status));
  }
  log::info(manager_log_target, "Secured core IPC pipe for owner SID");
  return ok();
}

template <class Resolve>
asio::awaitable<result<TrackedCore>> spawn_resolved_core(const Resolve& resolve,
                                                         const std::string& core_path,
                                                         const std::vector<std::string>& arguments,
                                                         const WriterConfig& writer,
                                                         const std::optional<std::string>& owner_sid) {
  // The resolver's service error is what the client acts on; it is passed on as it stands.
  ORVI_CO_TRY(const auto approved, resolve(core_path));
  // Every start and restart writes to the log configured for it, even when it goes no further.
  ORVI_CO_CHECK(configure_core_log_writer(writer));
  if (!owner_sid) co_return Error::msg("Windows core requires a Windows owner identity");
  co_return launch_core_process(co_await asio::this_coro::executor,
                                platform::narrow(approved.approved_path.native()), arguments,
                                *owner_sid);
}

asio::awaitable<result<void>> readiness_branch(std::string pipe_path,
                                               std::optional<std::string> owner_sid,
                                               std::optional<std::uint32_t> core_pid,
                                               std::chrono::milliseconds ready_timeout) {
  if (!owner_sid) co_return Error::msg("Windows core IPC path received a non-Windows owner");
  const std::wstring path = platform::widen(pipe_path);
  const auto deadline = std::chrono::steady_clock::now() + ready_timeout;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // The service's own short connection to one instance of the pipe, only to identify its
    // server and to set its access list.
    unique_hfile pipe(::CreateFileW(path.c_str(), WRITE_DAC | READ_CONTROL, 0, nullptr,
                                    OPEN_EXISTING, core_pipe_open_flags, nullptr));
    if (pipe) co_return secure_open_pipe(pipe.get(), core_pid, *owner_sid);
    const DWORD open_error = ::GetLastError();
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return Error::os(open_error).context(fmt::format(
          "core IPC pipe did not become ready within {}", debug_duration(ready_timeout)));
    }
    pause.expires_after(ready_poll_interval);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> finish_exited_core_output(std::vector<TaskHandle<void>> pumps) {
  const AbortReadersOnExit guard{pumps};
  auto join_in_order = [&pumps]() -> asio::awaitable<void> {
    for (auto& pump : pumps) {
      const auto joined = co_await pump.join();
      if (!joined.completed()) {
        log::warn(manager_log_target, "Failed to finish reading exited core output: {}",
                  joined.error_text());
      }
    }
  };
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, exited_core_output_timeout);
  auto [order, join_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, join_in_order(), asio::deferred),
          deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (join_error) std::rethrow_exception(join_error);
    co_return;
  }
  // A timer that completed with an error was cancelled with the drain: no time-out happened.
  if (timer_error) throw boost::system::system_error(timer_error);
  log::warn(manager_log_target, "Failed to finish reading exited core output: {}",
            fmt::format("output readers did not finish within {}",
                        debug_duration(exited_core_output_timeout)));
  for (auto& pump : pumps) pump.abort();
  // An aborted reader ends at once and closes its pipe end; nothing is left reading.
  for (auto& pump : pumps) co_await pump.join();
}

result<std::string> owner_core_pipe_sddl(std::string_view owner_sid) {
  ORVI_TRY(const auto sid, platform::sid_from_text(platform::widen(owner_sid)));
  if (!::IsValidSid(sid.get())) return Error::os(ERROR_INVALID_SID);
  const auto canonical = platform::sid_text(sid.get());
  if (!canonical) return Error::os(ERROR_INVALID_SID);
  return fmt::format(OWNER_CORE_PIPE_SDDL, *canonical);
}

result<TrackedCore> launch_core_process(const asio::any_io_executor& executor,
                                        const std::string& program,
                                        const std::vector<std::string>& arguments,
                                        std::string_view owner_sid) {
  ORVI_TRY(const auto sddl, owner_core_pipe_sddl(owner_sid));
  std::vector<std::wstring> wide_arguments;
  wide_arguments.reserve(arguments.size());
  for (const auto& argument : arguments) wide_arguments.push_back(platform::widen(argument));
  const platform::EnvironmentVariable environment[] = {
      {platform::widen(LISTEN_NAMEDPIPE_SDDL_VARIABLE), platform::widen(sddl)}};
  ORVI_TRY(auto started,
           platform::start_piped_program(platform::widen(program), wide_arguments, environment));

  TrackedCore core;
  core.child.emplace(executor, std::move(started.process), started.pid);
  core.output_pumps.push_back(
      async::spawn_task(executor, pump_core_output(log::Level::Info, std::move(started.output))));
  core.output_pumps.push_back(
      async::spawn_task(executor, pump_core_output(log::Level::Error, std::move(started.error))));
  return core;
}

asio::awaitable<result<TrackedCore>> spawn_core(std::string core_path,
                                                std::vector<std::string> arguments,
                                                WriterConfig writer,
                                                std::optional<std::string> owner_sid) {
  co_return co_await spawn_resolved_core(
      [](std::string_view path) { return resolve_approved_core(path); }, core_path, arguments,
      writer, owner_sid);
}

asio::awaitable<result<TrackedCore>> detail::spawn_core(std::string core_path,
                                                        std::vector<std::string> arguments,
                                                        WriterConfig writer,
                                                        std::optional<std::string> owner_sid,
                                                        ServicePathsSource service_paths) {
  const auto resolve = [&service_paths](std::string_view path) {
    return resolve_approved_core_with(path, service_paths);
  };
  co_return co_await spawn_resolved_core(resolve, core_path, arguments, writer, owner_sid);
}

asio::awaitable<result<void>> wait_and_secure_core_ipc(std::string pipe_path,
                                                       std::optional<std::string> owner_sid,
                                                       TrackedCore& core) {
  co_return co_await detail::wait_and_secure_core_ipc(std::move(pipe_path), std::move(owner_sid),
                                                      core, core_ipc_ready_timeout);
}

asio::awaitable<result<void>> detail::wait_and_secure_core_ipc(
    std::string pipe_path, std::optional<std::string> owner_sid, TrackedCore& core,
    std::chrono::milliseconds ready_timeout) {
  if (!core.child) co_return Error::msg("core process is unavailable during startup");
  const std::optional<std::uint32_t> core_pid = core.child->id();

  // The first branch to complete decides; the other is cancelled (its pause or its wait is
  // dropped) and the group returns once both have ended, so nothing here outlives `core`.
  const auto executor = co_await asio::this_coro::executor;
  auto [order, exit_error, exit_result, ready_error, ready_result] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, exit_branch(core), asio::deferred),
          asio::co_spawn(executor,
                         readiness_branch(std::move(pipe_path), std::move(owner_sid), core_pid,
                                          ready_timeout),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // An exception of the first branch is this task's own abort (or a failure to rethrow).
  if (order[0] == 0) {
    if (exit_error) std::rethrow_exception(exit_error);
    co_return std::move(exit_result);
  }
  if (ready_error) std::rethrow_exception(ready_error);
  co_return std::move(ready_result);
}

}  // namespace tolm_quarn_service_ipc::core
