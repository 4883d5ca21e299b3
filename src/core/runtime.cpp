/*
 * Writes, reads and deletes the core runtime record, doing the file work in synchronous helpers
 * that the public coroutines hand to the blocking pool through run_blocking. Each helper first
 * resolves the service paths through a ServicePathsSource. The public entry points pass one that
 * resolves the process's own paths, while the detail overloads accept any source. Writing
 * identifies the process, creates missing directories, then writes and flushes a fixed temporary
 * and moves it over the record. Reading treats a missing file or directory as no record, and
 * removal reports only a failure to locate the paths.
 */
#include "core/runtime.hpp"

#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/atomic_replace.hpp"
#include "core/log.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/win_error.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::last_os_error;
using platform::path_text;
using platform::unique_hfile;

// Creates `directory` and every missing directory above it; an existing directory is success.
result<void> create_directory_all(const fs::path& directory) {
  // The directory itself is tried first, so an existing parent costs a single call.
  if (::CreateDirectoryW(directory.c_str(), nullptr)) return ok();
  DWORD code = ::GetLastError();
  // ERROR_PATH_NOT_FOUND means an ancestor is missing: the parents are created recursively and
  // this directory is tried once more. For C:\a\b\c with only C:\a present, the call for c
  // recurses to b, creates it, and then creates c.
  if (code == ERROR_PATH_NOT_FOUND) {
    const fs::path parent = directory.parent_path();
    // A root has no parent or is its own parent, which ends the recursion instead of looping.
    if (parent.empty() || parent == directory) return Error::os(code);
    ORVI_CHECK(create_directory_all(parent));
    if (::CreateDirectoryW(directory.c_str(), nullptr)) return ok();
    code = ::GetLastError();
  }
  // There already, or created by someone else meanwhile.
  const DWORD attributes = ::GetFileAttributesW(directory.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return ok();
  }
  return Error::os(code);
}

// The fixed temporary beside the record: its extension "json" becomes "json.tmp". Fixed, so that
// a temporary left by a failure is reused instead of piling up.
fs::path temporary_record_path(const fs::path& record) {
  fs::path temporary = record;
  // For "orvi-service.core.json" the temporary is "orvi-service.core.json.tmp", in the same
  // directory as the record.
  temporary.replace_extension(L"json.tmp");
  return temporary;
}

result<void> write_record_file(const CoreRuntimeRecord& record,
                               const ServicePathsSource& service_paths) {
  ORVI_TRY(const auto paths, service_paths());
  const fs::path& target = paths.core_record_file;
  // A bare file name has no directory to create.
  if (target.has_parent_path()) {
    const fs::path directory = target.parent_path();
    ORVI_CHECK(create_directory_all(directory).with_context([&] {
      return fmt::format("failed to create core runtime directory {}", path_text(directory));
    }));
  }
  const fs::path temporary = temporary_record_path(target);
  const std::string text =
      json::write_document(record, json::record<CoreRuntimeRecord>, json::Style::pretty);

  // No descriptor of its own: the file takes what `runtime` passes on.
  unique_hfile file(::CreateFileW(temporary.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return last_os_error().context(
        fmt::format("failed to create temporary core runtime record {}", path_text(temporary)));
  }
  ORVI_CHECK(platform::write_all(file.get(), text));
  // The content is flushed before the handle closes and the temporary takes the record's name.
  if (!::FlushFileBuffers(file.get())) return last_os_error();
  // The handle is closed before the move, so atomic_replace does not run against a handle this
  // process still holds open.
  file.reset();

  // On failure the temporary stays; the next write truncates and reuses it.
  return atomic_replace(temporary, target).with_context([&] {
    return fmt::format("failed to replace core runtime record {}", path_text(target));
  });
}

result<void> write_core_runtime_record(std::uint32_t pid, const std::string& ipc_path,
                                       const std::string& label,
                                       const ServicePathsSource& service_paths) {
  // Identified before anything is touched: a record names a process that can be recognised.
  ORVI_TRY(auto identity, process_identity(pid));
  // An empty identity means the process is gone. A failure to query it has already returned
  // through ORVI_TRY.
  if (!identity) {
    return Error::msg(fmt::format("core process {} exited before runtime record {}", pid, label));
  }
  const CoreRuntimeRecord record{.pid = pid, .ipc_path = ipc_path, .identity = std::move(*identity)};
  return write_record_file(record, service_paths).with_context([&] {
    return fmt::format("failed to write core runtime record {}", label);
  });
}

// Returns an empty optional only when the file or its directory is absent. Other open failures,
// read failures and JSON that does not match the record's fields are errors naming the path.
result<std::optional<CoreRuntimeRecord>> read_record_file(
    const ServicePathsSource& service_paths) {
  ORVI_TRY(const auto paths, service_paths());
  const fs::path& path = paths.core_record_file;
  // Kept as a lambda so the message is formatted only on a failure path.
  const auto read_failed = [&] {
    return fmt::format("failed to read core runtime record {}", path_text(path));
  };
  unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<CoreRuntimeRecord>{};
    }
    return Error::os(code).context(read_failed());
  }
  std::string text;
  char buffer[4096];
  // Reads in 4096-byte chunks until ReadFile reports zero bytes, the end of the file. A 5000-byte
  // record takes reads of 4096, 904 and 0.
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr)) {
      return last_os_error().context(read_failed());
    }
    if (got == 0) break;
    text.append(buffer, got);
  }
  ORVI_TRY(auto record,
           json::read_document<CoreRuntimeRecord>(text, json::record<CoreRuntimeRecord>)
               .with_context([&] {
                 return fmt::format("invalid core runtime record {}", path_text(path));
               }));
  return std::optional<CoreRuntimeRecord>(std::move(record));
}

