/*
 * Produces every new runtime file beside its target and then swaps it in. The content is first
 * written into a sibling temporary named by staging_temp_path, on the blocking pool:
 * fill_temporary writes given bytes, and copy_into_temporary copies from a source it has checked
 * through its open handle. The temporary is flushed to disk there, and replace_file_with_retry
 * then moves it over the target on the calling task, waiting out transient Windows errors on
 * TRANSIENT_RETRY_DELAYS timers. Each failing path removes the temporary, and a pool that cannot
 * run the work counts as failure, not an exception. asset_source_changed compares a source's size
 * and last-write time against a recorded identity.
 */
#include "core/runtime_generation/staging.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/atomic_replace.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/local_time.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "core/runtime_generation/path_components.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {

namespace asio = boost::asio;

namespace {

// Makes staging names unique within this process, and the process id in the name separates
// processes; fetch_add returns the old value, so the first name ends in 0.
std::atomic<std::uint64_t> STAGING_NAME_COUNTER{0};

// Large enough that a copy runs near the disk's rate, small enough for many copies at once.
constexpr DWORD COPY_CHUNK = 1 << 20;

// Used as the starting value of results that the pool fills in, so a pool that throws leaves this
// error in place.
Error background_task_failed() { return Error::msg("background task failed"); }

// The wide Win32 calls read a path up to its first NUL, so a path with an embedded NUL would name
// a shorter path than the one checked.
bool has_nul(const std::filesystem::path& path) {
  return path.native().find(L'\0') != std::wstring::npos;
}

// Removes a temporary that a failed step left; its own failure changes nothing of the outcome.
void discard_temporary(const std::filesystem::path& temporary) {
  ::DeleteFileW(temporary.c_str());
}

// Waits `delay` on the calling task's executor without holding up its event loop.
asio::awaitable<void> wait_retry_delay(std::chrono::milliseconds delay) {
  // The coroutine suspends on the timer, so other tasks on the same executor keep running during
  // the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Writes all of `data` to `file`; a write that takes no bytes would loop for ever.
result<void> write_all(HANDLE file, const char* data, std::size_t size) {
  while (size > 0) {
    // WriteFile takes a DWORD length, so each call is capped at COPY_CHUNK (1 MiB) to keep the
    // cast lossless; 3 MiB plus 5 bytes goes out as 1 MiB, 1 MiB, 1 MiB, 5.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, COPY_CHUNK));
    DWORD written = 0;
    if (!::WriteFile(file, data, chunk, &written, nullptr)) return platform::last_os_error();
    if (written == 0) return Error::msg("failed to write whole buffer");
    data += written;
    size -= written;
  }
  return ok();
}

// A new or truncated temporary with ordinary attributes and the directory's inherited security.
result<platform::unique_hfile> create_temporary(const std::filesystem::path& temporary) {
  // Share mode 0 keeps other processes out while it is written; CREATE_ALWAYS truncates a leftover
  // file of the same name.
  return platform::file_security::create_file(temporary.native(), GENERIC_WRITE, 0,
                                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Called before the replace, so the data is on disk before the temporary takes the target's name.
result<void> sync(HANDLE file) {
  if (!::FlushFileBuffers(file)) return platform::last_os_error();
  return ok();
}

// Writes `bytes` to the temporary and syncs it; on failure the temporary is gone.
result<void> fill_temporary(const std::filesystem::path& temporary, const std::string& bytes) {
  // The lambda closes the handle when it returns, before discard_temporary runs, so the delete is
  // not blocked by this process's own exclusive handle.
  result<void> outcome = [&]() -> result<void> {
    ORVI_TRY(platform::unique_hfile file, create_temporary(temporary));
    ORVI_CHECK(write_all(file.get(), bytes.data(), bytes.size()));
    return sync(file.get());
  }();
  if (!outcome) discard_temporary(temporary);
  return outcome;
}

// The copy's buffer, kept for the life of its blocking thread: a fresh block per copy costs a
// page fault for every page each time, since the heap hands blocks this large back on free.
char* copy_buffer() {
  // One uninitialised 1 MiB block per thread, never zeroed because each ReadFile overwrites what
  // is used; it lives until the thread ends.
  thread_local const std::unique_ptr<char[]> buffer =
      std::make_unique_for_overwrite<char[]>(COPY_CHUNK);
  return buffer.get();
}

Error refused(std::string message) {
  return Error::service(ServiceErrorCode::InvalidRuntimeAsset, std::move(message));
}

// The copy's blocking part: open and check the source, then fill and sync the temporary from
// that same handle. On failure the temporary is gone.
result<CopiedSource> copy_into_temporary(const std::filesystem::path& source,
                                         const std::filesystem::path& temporary,
                                         const std::filesystem::path& target,
                                         SourceFileId inspected) {
  namespace security = platform::file_security;
  // Runs before the source is opened; directories it creates stay even when the copy then fails.
  ORVI_CHECK(create_directory_chain(target.parent_path()));
  // One handle serves every check and the copy itself, so the bytes come from the file that was
  // checked.
  ORVI_TRY(platform::unique_hfile from,
           security::open_client_path(source.native(), GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN));
  // The inspection checked the path by name; a link put into it since then leads elsewhere,
  // perhaps to a file the owner may not read.
  ORVI_TRY(const std::wstring opened, platform::final_path(from.get()));
  // Any difference in the resolved path, component by component, refuses the copy before a single
  // byte is read.
  if (path_components<wchar_t>(opened) != path_components<wchar_t>(source.native())) {
    return refused("runtime asset path contains a symlink or non-canonical component");
  }
  ORVI_TRY(const security::file_kind kind, security::query_file_kind(from.get()));
  // Only name-surrogate reparse points (links) are refused; other reparse points are copied by
  // content.
  if (kind.is_directory() ||
      (kind.is_reparse_point() && IsReparseTagNameSurrogate(kind.reparse_tag))) {
    return refused("runtime asset must be an ordinary file");
  }
  ORVI_TRY(const BY_HANDLE_FILE_INFORMATION info, platform::file_information(from.get()));
  // Volume serial plus the 64-bit file index identify the file; nFileIndexHigh 1 and nFileIndexLow
  // 2 give index 0x100000002.
  const SourceFileId copied{info.dwVolumeSerialNumber,
                            (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};

  // The `to` handle closes when this lambda returns, so the temporary can be removed below.
  result<void> filled = [&]() -> result<void> {
    ORVI_TRY(platform::unique_hfile to, create_temporary(temporary));
    char* const buffer = copy_buffer();
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(from.get(), buffer, COPY_CHUNK, &got, nullptr)) {
        return platform::last_os_error();
      }
      // A synchronous ReadFile that succeeds with zero bytes is the end of the file.
      if (got == 0) break;
      ORVI_CHECK(write_all(to.get(), buffer, got));
    }
    return sync(to.get());
  }();
  if (!filled) {
    discard_temporary(temporary);
    return std::move(filled).error();
  }
  // A copy from a different file still completes and replaces the target; only the returned value
  // tells the caller.
  return copied == inspected ? CopiedSource::inspected : CopiedSource::another_file;
}

// Every open or query failure counts as a change.
bool source_changed(const std::filesystem::path& source, const SourceIdentity& identity) {
  auto file = platform::file_security::open_client_path(source.native(), FILE_READ_ATTRIBUTES,
                                                        FILE_FLAG_BACKUP_SEMANTICS);
  if (!file) return true;
  auto info = platform::file_information(file->get());
  if (!info) return true;
  // Example: nFileSizeHigh 1 and nFileSizeLow 16 give 4294967312 bytes.
  const std::uint64_t len = (std::uint64_t{info->nFileSizeHigh} << 32) | info->nFileSizeLow;
  if (len != identity.len) return true;
  const auto written =
      platform::unix_ticks_from_filetime(platform::filetime_value(info->ftLastWriteTime));
  // No tick count means a time before 1970 or one that does not fit: that matches only an identity
  // that has no time.
  if (!written) return identity.mtime_ns.has_value();
  // Ticks are 100 ns each, so 15 ticks are 1500 ns; uint128 keeps the product from overflowing 64
  // bits before the comparison.
  return !(identity.mtime_ns && *identity.mtime_ns == uint128{*written} * 100);
}

}  // namespace

// Walks up to the first existing ancestor, then creates the missing levels from outermost to
// innermost; for a\b\c with only a existing, missing is [a\b\c, a\b] and a\b is created first.
result<void> create_directory_chain(const std::filesystem::path& directory) {
  if (directory.empty()) return ok();
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = directory;; at = at.parent_path()) {
    const DWORD attributes = ::GetFileAttributesW(at.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error::os(ERROR_DIRECTORY);
      break;
    }
    const DWORD error = ::GetLastError();
    // Any error other than not-found (access denied, for example) ends the walk with that error.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return Error::os(error);
    missing.push_back(at);
    // Stops at a root or when parent_path no longer shortens the path, so a path with no existing
    // ancestor still ends the walk.
    if (!at.has_relative_path() || at.parent_path() == at) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto created = platform::file_security::create_directory(it->native(), nullptr);
    // Another task may have made it in between.
    if (!created && created.error().os_code() != ERROR_ALREADY_EXISTS) return created;
  }
  return ok();
}

bool is_transient_windows_error(std::uint32_t code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:                  // 5
    case ERROR_SHARING_VIOLATION:              // 32
    case ERROR_DIR_NOT_EMPTY:                  // 145
    case ERROR_DELETE_PENDING:                 // 303
    case ERROR_UNABLE_TO_REMOVE_REPLACED:      // 1175
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:     // 1176
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:   // 1177
    case ERROR_USER_MAPPED_FILE:               // 1224
      return true;
    default:
      return false;
  }
}

