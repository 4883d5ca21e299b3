/*
 * Installs service and core binaries into protected directories by staging a copy beside the
 * target and then replacing the target. stage_binary creates the parent chain, copies the source
 * to a .exe.next file, flushes it and compares both digests. publish_binary replaces the target,
 * and when that fails it moves the target aside to .old, tries again and moves the old file back
 * if the second try fails too. inspect_entry opens an entry as itself and sorts it into missing,
 * ordinary file or anything else. install_core runs the whole chain for one core, including
 * stamping the copy with the source's last-write time, and remove_leftovers clears .next and .old
 * files from a directory.
 */
#include "management/publishing.hpp"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_replace.hpp"
#include "core/debug_format.hpp"
#include "core/paths/private_service.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "management/console_lines.hpp"

namespace tolm_quarn_service_ipc::management {

namespace fs = std::filesystem;
namespace platform = core::platform;
using platform::quoted_path;
namespace security = core::platform::file_security;
using platform::path_text;

namespace {

constexpr DWORD DIGEST_BLOCK = 64 * 1024;
constexpr DWORD COPY_BLOCK = 8192;

bool is_name_surrogate(const security::file_kind& kind) {
  return kind.is_reparse_point() && IsReparseTagNameSurrogate(kind.reparse_tag);
}

// The extension of a last component: after its last dot, unless that dot is its first character.
std::optional<std::wstring> extension_of(const fs::path& path) {
  const std::wstring name = path.filename().native();
  const auto dot = name.rfind(L'.');
  if (dot == std::wstring::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool equals_ascii_nocase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The path with its extension replaced by `extension` (appended when it has none).
fs::path with_extension(const fs::path& path, std::wstring_view extension) {
  std::wstring name = path.filename().native();
  if (extension_of(path)) name.erase(name.rfind(L'.'));
  name += L'.';
  name += extension;
  return path.parent_path() / name;
}

// The entry opened as itself, without data access and sharing everything, so that the look
// disturbs no other opener (a running executable included). Reading the attributes and the
// reparse tag needs FILE_READ_ATTRIBUTES.
result<platform::unique_hfile> open_as_itself(const fs::path& path) {
  ORVI_TRY(const std::wstring wide, core::paths::wide_path(path));
  return platform::open_existing(wide, FILE_READ_ATTRIBUTES, platform::SHARE_ALL,
                                 platform::OPEN_DIRECTORY_AS_ITSELF);
}

// The last-write time of the entry itself.
result<FILETIME> own_last_write_time(HANDLE object) {
  ORVI_TRY(const BY_HANDLE_FILE_INFORMATION info, platform::file_information(object));
  return info.ftLastWriteTime;
}

// Whole writes: a write that accepts nothing is a failure rather than an endless loop.
result<void> write_all(HANDLE file, const std::uint8_t* data, DWORD size) {
  while (size > 0) {
    DWORD written = 0;
    if (!::WriteFile(file, data, size, &written, nullptr)) return platform::last_os_error();
    if (written == 0) return Error::os(ERROR_WRITE_FAULT);
    data += written;
    size -= written;
  }
  return ok();
}

// Copies until a read returns zero bytes, which for a synchronous handle is end of file; each
// chunk goes through write_all.
result<void> copy_contents(HANDLE from, HANDLE to) {
  std::vector<std::uint8_t> buffer(COPY_BLOCK);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(from, buffer.data(), COPY_BLOCK, &got, nullptr)) return platform::last_os_error();
    if (got == 0) return ok();
    ORVI_CHECK(write_all(to, buffer.data(), got));
  }
}

void remove_ignoring_failure(const fs::path& path) { ::DeleteFileW(path.c_str()); }

}  // namespace

// Not-found open failures mean Missing; a path under a directory that does not exist gives
// ERROR_PATH_NOT_FOUND and so also Missing. Any other open or query failure is returned as the
// error.
result<EntryKind> inspect_entry(const fs::path& path) {
  auto object = open_as_itself(path);
  if (!object) {
    const auto code = object.error().os_code();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return EntryKind::Missing;
    return std::move(object).error();
  }
  ORVI_TRY(const auto kind, security::query_file_kind(object->get()));
  if (kind.is_directory() || is_name_surrogate(kind)) return EntryKind::Other;
  return EntryKind::OrdinaryFile;
}

bool has_bookkeeping_extension(const fs::path& file_name) {
  const auto extension = extension_of(file_name);
  return extension &&
         (equals_ascii_nocase(*extension, L"next") || equals_ascii_nocase(*extension, L"old"));
}

fs::path staged_path_of(const fs::path& target) { return with_extension(target, L"exe.next"); }

fs::path old_path_of(const fs::path& target) { return with_extension(target, L"old"); }

// Hashes the whole content through a handle that shares everything, so a file that others hold
// open can still be read.
result<Sha256Digest> file_digest(const fs::path& path) {
  auto open = [&]() -> result<platform::unique_hfile> {
    ORVI_TRY(const std::wstring wide, core::paths::wide_path(path));
    return platform::open_existing(wide, GENERIC_READ, platform::SHARE_ALL,
                                   FILE_FLAG_SEQUENTIAL_SCAN);
  };
  ORVI_TRY(auto file, open().with_context([&] { return fmt::format("failed to open {}", quoted_path(path)); }));
  ORVI_TRY(auto hasher, Sha256Hasher::create());
  std::vector<std::uint8_t> buffer(DIGEST_BLOCK);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer.data(), DIGEST_BLOCK, &got, nullptr)) {
      return platform::last_os_error().context(fmt::format("failed to read {}", quoted_path(path)));
    }
    if (got == 0) break;
    ORVI_CHECK(hasher.update(std::span<const std::uint8_t>(buffer.data(), got)));
  }
  return hasher.finish();
}

