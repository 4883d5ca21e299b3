/*
 * Removes stale runtime directories in the background, one path at a time, and logs what it cannot
 * remove. remove_on_pool and state_on_pool run their blocking calls on the pool and turn a pool
 * failure into an error value or a state text, so the sweep coroutine never sees an exception from
 * them. The sweep reuses one timer for the waits between retries. When a removal finally fails,
 * stale_runtime_path_state describes what is at the path for the log. spawn_stale_runtime_sweep
 * starts the sweep and keeps no handle to it.
 */
#include "core/runtime_generation/stale_sweep.hpp"

#include <windows.h>

#include <exception>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/async/task.hpp"
#include "core/debug_format.hpp"
#include "core/log.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/tree_removal.hpp"
#include "core/runtime_generation/assets.hpp"
#include "core/runtime_generation/staging.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {

namespace {

// Sent, quoted, as the operation field of each retry warning.
constexpr std::string_view REMOVE_OPERATION = "failed to remove stale runtime directory";

std::string quoted_path(const std::filesystem::path& path) {
  return debug_quote(platform::path_text(path));
}

// A pool that throws falls through to a plain "background task failed" error, which the sweep then
// treats like any other failure.
boost::asio::awaitable<result<void>> remove_on_pool(const std::filesystem::path& path) {
  try {
    auto work = [path] { return platform::remove_tree(path); };
    co_return co_await async::run_blocking(std::move(work));
  } catch (const std::exception&) {
  }
  co_return Error::msg("background task failed");
}

// Gives only text for the log, so a pool failure becomes a state text, never an error.
boost::asio::awaitable<std::string> state_on_pool(const std::filesystem::path& path) {
  try {
    auto work = [path] { return stale_runtime_path_state(path); };
    co_return co_await async::run_blocking(std::move(work));
  } catch (const std::exception&) {
  }
  co_return "inaccessible: background task failed";
}

}  // namespace

std::string stale_runtime_path_state(const std::filesystem::path& path) {
  // Opens the final component as itself with attribute access only and full sharing, so holders of
  // the path do not block the query.
  auto object = platform::open_existing(path.native(), FILE_READ_ATTRIBUTES, platform::SHARE_ALL,
                                        platform::OPEN_DIRECTORY_AS_ITSELF);
  if (!object) {
    if (is_not_found_error(object.error())) return "missing";
    return fmt::format("inaccessible: {}", object.error().message());
  }
  auto kind = platform::file_security::query_file_kind(object->get());
  if (!kind) return fmt::format("inaccessible: {}", kind.error().message());
  // Tested before the directory case, so a link to a directory reads "symlink", not "directory".
  if (kind->is_reparse_point() && IsReparseTagNameSurrogate(kind->reparse_tag)) return "symlink";
  if (kind->is_directory()) return "directory";
  return "file";
}

boost::asio::awaitable<void> sweep_stale_runtime_directories(
    std::vector<std::filesystem::path> stale_directories, std::filesystem::path generation_dir) {
  // One timer on the sweep's own executor serves every retry wait of every path.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (const std::filesystem::path& path : stale_directories) {
    // Reset for each path, so every path gets the full retry schedule.
    std::size_t retries = 0;
    for (;;) {
      result<void> removed = co_await remove_on_pool(path);
      // Not-found counts as success, so a path that vanished while the sweep ran is not reported.
      if (removed || is_not_found_error(removed.error())) break;
      const Error& error = removed.error();
      // At most six waits per path; a transient error on the seventh attempt goes to the failure
      // report.
      if (is_transient_windows_error(error) && retries < TRANSIENT_RETRY_DELAYS.size()) {
        const auto delay = TRANSIENT_RETRY_DELAYS[retries++];
        log::emit(log::Level::Warn, assets_log_target,
                  "Retrying transient Windows runtime directory cleanup failure",
                  {{"path", quoted_path(path)},
                   {"retry", std::to_string(retries)},
                   {"delay_ms", std::to_string(delay.count())},
                   {"error", error.message()},
                   {"operation", debug_quote(REMOVE_OPERATION)}});
        timer.expires_after(delay);
        co_await timer.async_wait(boost::asio::use_awaitable);
        continue;
      }
      // The state is read after the last attempt, so the log shows what is left at the path.
      const std::string state = co_await state_on_pool(path);
      log::emit(log::Level::Warn, assets_log_target,
                "Failed to remove stale runtime directory after committing new generation",
                {{"path", quoted_path(path)},
                 {"state", debug_quote(state)},
                 {"error", error.message()},
                 {"active_runtime", quoted_path(generation_dir)}});
      break;
    }
  }
}

void spawn_stale_runtime_sweep(const boost::asio::any_io_executor& executor,
                               std::vector<std::filesystem::path> stale_directories,
                               std::filesystem::path generation_dir) {
  // Returns without creating a task when there is nothing to sweep.
  if (stale_directories.empty()) return;
  // The handle is dropped: the task runs on by itself.
  (void)async::spawn_task(executor, sweep_stale_runtime_directories(std::move(stale_directories),
                                                                    std::move(generation_dir)));
}

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
