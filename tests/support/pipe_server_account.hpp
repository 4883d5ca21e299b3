// Test side of the pipe-server account seam (file_security::required_pipe_server_account): test
// builds require the test's own user of a pipe's server, since under Wine nothing runs as
// LocalSystem. A test that must see the refusal names another account for the life of a
// ScopedPipeServerAccount; the name travels in the environment, so processes the test starts
// require it too.
#pragma once

#include <string>

namespace tolm_quarn_service_ipc::test_support {

inline constexpr wchar_t PIPE_SERVER_ACCOUNT_VARIABLE[] = L"ORVI_PIPE_SERVER_ACCOUNT";

class ScopedPipeServerAccount {
 public:
  // `sid` in text form, such as "S-1-5-18".
  explicit ScopedPipeServerAccount(const std::wstring& sid);
  ~ScopedPipeServerAccount();
  ScopedPipeServerAccount(const ScopedPipeServerAccount&) = delete;
  ScopedPipeServerAccount& operator=(const ScopedPipeServerAccount&) = delete;

 private:
  std::wstring previous_;
  bool had_previous_ = false;
};

}  // namespace tolm_quarn_service_ipc::test_support
