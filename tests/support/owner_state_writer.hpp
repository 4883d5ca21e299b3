// What owner-state-writer (owner_state_writer.cpp) writes, shared with the test that checks what
// a killed writer leaves behind.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "core/records.hpp"

namespace tolm_quarn_service_ipc::test_support {

inline constexpr std::string_view WRITER_OWNER_SID =
    "S-1-5-21-1004336348-1177238915-682003330-1001";
inline constexpr std::string_view WRITER_APP_DATA_ROOT =
    "\\\\?\\C:\\Users\\writer\\AppData\\Roaming\\app";
inline constexpr std::string_view WRITER_SESSION_TOKEN =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The writer settings stored by the desired-state write that reaches `generation`.
inline core::WriterConfig writer_settings_for(std::uint64_t generation) {
  return core::WriterConfig{.directory = fmt::format("logs-{}", generation),
                            .max_log_size = generation,
                            .max_log_files = generation};
}

}  // namespace tolm_quarn_service_ipc::test_support
