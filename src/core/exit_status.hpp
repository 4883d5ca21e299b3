// How a child program's exit status is written in messages, shared by every module that runs one
// (the core, taskkill, netsh).
#pragma once

#include <cstdint>
#include <string>

namespace tolm_quarn_service_ipc::core {

// "exit code: 3"; codes with bit 31 set (NTSTATUS values of a crash) in hexadecimal:
// "exit code: 0xc0000005".
std::string exit_status_text(std::uint32_t code);

}  // namespace tolm_quarn_service_ipc::core
