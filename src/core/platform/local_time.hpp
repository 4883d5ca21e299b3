// The system clock and local time through Windows' own calls: the C library's local time ignores
// the time zone under Wine.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/local_time.hpp"

namespace tolm_quarn_service_ipc::core::platform {

// FILETIME counts 100-ns intervals since 1601-01-01 UTC; this is 1970-01-01 on that scale.
inline constexpr std::uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;

// Both halves of a FILETIME as one number.
constexpr std::uint64_t filetime_value(const FILETIME& time) {
  return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// A FILETIME value as 100-ns intervals since 1970-01-01 UTC; none for an earlier time.
constexpr std::optional<std::uint64_t> unix_ticks_from_filetime(std::uint64_t filetime) {
  if (filetime < FILETIME_UNIX_EPOCH) return std::nullopt;
  return filetime - FILETIME_UNIX_EPOCH;
}

// GetSystemTimePreciseAsFileTime as one number.
std::uint64_t precise_filetime_now();

// GetSystemTimePreciseAsFileTime as a system_clock time.
std::chrono::system_clock::time_point precise_system_time();
// Local time now (GetLocalTime).
LocalTime local_time_now();
// A system time in the machine's time zone (SystemTimeToTzSpecificLocalTime); a time that
// cannot be converted gives local_time_now().
LocalTime to_local_time(std::chrono::system_clock::time_point time);

}  // namespace tolm_quarn_service_ipc::core::platform