void remove_record_file(const ServicePathsSource& service_paths) {
  // With no result to return, a failure to resolve the paths can only be logged.
  const auto paths = service_paths();
  if (!paths) {
    log::warn(runtime_log_target, "Could not locate core runtime record for cleanup: {}",
              paths.error().message());
    return;
  }
  // Nothing to report: a missing record is the usual case, and a record that stays is checked
  // again by the next start-up.
  ::DeleteFileW(paths->core_record_file.c_str());
}

// The returned source resolves the paths again each time it is called, not once when it is
// created.
ServicePathsSource process_service_paths() {
  return [] { return paths::resolve_service_paths(); };
}

}  // namespace

asio::awaitable<result<void>> detail::record_core_runtime(std::optional<std::uint32_t> pid,
                                                          const TolmConfig& config,
                                                          std::string label,
                                                          ServicePathsSource service_paths) {
  // The missing process id is rejected before any work is scheduled.
  if (!pid) co_return Error::msg("spawned core did not expose a process ID");
  // The lambda holds copies of the id, the ipc path, the label and the source, so the blocking job
  // uses nothing owned by this frame. Only the pipe path is read from `config`.
  auto work = [pid = *pid, ipc_path = config.core_config.core_ipc_path, label = std::move(label),
               service_paths = std::move(service_paths)] {
    return write_core_runtime_record(pid, ipc_path, label, service_paths);
  };
  co_return co_await async::run_blocking(std::move(work));
}

asio::awaitable<void> detail::remove_core_runtime_record(ServicePathsSource service_paths) {
  auto work = [service_paths = std::move(service_paths)] { remove_record_file(service_paths); };
  co_await async::run_blocking(std::move(work));
}

asio::awaitable<result<std::optional<CoreRuntimeRecord>>> detail::read_core_runtime_record(
    ServicePathsSource service_paths) {
  auto work = [service_paths = std::move(service_paths)] {
    return read_record_file(service_paths);
  };
  co_return co_await async::run_blocking(std::move(work));
}

// The three public operations pass the process's own path source to the detail overloads.
asio::awaitable<result<void>> record_core_runtime(std::optional<std::uint32_t> pid,
                                                  const TolmConfig& config, std::string label) {
  co_return co_await detail::record_core_runtime(pid, config, std::move(label),
                                                 process_service_paths());
}

asio::awaitable<void> remove_core_runtime_record() {
  co_await detail::remove_core_runtime_record(process_service_paths());
}

asio::awaitable<result<std::optional<CoreRuntimeRecord>>> read_core_runtime_record() {
  co_return co_await detail::read_core_runtime_record(process_service_paths());
}

}  // namespace tolm_quarn_service_ipc::core
