// Private directories and files of the service root: owned by LocalSystem, with a protected DACL
// that admits only SYSTEM and Builtin Administrators. Objects owned by Builtin Administrators
// (the installer's) are handed over to LocalSystem; any other owner is refused. Links are opened
// as themselves and refused, never followed.
//
// Also the small security helpers that these operations and the trust checks share. None of the
// errors carries a service error code except sid_from_string's (InvalidInstallLocation).
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/platform/security.hpp"
#include "core/sddl.hpp"

namespace tolm_quarn_service_ipc::core::paths {

struct PrivateDirectoryOptions {
  // Hand a Builtin Administrators owner over to LocalSystem (the service). Off: both owners are
  // accepted as they are (the installer and the uninstaller).
  bool migrate_owner = false;
  // With `migrate_owner` off: remove an empty directory with any other owner and create it once
  // more with the descriptor.
  bool reclaim_empty = false;
};

// Creates the directory (only its last component) with the descriptor `sddl` if it is missing,
// checks that it is a real directory, checks (and with migrate_owner migrates) its owner and
// applies the descriptor's DACL as a protected DACL.
result<void> ensure_private_service_directory(const std::filesystem::path& path,
                                              std::string_view sddl,
                                              PrivateDirectoryOptions options);

// When the file exists: checks that it is an ordinary file, checks or migrates its owner and
// applies the DACL of PRIVATE_FILE_SDDL. A missing file (or parent) is no error.
result<void> secure_private_service_file(const std::filesystem::path& path);

// The owner check with migration on an open handle (READ_CONTROL and WRITE_OWNER).
result<void> check_service_path_owner(HANDLE handle, const std::filesystem::path& path);

// Whether the open object (READ_CONTROL) is owned by LocalSystem or Builtin Administrators, the
// two owners that the service tree accepts; nothing is changed. Fails when the owner cannot be
// read ("failed to inspect service path owner: Windows error N").
result<bool> has_accepted_owner(HANDLE handle);

// Sets the DACL of `descriptor` as the protected DACL of the handle's object (WRITE_DAC).
result<void> apply_protected_dacl(PSECURITY_DESCRIPTOR descriptor, HANDLE handle);

result<platform::unique_security_descriptor> build_security_descriptor(std::string_view sddl);

// A SID from its text form; a service error InvalidInstallLocation when it cannot be built.
result<platform::unique_sid> sid_from_string(std::string_view text);

// `label` names the SID in the error ("LocalSystem", "Builtin Administrators").
result<platform::sid_buffer> well_known_sid(WELL_KNOWN_SID_TYPE kind, std::string_view label);

// The path as UTF-16 for the Windows calls (c_str() is NUL-terminated); refuses a path that
// holds NUL, which the calls would silently cut short.
result<std::wstring> wide_path(const std::filesystem::path& path);

}  // namespace tolm_quarn_service_ipc::core::paths
