#include "core/atomic_replace.hpp"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"

namespace tolm_quarn_service_ipc::core {

namespace {

std::atomic<std::uint64_t> TEMP_NAME_COUNTER{0};

// 1970-01-01 in FILETIME units (100 ns since 1601).
constexpr std::uint64_t UNIX_EPOCH_FILETIME = 116444736000000000ULL;

std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// Nanoseconds since 1970 from the precise system time; 0 when the clock reads earlier. Whole
// seconds and the remaining 100-ns units are scaled apart, so no step can overflow.
unsigned __int128 unix_nanos_now() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                              now.dwLowDateTime;
  if (ticks < UNIX_EPOCH_FILETIME) return 0;
  const std::uint64_t since = ticks - UNIX_EPOCH_FILETIME;
  return static_cast<unsigned __int128>(since / 10'000'000) * 1'000'000'000U +
         static_cast<unsigned __int128>(since % 10'000'000) * 100U;
}

}  // namespace

std::filesystem::path sibling_temp_path(const std::filesystem::path& target,
                                        std::string_view label) {
  const std::uint64_t counter = TEMP_NAME_COUNTER.fetch_add(1);
  const unsigned __int128 nanos = unix_nanos_now();
  const std::string file_name = platform::narrow(target.filename().native());
  const std::string name = fmt::format("{}.{}-{}-{}-{}", file_name, label,
                                       static_cast<std::uint32_t>(GetCurrentProcessId()),
                                       decimal(nanos), counter);
  std::filesystem::path sibling = target;
  sibling.replace_filename(platform::widen(name));
  return sibling;
}

result<void> atomic_replace(const std::filesystem::path& source,
                            const std::filesystem::path& target) {
  // A NUL would cut the path short inside MoveFileExW and move some other file.
  if (source.native().find(L'\0') != std::wstring::npos ||
      target.native().find(L'\0') != std::wstring::npos) {
    return Error::os(ERROR_INVALID_NAME);
  }
  return platform::move_replacing(source.native(), target.native());
}

}  // namespace tolm_quarn_service_ipc::core
