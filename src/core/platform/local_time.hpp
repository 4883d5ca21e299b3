// The system clock and local time through Windows' own calls: the C library's local time ignores
// the time zone under Wine.
#pragma once

#include <chrono>

#include "core/local_time.hpp"

namespace tolm_quarn_service_ipc::core::platform {

// GetSystemTimePreciseAsFileTime as a system_clock time.
std::chrono::system_clock::time_point precise_system_time();
// Local time now (GetLocalTime).
LocalTime local_time_now();
// A system time in the machine's time zone (SystemTimeToTzSpecificLocalTime); a time that
// cannot be converted gives local_time_now().
LocalTime to_local_time(std::chrono::system_clock::time_point time);

}  // namespace tolm_quarn_service_ipc::core::platform
