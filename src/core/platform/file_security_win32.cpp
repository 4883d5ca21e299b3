// The Win32 implementation of file security, linked into the shipped programs.
#include "core/platform/file_security.hpp"

#include <aclapi.h>

#include "core/platform/client_path_waits.hpp"
#include "core/platform/files.hpp"
#include "core/platform/win_error.hpp"

namespace tolm_quarn_service_ipc::core::platform::file_security {

result<void> create_directory(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  if (!CreateDirectoryW(path.c_str(), descriptor != nullptr ? &attributes : nullptr)) {
    return last_os_error();
  }
  return ok();
}

result<unique_hfile> create_file(const std::wstring& path, DWORD access, DWORD share,
                                 DWORD disposition, DWORD flags,
                                 PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  unique_hfile file(CreateFileW(path.c_str(), access, share,
                                descriptor != nullptr ? &attributes : nullptr, disposition, flags,
                                nullptr));
  if (!file) return last_os_error();
  return file;
}

result<unique_security_descriptor> read_security(HANDLE object, SECURITY_INFORMATION what) {
  unique_security_descriptor descriptor;
  const DWORD status = GetSecurityInfo(object, SE_FILE_OBJECT, what, nullptr, nullptr, nullptr,
                                       nullptr, descriptor.put());
  if (status != ERROR_SUCCESS) return os_error(status);
  return descriptor;
}

result<unique_security_descriptor> read_service_security(SC_HANDLE service, std::wstring_view,
                                                         SECURITY_INFORMATION what) {
  unique_security_descriptor descriptor;
  const DWORD status = GetSecurityInfo(service, SE_SERVICE, what, nullptr, nullptr, nullptr,
                                       nullptr, descriptor.put());
  if (status != ERROR_SUCCESS) return os_error(status);
  return descriptor;
}

result<void> set_owner(HANDLE object, PSID owner) {
  const DWORD status = SetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner,
                                       nullptr, nullptr, nullptr);
  if (status != ERROR_SUCCESS) return os_error(status);
  return ok();
}

result<void> set_protected_dacl(HANDLE object, PACL dacl) {
  const DWORD status =
      SetSecurityInfo(object, SE_FILE_OBJECT,
                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, dacl, nullptr);
  if (status != ERROR_SUCCESS) return os_error(status);
  return ok();
}

result<unique_hfile> open_client_path(const std::wstring& path, DWORD access, DWORD flags) {
  const auto attempt = [&] {
    return client_path_waits::open_existing_once(path, access, flags | CLIENT_PATH_SQOS);
  };
  return client_path_waits::open_without_oplock_wait(attempt, client_path_waits::sleep_for);
}

result<file_kind> query_file_kind(HANDLE object) {
  ORVI_TRY(const BY_HANDLE_FILE_INFORMATION info, file_information(object));
  file_kind kind{info.dwFileAttributes, 0};
  if (kind.is_reparse_point()) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(object, FileAttributeTagInfo, &tag, sizeof(tag))) {
      return last_os_error();
    }
    kind.reparse_tag = tag.ReparseTag;
  }
  return kind;
}

result<sid_buffer> required_pipe_server_account() {
  return create_well_known_sid(WinLocalSystemSid);
}

}  // namespace tolm_quarn_service_ipc::core::platform::file_security
