// The file primitives with which the service changes a live runtime generation file by file.
// Every new content goes to a staging temporary beside its target and then replaces the target
// in one move, so a reader (the running core) sees the old or the new file, never a mixture, and
// a kill at any moment leaves each target whole. Removals and moves that Windows refuses for a
// moment (a scanner or the core holding the file) are retried on a fixed schedule.
//
// Failures come back as the system error unchanged (Error::os), "background task failed" when the
// blocking pool cannot run a job, and for a copy the refusals named there; callers add context.
// Copies, writes and metadata reads run on the blocking pool; moves and removals on the calling
// task, whose event loop keeps running while a retry waits on its timer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/records.hpp"
#include "core/runtime_generation/asset_plan.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {

inline constexpr std::string_view staging_log_target =
    "tolm_quarn_service_ipc::core::runtime_generation::staging";

// The waits before retries 1 to 6: at most 7 attempts and 1575 ms of waiting per operation.
inline constexpr std::array<std::chrono::milliseconds, 6> TRANSIENT_RETRY_DELAYS = {
    std::chrono::milliseconds(25),  std::chrono::milliseconds(50),
    std::chrono::milliseconds(100), std::chrono::milliseconds(200),
    std::chrono::milliseconds(400), std::chrono::milliseconds(800)};

// Access denied, sharing violation, directory not empty, delete pending, unable to remove
// replaced, unable to move replacement (1 and 2), user-mapped file: what another process holding
// a file for a moment makes Windows answer.
bool is_transient_windows_error(std::uint32_t code);
// True when the error's system error number is transient.
bool is_transient_windows_error(const Error& error);
// True when the error's system error number says that the file or a directory on its path does
// not exist.
bool is_not_found_error(const Error& error);

// Creates `directory` and its missing ancestors through the file-security layer, with the
// inherited security; an existing directory is fine, a file in the way is ERROR_DIRECTORY.
// Blocks.
result<void> create_directory_chain(const std::filesystem::path& directory);

// `target` with its last component replaced by ".<name>.staging-<pid>-<n>", <name> the last
// component ("staged" when there is none) and <n> the next value of a process-wide counter of
// its own. No destination can take such a name. Touches no file.
std::filesystem::path staging_temp_path(const std::filesystem::path& target);

// Moves `temporary` over `target`, retrying transient errors. On failure the temporary is
// removed (unless that fails too) and the target keeps its previous content.
boost::asio::awaitable<result<void>> replace_file_with_retry(std::filesystem::path temporary,
                                                             std::filesystem::path target);

// Deletes `path`, retrying transient errors; a missing file is success.
boost::asio::awaitable<result<void>> remove_file_with_retry(std::filesystem::path path);

// Writes `bytes` to a staging temporary (created or truncated), flushes it to disk and replaces
// `target` with it. A failure leaves no temporary behind (unless its removal fails too).
boost::asio::awaitable<result<void>> write_runtime_file(std::filesystem::path target,
                                                        std::string bytes);

// Which file a copy was made from.
enum class CopiedSource {
  inspected,     // the file the inspection saw
  another_file,  // another file had taken the source's path: count the source as changed
};

// Copies the canonical `source` to `target`, creating the target's missing parent directories.
// The source is opened once (links followed) and copied from that handle: its final path must
// still be `source`, component for component, or the copy is refused with the service error
// InvalidRuntimeAsset "runtime asset path contains a symlink or non-canonical component"
// (someone put a link into the path after the inspection); a directory there is refused with
// "runtime asset must be an ordinary file". The copy goes through a staging temporary that the
// service creates with ordinary attributes, so nothing of the source's attributes (read-only
// included) reaches it, and is flushed to disk before it replaces the target. Tells whether the
// copied file is the `inspected` one. On failure the target is untouched and no temporary stays.
boost::asio::awaitable<result<CopiedSource>> copy_runtime_asset(std::filesystem::path source,
                                                                std::filesystem::path target,
                                                                SourceFileId inspected);

// True when the source's metadata (links followed) cannot be read or its size or last-write time
// differ from `identity`; a time before 1970 matches only an identity without a time.
boost::asio::awaitable<bool> asset_source_changed(std::filesystem::path source,
                                                  SourceIdentity identity);

// A failed commit of a runtime generation, under "failed to materialize the runtime generation".
Error materialize_context(Error error);

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
