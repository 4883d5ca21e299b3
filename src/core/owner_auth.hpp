// Owner authentication: a client proves that it acts for the Windows user it names by knowing the
// 32 bytes of the owner token file, `.orvi-service-owner-token`, which the client keeps directly
// in that user's application data directory, owned by the user and readable only by the user,
// LocalSystem and Administrators. The service never asks Windows who the pipe client is; this
// file is the proof. The service only reads it.
//
// Every failure is a service error UnauthorizedOwner with a fixed message that carries no
// system error. Nothing is logged, written or changed, and no lock is taken: any number of
// authentications may run at once.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/platform/handles.hpp"
#include "core/records.hpp"

namespace tolm_quarn_service_ipc::core {

inline constexpr std::string_view owner_log_target = "tolm_quarn_service_ipc::core::owner";

inline constexpr std::wstring_view OWNER_TOKEN_FILE_NAME = L".orvi-service-owner-token";
inline constexpr std::size_t OWNER_TOKEN_LENGTH = 32;
using OwnerTokenBytes = std::array<std::uint8_t, OWNER_TOKEN_LENGTH>;

// Every right of a file (FILE_ALL_ACCESS); each entry of the token file's DACL grants all of it.
inline constexpr DWORD OWNER_TOKEN_FULL_ACCESS = 0x001F01FF;

// The proof that a request acts for an owner; owned by the caller.
struct AuthenticatedOwner {
  std::string owner_key;                 // of the declared identity
  std::filesystem::path app_data_root;   // canonical: the final path, `\\?\C:\...`
  std::string sid;                       // the declared SID text exactly as presented

  friend bool operator==(const AuthenticatedOwner&, const AuthenticatedOwner&) = default;
};

// Checks the credentials against the owner token file. Blocks on file-system calls; the caller
// runs it inside the request's task.
//
// Only an application data directory on a local fixed drive is accepted, named by a drive-letter
// path (`C:\...`, `C:/...` or `\\?\C:\...`): the service runs as LocalSystem, and a network
// share, a device or pipe path, or a removable or RAM disk could answer with whatever owner,
// access list and token bytes its maker likes. Other forms are refused before anything is opened.
result<AuthenticatedOwner> authenticate_owner(const OwnerCredentials& credentials);

// ---- The steps, each failing with its own UnauthorizedOwner message --------------------------

// Opens the path as itself (a link is opened, never followed), sharing read, write and delete,
// as an identification-level client.
result<platform::unique_hfile> open_credential_path(const std::filesystem::path& path,
                                                    bool is_directory, DWORD desired_access);
// No reparse point, the directory bit exactly as expected; a file must also be a disk file of
// exactly 32 bytes.
result<void> check_credential_file_type(HANDLE object, bool is_directory);
// The owner of the open object is `sid`.
result<void> check_credential_owner(HANDLE object, PSID sid);
// The owner and protected DACL of the token file: every entry allows full file access to `sid`,
// LocalSystem or Administrators, and each of the three has an entry.
result<void> check_owner_token_dacl(HANDLE object, PSID sid);
// Compares all 32 bytes whatever the first difference, so the time taken tells nothing.
bool token_bytes_equal(const OwnerTokenBytes& a, const OwnerTokenBytes& b);
// The error of a failed read of the token file; the cause is dropped.
Error owner_token_read_error(const Error& cause);

}  // namespace tolm_quarn_service_ipc::core