result<fs::path> locate_bundled_service_binary() {
  ORVI_TRY(const fs::path installer, platform::current_executable());
  return locate_bundled_service_binary_beside(installer);
}

// Only an ordinary file beside the installer is accepted; a missing one becomes a file-not-found
// error with the same context as a failed inspection.
result<fs::path> locate_bundled_service_binary_beside(const fs::path& installer) {
  const fs::path binary = installer.parent_path() / SERVICE_BINARY_FILE_NAME;
  ORVI_TRY(const EntryKind kind, inspect_entry(binary).with_context([&] {
    return fmt::format("failed to inspect bundled service binary {}", quoted_path(binary));
  }));
  if (kind == EntryKind::Missing) {
    return Error::os(ERROR_FILE_NOT_FOUND)
        .context(fmt::format("failed to inspect bundled service binary {}", quoted_path(binary)));
  }
  if (kind != EntryKind::OrdinaryFile) {
    return Error::msg(
        fmt::format("bundled service binary is not an ordinary file: {}", quoted_path(binary)));
  }
  return binary;
}

// Creates the directory, and on ERROR_PATH_NOT_FOUND first creates its missing ancestors and then
// retries. With only C:\a present, C:\a\b\c fails, the recursive call creates C:\a\b, and the
// retry creates c. The recursion stops at a path that is its own parent, such as a root.
result<void> create_directory_chain(const fs::path& directory) {
  ORVI_TRY(const std::wstring wide, core::paths::wide_path(directory));
  // An existing directory is fine; a file of that name is not.
  const auto accept = [&](result<void> created) -> result<void> {
    if (created || created.error().os_code() != ERROR_ALREADY_EXISTS) return created;
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return ok();
    }
    return created;
  };
  auto created = security::create_directory(wide, nullptr);
  if (created || created.error().os_code() != ERROR_PATH_NOT_FOUND) return accept(std::move(created));
  const fs::path parent = directory.parent_path();
  if (parent.empty() || parent == directory) return created;
  ORVI_CHECK(create_directory_chain(parent));
  // The retry also goes through accept, since another creator may have made the directory in the
  // meantime.
  return accept(security::create_directory(wide, nullptr));
}

result<fs::path> stage_binary(const fs::path& source, const fs::path& target) {
  const fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return Error::msg("protected target has no parent");
  ORVI_CHECK(create_directory_chain(parent).with_context(
      [&] { return fmt::format("failed to create protected directory {}", quoted_path(parent)); }));

  const fs::path staged = staged_path_of(target);
  // Any earlier staged copy is removed first, since the staged file is created with CREATE_NEW; a
  // directory or link at that name stops the staging.
  ORVI_CHECK(remove_file_if_present(staged));

  auto open_source = [&]() -> result<platform::unique_hfile> {
    ORVI_TRY(const std::wstring wide, core::paths::wide_path(source));
    return platform::open_existing(wide, GENERIC_READ, platform::SHARE_ALL, FILE_FLAG_SEQUENTIAL_SCAN);
  };
  ORVI_TRY(auto input, open_source().with_context(
                           [&] { return fmt::format("failed to open candidate {}", quoted_path(source)); }));
  {
    // The output handle lives only in this block, so it is closed before the copy is hashed and
    // later renamed.
    auto create_staged = [&]() -> result<platform::unique_hfile> {
      ORVI_TRY(const std::wstring wide, core::paths::wide_path(staged));
      return security::create_file(wide, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                   nullptr);
    };
    ORVI_TRY(auto output, create_staged().with_context([&] {
      return fmt::format("failed to create staged binary {}", quoted_path(staged));
    }));
    ORVI_CHECK(copy_contents(input.get(), output.get()).with_context([&] {
      return fmt::format("failed to stage binary at {}", quoted_path(staged));
    }));
    // Flushed before closing, so the bytes are on disk before the copy is compared and published.
    if (!::FlushFileBuffers(output.get())) {
      return platform::last_os_error().context(
          fmt::format("failed to sync staged binary {}", quoted_path(staged)));
    }
  }

  // Both files are read again after the copy, so a source that changed during the copy or a faulty
  // copy shows up as a mismatch; the staged file is then removed.
  ORVI_TRY(const Sha256Digest source_digest, file_digest(source));
  ORVI_TRY(const Sha256Digest staged_digest, file_digest(staged));
  if (source_digest != staged_digest) {
    remove_ignoring_failure(staged);
    return Error::msg(
        fmt::format("staged binary hash does not match its source: {}", quoted_path(source)));
  }
  return staged;
}

