// A wall-clock time in the machine's time zone, as the core log shows it. The conversion from the
// system clock lives in core/platform/local_time.hpp (the C library's local time ignores the time
// zone under Wine, so Windows' own calls are used).
#pragma once

#include <string>

namespace tolm_quarn_service_ipc::core {

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// "2025-03-02 14:03:07.250"
std::string format_log_time(const LocalTime& t);
// "2025-03-02_14-03-07": the stamp in the names of rotated log files.
std::string format_file_time(const LocalTime& t);

}  // namespace tolm_quarn_service_ipc::core
