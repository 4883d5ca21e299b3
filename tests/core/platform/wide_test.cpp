#include "core/platform/wide.hpp"

#include <gtest/gtest.h>

namespace tolm_quarn_service_ipc::core::platform {
namespace {

TEST(wide, round_trips_non_ascii_paths) {
  const std::string path = "C:\\Users\\J\xc3\xb6rg\\AppData\\\xe6\x97\xa5\xf0\x9f\x98\x80";
  const std::wstring w = widen(path);
  EXPECT_EQ(w, L"C:\\Users\\J\u00f6rg\\AppData\\\u65e5\U0001F600");
  EXPECT_EQ(narrow(w), path);
  EXPECT_EQ(widen("bad\xff"), L"bad\ufffd");
  EXPECT_TRUE(contains_nul(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::platform
