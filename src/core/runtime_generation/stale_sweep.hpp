// The background sweep of stale runtime directories: after a committed start, the leftovers that
// preparation listed in the owner's directory (`runtime` other than the live generation,
// `runtime.backup`, `runtime.generation-*`, `runtime.staging-*`) are removed with everything
// below them, links removed as themselves. Nothing waits for the sweep or depends on it; what it
// cannot remove is reported only in the log (target: assets_log_target), and a later start
// lists it again.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tolm_quarn_service_ipc::core::runtime_generation {

// Starts sweep_stale_runtime_directories as a task on `executor` and lets it run on its own
// (never awaited, cancelled or joined). An empty list starts nothing.
void spawn_stale_runtime_sweep(const boost::asio::any_io_executor& executor,
                               std::vector<std::filesystem::path> stale_directories,
                               std::filesystem::path generation_dir);

// Removes each path in order, one at a time on the blocking pool. A transient Windows error is
// retried after the file primitives' delays (WARN "Retrying transient Windows runtime directory
// cleanup failure" each time); any other error, or a transient one after the last retry, is
// reported once (WARN "Failed to remove stale runtime directory after committing new
// generation", with the path's state) and the sweep goes on with the next path. A path already
// gone counts as removed. `generation_dir` only names the live generation in the log.
boost::asio::awaitable<void> sweep_stale_runtime_directories(
    std::vector<std::filesystem::path> stale_directories, std::filesystem::path generation_dir);

// What a path that could not be removed is, from its own metadata (a final link not followed):
// "missing", "inaccessible: <system error>", "symlink" (a name-surrogate reparse point),
// "directory" or "file". Blocks.
std::string stale_runtime_path_state(const std::filesystem::path& path);

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
