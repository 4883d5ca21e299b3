// The one way into the security of files, directories and the service registration. Every
// creation with a descriptor, every read of a descriptor, every change of an owner or a DACL and
// every look at an object's kind goes through these functions; nothing calls the underlying
// Windows functions directly.
//
// Two implementations exist and the choice is made when a program is linked, never at run time:
// the shipped programs link file_security_win32.cpp; test builds link an emulation
// (tests/support) that remembers what was created and applied, because Wine keeps no file
// security. See cmake/programs.cmake.
//
// Failures are Error::os links carrying the system error (or the status a call returned).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/security.hpp"

namespace tolm_quarn_service_ipc::core::platform::file_security {

// CreateDirectoryW with `descriptor` (may be null: the default owner and inherited entries), no
// handle inheritance. Only the last component is created. ERROR_ALREADY_EXISTS is a failure
// like any other; callers that accept an existing directory check for it.
result<void> create_directory(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor);

// CreateFileW with `descriptor` (may be null), no handle inheritance. The descriptor applies only
// when the call creates the file. `disposition` is any CreateFileW disposition.
result<unique_hfile> create_file(const std::wstring& path, DWORD access, DWORD share,
                                 DWORD disposition, DWORD flags,
                                 PSECURITY_DESCRIPTOR descriptor);

// The descriptor of the open object (GetSecurityInfo, file object) with the parts named by
// `what` (OWNER_SECURITY_INFORMATION, DACL_SECURITY_INFORMATION; the control bits always come
// along). The handle needs READ_CONTROL. A call that succeeds without a descriptor gives an
// empty owner. On failure the link's os code is the status the call returned.
result<unique_security_descriptor> read_security(HANDLE object, SECURITY_INFORMATION what);

// The descriptor of a registered service, opened by the caller with READ_CONTROL; `name` is the
// service's name (the test emulation keys its seeded descriptors by it).
result<unique_security_descriptor> read_service_security(SC_HANDLE service, std::wstring_view name,
                                                         SECURITY_INFORMATION what);

// Makes `owner` the owner of the open object (SetSecurityInfo, OWNER_SECURITY_INFORMATION). The
// handle needs WRITE_OWNER. On failure the link's os code is the status the call returned.
result<void> set_owner(HANDLE object, PSID owner);

// Sets `dacl` as the object's protected DACL (SetSecurityInfo, DACL_SECURITY_INFORMATION |
// PROTECTED_DACL_SECURITY_INFORMATION): entries inherited from the parent are dropped. The
// handle needs WRITE_DAC. On failure the link's os code is the status the call returned.
result<void> set_protected_dacl(HANDLE object, PACL dacl);

// Opens an existing object whose path a client named as CreateFileW would (OPEN_EXISTING, every
// share mode, no security attributes, `flags` as given plus SECURITY_SQOS_PRESENT |
// SECURITY_IDENTIFICATION), but never waits on an oplock break: an open that would is closed and
// tried again after each pause of client_path_waits::OPLOCK_BREAK_PAUSES, and then fails with
// ERROR_SHARING_VIOLATION. The service runs as LocalSystem: should the path lead to a named pipe,
// the quality-of-service flags let its server identify the caller but never act as it. Callers
// refuse network and device paths before they get here; the test emulation counts these opens to
// show that, and can make an object report a pending break.
inline constexpr DWORD CLIENT_PATH_SQOS = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
result<unique_hfile> open_client_path(const std::wstring& path, DWORD access, DWORD flags);

// What decides an object's kind.
struct file_kind {
  DWORD attributes = 0;   // FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_REPARSE_POINT, ...
  DWORD reparse_tag = 0;  // IO_REPARSE_TAG_*; 0 unless FILE_ATTRIBUTE_REPARSE_POINT is set

  bool is_directory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  bool is_reparse_point() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
};
// The attributes (GetFileInformationByHandle) and, for a reparse point, its tag. Open the object
// with FILE_FLAG_OPEN_REPARSE_POINT, or a link reports its target.
result<file_kind> query_file_kind(HANDLE object);

// The account that must run the process serving a pipe this system connects to as a client:
// LocalSystem. Not a file matter, but the same kind of seam: every process under Wine runs as one
// user that is not LocalSystem, so test builds require the test's own user instead (unless the
// test names another, to show the refusal).
result<sid_buffer> required_pipe_server_account();

}  // namespace tolm_quarn_service_ipc::core::platform::file_security