bool is_transient_windows_error(const Error& error) {
  const auto code = error.os_code();
  return code && is_transient_windows_error(*code);
}

// Drive and network-name errors count as well, so a path on a vanished drive or share also reads
// as missing.
bool is_not_found_error(const Error& error) {
  const auto code = error.os_code();
  if (!code) return false;
  switch (*code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return true;
    default:
      return false;
  }
}

// Example: C:\x\cache.bin with process 4321 and counter 7 becomes C:\x\.cache.bin.staging-4321-7,
// in the target's own directory, so the replace never crosses volumes.
std::filesystem::path staging_temp_path(const std::filesystem::path& target) {
  const std::uint64_t counter = STAGING_NAME_COUNTER.fetch_add(1);
  const std::wstring last = target.filename().native();
  // Narrowed for fmt and widened back once the name is formatted.
  const std::string name = last.empty() ? std::string("staged") : platform::narrow(last);
  std::filesystem::path temporary = target;
  temporary.replace_filename(platform::widen(fmt::format(
      ".{}.staging-{}-{}", name, static_cast<std::uint32_t>(::GetCurrentProcessId()), counter)));
  return temporary;
}

asio::awaitable<result<void>> replace_file_with_retry(std::filesystem::path temporary,
                                                      std::filesystem::path target) {
  // `retries` counts the waits so far: with all seven attempts transient, the waits are 25 to 800
  // ms (1575 ms in all) and the seventh failure, at retries 6, is returned.
  for (std::size_t retries = 0;; ++retries) {
    result<void> moved = atomic_replace(temporary, target);
    if (moved) co_return moved;
    // A non-transient error is returned after the first attempt, with no wait.
    if (!is_transient_windows_error(moved.error()) || retries == TRANSIENT_RETRY_DELAYS.size()) {
      discard_temporary(temporary);
      co_return moved;
    }
    try {
      co_await wait_retry_delay(TRANSIENT_RETRY_DELAYS[retries]);
    } catch (...) {
      // Abandoned while waiting: the target keeps its old content, the temporary goes.
      discard_temporary(temporary);
      throw;
    }
  }
}

