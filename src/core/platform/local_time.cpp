/*
 * Converts between FILETIME counts of 100-ns intervals and std::chrono system_clock times, and
 * turns a system time into LocalTime through the Windows time-zone conversion. Any time that
 * cannot be converted falls back to the current local time.
 */
#include "core/platform/local_time.hpp"

#include <windows.h>

#include <cstdint>

namespace tolm_quarn_service_ipc::core::platform {

namespace {

// A signed copy of the epoch offset, so that subtracting or adding it can give a negative count.
constexpr auto filetime_unix_epoch = static_cast<std::int64_t>(FILETIME_UNIX_EPOCH);

using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

LocalTime from_systemtime(const SYSTEMTIME& st) {
  return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond,
                   st.wMilliseconds};
}

}  // namespace

std::uint64_t precise_filetime_now() {
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  return filetime_value(ft);
}

std::chrono::system_clock::time_point precise_system_time() {
  // The FILETIME moved to the Unix epoch; a FILETIME equal to FILETIME_UNIX_EPOCH gives 0 ticks,
  // which is 1970-01-01 UTC.
  const std::int64_t t = static_cast<std::int64_t>(precise_filetime_now()) - filetime_unix_epoch;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(ticks(t)));
}

LocalTime local_time_now() {
  SYSTEMTIME st;
  ::GetLocalTime(&st);
  return from_systemtime(st);
}

LocalTime to_local_time(std::chrono::system_clock::time_point time) {
  const std::int64_t t =
      std::chrono::duration_cast<ticks>(time.time_since_epoch()).count() + filetime_unix_epoch;
  // A negative count is a time before 1601, which a FILETIME cannot hold.
  if (t < 0) return local_time_now();
  FILETIME ft;
  // The 64-bit count split into the structure's two 32-bit halves, the inverse of filetime_value.
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(t) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(t) >> 32);
  SYSTEMTIME utc, local;
  if (!::FileTimeToSystemTime(&ft, &utc) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return local_time_now();
  }
  return from_systemtime(local);
}

}  // namespace tolm_quarn_service_ipc::core::platform
