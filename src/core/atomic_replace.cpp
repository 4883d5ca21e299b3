/*
 * Builds unique sibling names for temporary and corrupt files, and moves a file over its target
 * through the platform layer, refusing any path with an embedded NUL.
 */
#include "core/atomic_replace.hpp"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "core/platform/files.hpp"
#include "core/platform/local_time.hpp"
#include "core/platform/wide.hpp"

namespace tolm_quarn_service_ipc::core {

namespace {

// Process-wide; fetch_add gives each call a distinct value, even across threads.
std::atomic<std::uint64_t> TEMP_NAME_COUNTER{0};

// Writes a 128-bit unsigned value in base 10, most significant digit first; zero gives "0" because
// the loop body runs once before the test.
std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// Nanoseconds since 1970 from the precise system time; 0 when the clock reads earlier.
unsigned __int128 unix_nanos_now() {
  const auto ticks = platform::unix_ticks_from_filetime(platform::precise_filetime_now());
  // Ticks are 100 ns units, so multiplying by 100 gives nanoseconds; the 128-bit type keeps the
  // product from overflowing.
  return static_cast<unsigned __int128>(ticks.value_or(0)) * 100U;
}

}  // namespace

std::filesystem::path sibling_temp_path(const std::filesystem::path& target,
                                        std::string_view label) {
  const std::uint64_t counter = TEMP_NAME_COUNTER.fetch_add(1);
  const unsigned __int128 nanos = unix_nanos_now();
  const std::string file_name = platform::narrow(target.filename().native());
  // Example: target "state.json", label "tmp", pid 42 and counter 7 give
  // "state.json.tmp-42-<ns>-7".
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
