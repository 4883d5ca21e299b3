/*
 * Secures the private directories and files of the service tree, using one handle per object. Each
 * operation builds a security descriptor from SDDL and opens the object as itself with
 * READ_CONTROL, WRITE_DAC and WRITE_OWNER. It refuses anything but a plain disk directory or file,
 * then settles the owner before it writes the DACL: LocalSystem stays, Builtin Administrators is
 * handed over to LocalSystem, and any other owner fails. Without migration, a directory with a
 * foreign owner can instead be removed when empty and created afresh, once.
 */
#include "core/paths/private_service.hpp"

#include <fmt/format.h>

#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"

namespace tolm_quarn_service_ipc::core::paths {

namespace fs = platform::file_security;
using platform::path_text;

namespace {

// READ_CONTROL | WRITE_DAC | WRITE_OWNER: read the owner, then hand it over and set the DACL on
// the same handle.
constexpr DWORD SECURE_ACCESS = READ_CONTROL | WRITE_DAC | WRITE_OWNER;

// The status number of a failed security call, as the messages show it.
std::uint32_t status_of(const Error& error) { return error.os_code().value_or(0); }

// Status 0 stands for a security read that succeeded but returned no owner.
Error owner_inspection_failed(std::uint32_t status) {
  return Error::msg(fmt::format("failed to inspect service path owner: Windows error {}", status));
}

}  // namespace

result<platform::unique_security_descriptor> build_security_descriptor(std::string_view sddl) {
  return platform::security_descriptor_from_sddl(platform::widen(sddl))
      .context("failed to build private service directory security descriptor");
}

// A failed conversion and a SID that IsValidSid rejects give the same service error, with the text
// quoted in the message.
result<platform::unique_sid> sid_from_string(std::string_view text) {
  auto sid = platform::sid_from_text(platform::widen(text));
  if (!sid || !IsValidSid(sid->get())) {
    return Error::service(ServiceErrorCode::InvalidInstallLocation,
                          fmt::format("SID {} could not be built", text));
  }
  return sid;
}

result<platform::sid_buffer> well_known_sid(WELL_KNOWN_SID_TYPE kind, std::string_view label) {
  return platform::create_well_known_sid(kind).with_context(
      [&] { return fmt::format("failed to create {} SID", label); });
}

result<std::wstring> wide_path(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  if (native.find(L'\0') != std::wstring::npos) {
    return Error::msg("service directory path contains NUL");
  }
  return native;
}

// Only the DACL part of the descriptor is used. A missing or null DACL is refused rather than
// applied, since a null DACL would leave the object open to every account; a failed set keeps only
// its status number.
result<void> apply_protected_dacl(PSECURITY_DESCRIPTOR descriptor, HANDLE handle) {
  auto dacl = platform::read_descriptor_dacl(descriptor);
  if (!dacl || !dacl->present || dacl->acl == nullptr) {
    return Error::msg("private service directory descriptor has no DACL");
  }
  if (auto applied = fs::set_protected_dacl(handle, dacl->acl); !applied) {
    return Error::msg(fmt::format("failed to apply private service directory DACL: Windows error {}",
                                  status_of(applied.error())));
  }
  return ok();
}

// Only the owner is read. LocalSystem passes unchanged. For Builtin Administrators, the
// LocalSystem SID already built is written as the new owner through the same handle, which is why
// the handle needs WRITE_OWNER.
result<void> check_service_path_owner(HANDLE handle, const std::filesystem::path& path) {
  auto descriptor = fs::read_security(handle, OWNER_SECURITY_INFORMATION);
  if (!descriptor) return owner_inspection_failed(status_of(descriptor.error()));
  const PSID owner = platform::descriptor_owner(descriptor->get());
  if (owner == nullptr) return owner_inspection_failed(0);

  ORVI_TRY(auto local_system, well_known_sid(WinLocalSystemSid, "LocalSystem"));
  if (platform::same_sid(owner, local_system.get())) return ok();

  ORVI_TRY(auto administrators, well_known_sid(WinBuiltinAdministratorsSid, "Builtin Administrators"));
  if (platform::same_sid(owner, administrators.get())) {
    if (auto migrated = fs::set_owner(handle, local_system.get()); !migrated) {
      return Error::msg(
          fmt::format("failed to migrate service path {} to LocalSystem ownership: Windows error {}",
                      path_text(path), status_of(migrated.error())));
    }
    return ok();
  }
  return Error::msg(fmt::format(
      "service path {} has an unexpected owner; only legacy Builtin Administrators ownership can "
      "be migrated",
      path_text(path)));
}

// Both SIDs are built even when the owner matches the first, so a failure to build either one
// fails the whole check.
result<bool> has_accepted_owner(HANDLE handle) {
  auto current = fs::read_security(handle, OWNER_SECURITY_INFORMATION);
  if (!current) return owner_inspection_failed(status_of(current.error()));
  const PSID owner = platform::descriptor_owner(current->get());
  if (owner == nullptr) return owner_inspection_failed(0);
  ORVI_TRY(auto local_system, well_known_sid(WinLocalSystemSid, "LocalSystem"));
  ORVI_TRY(auto administrators, well_known_sid(WinBuiltinAdministratorsSid, "Builtin Administrators"));
  return platform::same_sid(owner, local_system.get()) ||
         platform::same_sid(owner, administrators.get());
}

// The steps run in a fixed order: create, open as itself, check the type, then the owner. The DACL
// is replaced only after the owner passes, so a refused owner leaves the object's DACL as it was.
result<void> ensure_private_service_directory(const std::filesystem::path& path,
                                              std::string_view sddl,
                                              PrivateDirectoryOptions options) {
  ORVI_TRY(auto descriptor, build_security_descriptor(sddl));
  ORVI_TRY(const std::wstring wide, wide_path(path));

  // An existing directory is not an error; it keeps its old security until the DACL is applied
  // below, and its owner is judged as found.
  if (auto created = fs::create_directory(wide, descriptor.get());
      !created && created.error().os_code() != ERROR_ALREADY_EXISTS) {
    return std::move(created).error().context(
        fmt::format("failed to create private service directory {}", path_text(path)));
  }

  ORVI_TRY(auto handle, platform::open_existing(wide, SECURE_ACCESS, platform::SHARE_ALL,
                                                platform::OPEN_DIRECTORY_AS_ITSELF)
                            .with_context([&] {
                              return fmt::format("failed to open private service directory {}",
                                                 path_text(path));
                            }));

  // A junction or symbolic link to a directory carries both attributes; only a plain directory
  // on a disk passes.
  const auto kind = fs::query_file_kind(handle.get());
  const auto type = platform::file_type(handle.get());
  // A failed query counts as a refusal, as does an object whose file type is anything other than a
  // disk.
  if (!kind || !kind->is_directory() || kind->is_reparse_point() || !type ||
      *type != FILE_TYPE_DISK) {
    return Error::msg(
        fmt::format("service directory {} is not an ordinary directory", path_text(path)));
  }

  if (options.migrate_owner) {
    ORVI_CHECK(check_service_path_owner(handle.get(), path));
    return apply_protected_dacl(descriptor.get(), handle.get());
  }

  // Without migration, an accepted owner is kept as it is and only the DACL is replaced.
  ORVI_TRY(const bool accepted, has_accepted_owner(handle.get()));
  if (accepted) return apply_protected_dacl(descriptor.get(), handle.get());

  // Closed before the removal: our own handle would keep the directory from going away.
  handle.reset();
  if (!options.reclaim_empty) {
    return Error::msg(fmt::format(
        "service install path {} still has an unexpected owner after safe recreation",
        path_text(path)));
  }
  // RemoveDirectoryW removes only an empty directory, so nothing of a foreign owner's content
  // is ever deleted here.
  if (auto removed = platform::remove_directory(wide); !removed) {
    // A directory that is not empty, or that cannot be removed for another reason, ends here with
    // the removal's error as the cause.
    return std::move(removed).error().context(fmt::format(
        "service install path {} has an unexpected owner and is not an empty directory that can "
        "be safely reclaimed",
        path_text(path)));
  }
  // Once only: the second run accepts nothing but an accepted owner.
  return ensure_private_service_directory(path, sddl, PrivateDirectoryOptions{});
}

// Unlike the directory case, this always checks or migrates the owner and never removes anything.
result<void> secure_private_service_file(const std::filesystem::path& path) {
  ORVI_TRY(auto descriptor, build_security_descriptor(PRIVATE_FILE_SDDL));
  ORVI_TRY(const std::wstring wide, wide_path(path));

  // Without backup semantics: a directory at this path fails to open (error 5) and is reported
  // as that failure.
  auto handle = platform::open_existing(wide, SECURE_ACCESS, platform::SHARE_ALL,
                                        platform::OPEN_FILE_AS_ITSELF);
  if (!handle) {
    const auto code = handle.error().os_code();
    // A missing file, or a missing parent directory, makes the call succeed without touching
    // anything.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ok();
    return std::move(handle).error().context(
        fmt::format("failed to open private service file {}", path_text(path)));
  }

  const auto kind = fs::query_file_kind(handle->get());
  const auto type = platform::file_type(handle->get());
  // The file check mirrors the directory check with the directory bit reversed; a failed query is
  // a refusal.
  if (!kind || kind->is_directory() || kind->is_reparse_point() || !type ||
      *type != FILE_TYPE_DISK) {
    return Error::msg(fmt::format("service file {} is not an ordinary file", path_text(path)));
  }

  // The file's owner comes from the migration alone; the descriptor's owner part is not applied.
  ORVI_CHECK(check_service_path_owner(handle->get(), path));
  return apply_protected_dacl(descriptor.get(), handle->get());
}

}  // namespace tolm_quarn_service_ipc::core::paths
