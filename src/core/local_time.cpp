/*
 * Renders a LocalTime as zero-padded text: a log stamp with milliseconds, or a file-name stamp
 * using an underscore and dashes in place of the space and colons.
 */
#include "core/local_time.hpp"

#include <fmt/format.h>

namespace tolm_quarn_service_ipc::core {

std::string format_log_time(const LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second, t.millisecond);
}

std::string format_file_time(const LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

}  // namespace tolm_quarn_service_ipc::core
