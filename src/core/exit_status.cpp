/*
 * Formats a child program's exit code as message text.
 */
#include "core/exit_status.hpp"

#include <fmt/format.h>

namespace tolm_quarn_service_ipc::core {

std::string exit_status_text(std::uint32_t code) {
  // The {:#x} format gives lowercase digits behind a 0x prefix.
  if ((code & 0x8000'0000u) != 0) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

}  // namespace tolm_quarn_service_ipc::core
