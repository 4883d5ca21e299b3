/*
 * Checks the conversion of FILETIME counts to ticks since the Unix epoch, which gives nothing
 * before it, and the joining of a FILETIME's two 32-bit halves.
 */
#include "core/platform/local_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace tolm_quarn_service_ipc::core::platform {
namespace {

TEST(unix_ticks_from_filetime, counts_from_1970_and_gives_none_before) {
  struct filetime_case {
    std::uint64_t filetime;
    std::optional<std::uint64_t> ticks;
  };
  // The epoch itself gives 0 and one tick earlier gives nothing. UINT64_MAX shows the subtraction
  // never wraps.
  const filetime_case cases[] = {
      {0, std::nullopt},
      {FILETIME_UNIX_EPOCH - 1, std::nullopt},
      {FILETIME_UNIX_EPOCH, 0},
      {FILETIME_UNIX_EPOCH + 17'000'000'001'234'567ULL, 17'000'000'001'234'567ULL},
      {UINT64_MAX, UINT64_MAX - FILETIME_UNIX_EPOCH},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unix_ticks_from_filetime(c.filetime), c.ticks) << c.filetime;
  }
  // dwHighDateTime forms the upper 32 bits.
  EXPECT_EQ(filetime_value(FILETIME{0x89ABCDEF, 0x01234567}), 0x0123456789ABCDEFULL);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::platform
