// The probes' check of a pipe's server: who runs the process behind it.
#include <fmt/format.h>

#include "client/pipe_client.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/security.hpp"
#include "core/platform/win_error.hpp"

namespace tolm_quarn_service_ipc::client {

using core::platform::last_os_error;
using core::platform::unique_handle;

// Checks that the process serving a pipe runs as the account required of pipe servers, by
// comparing that account's SID with the user SID in the process's token. The required account is
// looked up first, and its error is passed straight through. The process is opened with limited
// query rights, then its token is opened and its user read into a stack buffer sized for the
// largest possible SID; unique_handle closes both handles on every return. A failure in any of
// these steps gives the system error, with context naming the pid. A mismatch gives an error
// naming both SIDs as text, or placeholder text where a SID cannot be rendered.
result<void> require_server_account(std::uint32_t server_pid) {
  ORVI_TRY(auto required, core::platform::file_security::required_pipe_server_account());
  const auto refused = [&](Error cause) {
    return std::move(cause).context(
        fmt::format("cannot read the account of named-pipe server process {}", server_pid));
  };
  unique_handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server_pid));
  if (!process) return refused(last_os_error());
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return refused(last_os_error());
  const unique_handle token_owner(token);
  alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size)) {
    return refused(last_os_error());
  }
  const PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  if (core::platform::same_sid(user, required.get())) return ok();
  return Error::msg(fmt::format("Windows named-pipe server process {} runs as {}, not as {}",
                                server_pid,
                                core::platform::sid_text(user).value_or("an unreadable account"),
                                core::platform::sid_text(required.get()).value_or("?")));
}

}  // namespace tolm_quarn_service_ipc::client
