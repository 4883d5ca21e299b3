// Windows failures as error values. Read GetLastError() on the statement right after the call.
#pragma once

#include <windows.h>

#include <cstdint>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::core::platform {

// The calling thread's last error as an operating-system error link.
inline Error last_os_error() { return Error::os(::GetLastError()); }

// A returned status (Reg*, GetSecurityInfo, SetEntriesInAclW) as an operating-system error link.
inline Error os_error(std::uint32_t status) { return Error::os(status); }

}  // namespace tolm_quarn_service_ipc::core::platform
