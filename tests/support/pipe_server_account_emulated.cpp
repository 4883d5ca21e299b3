// The pipe-server account of test builds: the user of this process's token, or the SID that
// ORVI_PIPE_SERVER_ACCOUNT names. Linked with the file-security emulation, never into a shipped
// program.
#include <windows.h>

#include "core/platform/file_security.hpp"
#include "core/platform/win_error.hpp"
#include "support/pipe_server_account.hpp"

namespace tolm_quarn_service_ipc {

namespace core::platform::file_security {

// Returns the SID that the variable names when its text fits in 256 characters, else the user SID
// of this process's token; a variable holding text that is not a SID is an error, not a fallback.
result<sid_buffer> required_pipe_server_account() {
  sid_buffer account;
  wchar_t named[256];
  const DWORD length = GetEnvironmentVariableW(test_support::PIPE_SERVER_ACCOUNT_VARIABLE, named, 256);
  // Zero means the variable is unset or empty, and 256 or more is the size the value would need,
  // so in both cases the token's user is used instead.
  if (length != 0 && length < 256) {
    ORVI_TRY(const unique_sid sid, sid_from_text(std::wstring_view(named, length)));
    if (!CopySid(static_cast<DWORD>(account.bytes.size()), account.get(), sid.get())) {
      return last_os_error();
    }
    return account;
  }
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return last_os_error();
  const unique_handle owned(token);
  // Room for TOKEN_USER and the largest possible SID, aligned so that the cast below is valid.
  alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size)) return last_os_error();
  // The SID points into buffer, so CopySid moves it into account before buffer goes out of scope.
  const PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  if (!CopySid(static_cast<DWORD>(account.bytes.size()), account.get(), user)) {
    return last_os_error();
  }
  return account;
}

}  // namespace core::platform::file_security

namespace test_support {

ScopedPipeServerAccount::ScopedPipeServerAccount(const std::wstring& sid) {
  wchar_t previous[256];
  const DWORD got = GetEnvironmentVariableW(PIPE_SERVER_ACCOUNT_VARIABLE, previous, 256);
  // Only a value that fit counts as previous; a longer one is not restored.
  had_previous_ = got != 0 && got < 256;
  if (had_previous_) previous_.assign(previous, got);
  SetEnvironmentVariableW(PIPE_SERVER_ACCOUNT_VARIABLE, sid.c_str());
}

ScopedPipeServerAccount::~ScopedPipeServerAccount() {
  // A null value removes the variable, so it is unset again when nothing fitting was there before.
  SetEnvironmentVariableW(PIPE_SERVER_ACCOUNT_VARIABLE, had_previous_ ? previous_.c_str() : nullptr);
}

}  // namespace test_support
}  // namespace tolm_quarn_service_ipc