asio::awaitable<result<void>> remove_file_with_retry(std::filesystem::path path) {
  // A NUL would cut the path short inside DeleteFileW and delete some other file.
  if (has_nul(path)) co_return Error::os(ERROR_INVALID_NAME);
  for (std::size_t retries = 0;; ++retries) {
    if (::DeleteFileW(path.c_str())) co_return ok();
    Error error = platform::last_os_error();
    // A file already gone, perhaps removed by an earlier attempt or by another task, counts as
    // removed.
    if (is_not_found_error(error)) co_return ok();
    if (!is_transient_windows_error(error) || retries == TRANSIENT_RETRY_DELAYS.size()) {
      co_return error;
    }
    // No temporary exists here, so an abandoned wait has nothing to clean up.
    co_await wait_retry_delay(TRANSIENT_RETRY_DELAYS[retries]);
  }
}

asio::awaitable<result<void>> write_runtime_file(std::filesystem::path target, std::string bytes) {
  // Checked before the staging name is made, so a NUL path touches no file.
  if (has_nul(target)) co_return Error::os(ERROR_INVALID_NAME);
  const std::filesystem::path temporary = staging_temp_path(target);
  result<void> filled = background_task_failed();
  try {
    // The work gets its own copy of the path and takes over the bytes, so it needs nothing from
    // this coroutine's frame while on the pool.
    auto work = [temporary, bytes = std::move(bytes)] { return fill_temporary(temporary, bytes); };
    filled = co_await async::run_blocking(std::move(work));
  } catch (const std::exception&) {
    // The pool could not run the work; `filled` says so.
    discard_temporary(temporary);
  }
  // fill_temporary has already removed the temporary on its own failure.
  if (!filled) co_return filled;
  co_return co_await replace_file_with_retry(temporary, std::move(target));
}

asio::awaitable<result<CopiedSource>> copy_runtime_asset(std::filesystem::path source,
                                                         std::filesystem::path target,
                                                         SourceFileId inspected) {
  // Both paths are checked because the temporary's name is built from `target`.
  if (has_nul(source) || has_nul(target)) co_return Error::os(ERROR_INVALID_NAME);
  const std::filesystem::path temporary = staging_temp_path(target);
  result<CopiedSource> copied = background_task_failed();
  try {
    auto work = [source, temporary, target, inspected] {
      return copy_into_temporary(source, temporary, target, inspected);
    };
    copied = co_await async::run_blocking(std::move(work));
  } catch (const std::exception&) {
    discard_temporary(temporary);
  }
  if (!copied) co_return copied;
  // A failed replace returns its error, and the CopiedSource is lost with it.
  ORVI_CO_CHECK(co_await replace_file_with_retry(temporary, std::move(target)));
  co_return *copied;
}

asio::awaitable<bool> asset_source_changed(std::filesystem::path source,
                                           SourceIdentity identity) {
  // A path that cannot be opened as written counts as a change, as does a pool that cannot run the
  // check.
  if (has_nul(source)) co_return true;
  try {
    auto work = [source, identity] { return source_changed(source, identity); };
    co_return co_await async::run_blocking(std::move(work));
  } catch (const std::exception&) {
    co_return true;
  }
}

Error materialize_context(Error error) {
  return std::move(error).context("failed to materialize the runtime generation");
}

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