result<void> publish_binary(const fs::path& staged, const fs::path& target) {
  ORVI_TRY(const EntryKind kind, inspect_entry(target).with_context(
                                     [&] { return fmt::format("failed to inspect {}", quoted_path(target)); }));
  // Missing and OrdinaryFile targets go ahead; a directory or link at the target is refused.
  if (kind == EntryKind::Other) {
    return Error::msg(
        fmt::format("refusing to replace non-file service entry {}", quoted_path(target)));
  }
  const fs::path old = old_path_of(target);
  // A direct replace comes first; on success, any .old left by an earlier fallback is removed.
  auto first = core::atomic_replace(staged, target);
  if (first) {
    remove_ignoring_failure(old);
    return ok();
  }
  // Errors from here name the staged and target paths. When moving the target aside fails, the
  // error kept is the first replace's, not the move's.
  const auto failed = [&](Error cause) {
    return std::move(cause).context(
        fmt::format("failed to publish {} at {}", quoted_path(staged), quoted_path(target)));
  };
  // A running executable cannot be replaced, but it can be moved aside.
  if (!core::atomic_replace(target, old)) return failed(std::move(first).error());
  // With the target moved to .old, the staged copy is tried again; success removes .old.
  auto second = core::atomic_replace(staged, target);
  if (second) {
    remove_ignoring_failure(old);
    return ok();
  }
  // On a second failure the old file is moved back; if that also fails, the error names the .old
  // path as well.
  if (core::atomic_replace(old, target)) return failed(std::move(second).error());
  return std::move(second).error().context(fmt::format("failed to publish {} at {}, and to restore it from {}",
                                                       quoted_path(staged), quoted_path(target), quoted_path(old)));
}

result<void> remove_file_if_present(const fs::path& path) {
  ORVI_TRY(const EntryKind kind, inspect_entry(path).with_context(
                                     [&] { return fmt::format("failed to inspect {}", quoted_path(path)); }));
  if (kind == EntryKind::Missing) return ok();
  if (kind == EntryKind::Other) {
    return Error::msg(
        fmt::format("refusing to replace non-file service entry {}", quoted_path(path)));
  }
  if (!::DeleteFileW(path.c_str())) {
    return platform::last_os_error().context(fmt::format("failed to remove {}", quoted_path(path)));
  }
  return ok();
}

// Only the last-write time is set; the null pointers leave the creation and access times
// unchanged.
result<void> stamp_binary(const fs::path& path, FILETIME time) {
  auto open = [&]() -> result<platform::unique_hfile> {
    ORVI_TRY(const std::wstring wide, core::paths::wide_path(path));
    // Only what SetFileTime needs: a running executable cannot be opened for writing data.
    return platform::open_existing(wide, FILE_WRITE_ATTRIBUTES, platform::SHARE_ALL, 0);
  };
  ORVI_TRY(auto file, open().with_context(
                          [&] { return fmt::format("failed to reopen staged binary {}", quoted_path(path)); }));
  if (!::SetFileTime(file.get(), nullptr, nullptr, &time)) {
    return platform::last_os_error().context(
        fmt::format("failed to stamp staged binary {}", quoted_path(path)));
  }
  return ok();
}

// Deletes ordinary files with .next or .old extensions directly in the directory. Nothing is
// returned: a listing that cannot start does nothing, and each failed delete is printed to stderr.
void remove_leftovers(const fs::path& directory) {
  WIN32_FIND_DATAW entry{};
  platform::unique_hfind find(::FindFirstFileW((directory / L"*").c_str(), &entry));
  if (!find) return;
  do {
    const fs::path name = entry.cFileName;
    if (!has_bookkeeping_extension(name)) continue;
    // Directories and links that the listing reports are skipped without opening; dwReserved0
    // holds the reparse tag when the reparse-point attribute is set.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        IsReparseTagNameSurrogate(entry.dwReserved0)) {
      continue;
    }
    const fs::path path = directory / name;
    // A link is a link whether the listing or the entry itself says so (under Wine only the
    // listing shows links made outside Windows).
    const auto kind = inspect_entry(path);
    // An entry that cannot be inspected, such as one removed since the listing, is skipped without
    // a message.
    if (!kind || *kind != EntryKind::OrdinaryFile) continue;
    if (!::DeleteFileW(path.c_str())) {
      print_line(stderr, fmt::format("Could not remove leftover {}: {}\n", path_text(path),
                                     platform::last_os_error().message()));
    }
  } while (::FindNextFileW(find.get(), &entry));
}

