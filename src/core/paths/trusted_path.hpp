// Trust checks on what the service runs with LocalSystem's rights: an object is trusted when its
// owner is SYSTEM, Builtin Administrators or TrustedInstaller and no allow entry of its DACL
// grants anyone else a right that could change it. A file is trusted when it and every directory
// above it up to the volume root are. Every refusal is a service error InvalidInstallLocation.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::core::paths {

// Rights that let an untrusted principal change the file at the end of a chain: GENERIC_ALL,
// GENERIC_WRITE, WRITE_OWNER, WRITE_DAC, DELETE, FILE_WRITE_ATTRIBUTES, FILE_WRITE_EA,
// FILE_APPEND_DATA, FILE_WRITE_DATA.
inline constexpr DWORD FILE_WRITE_MASK = 0x500D0116;
// Rights on a directory above it: GENERIC_ALL, WRITE_OWNER, WRITE_DAC, DELETE, FILE_DELETE_CHILD.
// Creating files or subdirectories in a directory of the chain does not touch the chain.
inline constexpr DWORD DIRECTORY_WRITE_MASK = 0x100D0040;
// Rights on the registered service object: GENERIC_ALL, GENERIC_WRITE, WRITE_OWNER, WRITE_DAC,
// DELETE, SERVICE_CHANGE_CONFIG.
inline constexpr DWORD SERVICE_WRITE_MASK = 0x500D0002;

// Checks one object's owner and DACL (either may be null). `label` starts every message;
// `drive_root` admits the drive-root capability entry (with the directory mask only).
result<void> check_trusted_security(PSID owner, PACL dacl, DWORD write_mask,
                                    PSID trusted_installer, std::string_view label,
                                    bool drive_root);

// Checks the file at `path` (absolute and canonical) and every directory above it up to the
// volume root, nearest first; the first untrusted object is reported.
result<void> verify_trusted_path_chain(const std::filesystem::path& path);

// A drive letter, a colon and the root separator, plain or after `\\?\`, and nothing else.
bool is_drive_root(std::wstring_view path);

// The lexical parent (no file-system lookup); empty when `path` is a root or has one component.
// Understands the `\\?\` prefix, drive letters, UNC shares and volume names.
std::wstring lexical_parent(std::wstring_view path);

}  // namespace tolm_quarn_service_ipc::core::paths