// Rejects names carrying a drive or other root name, and any colon, which on NTFS would address a
// stream rather than a file.
result<void> check_core_file_name(const fs::path& file_name) {
  if (file_name.has_root_name() || file_name.native().find(L':') != std::wstring::npos) {
    return Error::msg(
        fmt::format("unsupported core name {}", platform::narrow(file_name.native())));
  }
  return ok();
}

result<CoreCandidate> inspect_core_candidate(const fs::path& source, const fs::path& file_name,
                                             const std::optional<Sha256Digest>& attested) {
  // Kind and last-write time come from one handle opened as the entry itself, so both describe the
  // same object.
  auto look = [&]() -> result<std::pair<EntryKind, FILETIME>> {
    ORVI_TRY(auto object, open_as_itself(source));
    ORVI_TRY(const auto kind, security::query_file_kind(object.get()));
    ORVI_TRY(const FILETIME written, own_last_write_time(object.get()));
    const bool ordinary = !kind.is_directory() && !is_name_surrogate(kind);
    return std::pair{ordinary ? EntryKind::OrdinaryFile : EntryKind::Other, written};
  };
  ORVI_TRY(const auto seen, look().with_context(
                                [&] { return fmt::format("failed to inspect core {}", quoted_path(source)); }));
  if (seen.first != EntryKind::OrdinaryFile) {
    return Error::msg(
        fmt::format("core candidate is not an ordinary file: {}", quoted_path(source)));
  }
  // remove_leftovers deletes ordinary files with these extensions, so a core published under such
  // a name would be removed as a leftover.
  if (has_bookkeeping_extension(file_name)) {
    return Error::msg(fmt::format(
        "core name {} collides with an installer bookkeeping suffix and could never be run",
        quoted_path(file_name)));
  }
  ORVI_TRY(const Sha256Digest digest, file_digest(source));
  // Without an attested digest any content is accepted; with one, the source must match it at this
  // read.
  if (attested && *attested != digest) {
    return Error::msg(fmt::format(
        "core {} does not match the attested sha256; refusing to publish it. The file may have "
        "been replaced since the digest was computed.",
        quoted_path(source)));
  }
  return CoreCandidate{source, seen.second, digest};
}

// Checks the name and the candidate, leaves an identical installed core in place, and otherwise
// stages, rechecks, stamps and publishes a fresh copy at cores / file_name.
result<fs::path> install_core(const fs::path& source, const fs::path& cores,
                              const fs::path& file_name,
                              const std::optional<Sha256Digest>& attested) {
  ORVI_CHECK(check_core_file_name(file_name));
  ORVI_TRY(const CoreCandidate candidate, inspect_core_candidate(source, file_name, attested));
  fs::path target = cores / file_name;

  // A target with the same digest is kept and only gets the source's time; a failed stamp is
  // printed, not returned. A target that cannot be inspected falls through to staging.
  if (const auto kind = inspect_entry(target); kind && *kind == EntryKind::OrdinaryFile) {
    ORVI_TRY(const Sha256Digest installed, file_digest(target));
    if (installed == candidate.digest) {
      print_line(stdout, fmt::format("Core {} is already current\n", path_text(target)));
      if (auto stamped = stamp_binary(target, candidate.last_write_time); !stamped) {
        print_line(stderr, fmt::format("Could not refresh the stamp on {}: {:#}\n",
                                       path_text(target), stamped.error()));
      }
      return target;
    }
  }

  ORVI_TRY(const fs::path staged, stage_binary(source, target));
  // The staged copy is compared with the attested digest as well, since stage_binary compared it
  // only with the source as read again, and the source may have changed after the candidate check.
  if (attested) {
    ORVI_TRY(const Sha256Digest copied, file_digest(staged));
    if (copied != *attested) {
      remove_ignoring_failure(staged);
      return Error::msg(fmt::format(
          "staged copy of {} stopped matching the attested sha256; it changed while being copied",
          quoted_path(source)));
    }
  }
  // Stamped before publishing, so the target carries the source's last-write time as soon as it
  // appears.
  ORVI_CHECK(stamp_binary(staged, candidate.last_write_time));
  ORVI_CHECK(publish_binary(staged, target));
  return target;
}

}  // namespace tolm_quarn_service_ipc::management
