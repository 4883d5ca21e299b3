/*
 * Tests the UTF-8 and UTF-16 conversions: round trips of non-ASCII paths, replacement of bad
 * bytes, NUL detection, and exact narrowing that refuses lone surrogates.
 */
#include "core/platform/wide.hpp"

#include <gtest/gtest.h>

namespace tolm_quarn_service_ipc::core::platform {
namespace {

TEST(wide, round_trips_non_ascii_paths) {
  const std::string path = "C:\\Users\\J\xc3\xb6rg\\AppData\\\xe6\x97\xa5\xf0\x9f\x98\x80";
  const std::wstring w = widen(path);
  EXPECT_EQ(w, L"C:\\Users\\J\u00f6rg\\AppData\\\u65e5\U0001F600");
  EXPECT_EQ(narrow(w), path);
  // An invalid byte becomes U+FFFD instead of failing the conversion.
  EXPECT_EQ(widen("bad\xff"), L"bad\ufffd");
  EXPECT_TRUE(contains_nul(std::string_view("a\0b", 3)));
}

TEST(wide, exact_narrowing_refuses_unpaired_surrogates) {
  EXPECT_EQ(narrow_exact(L"C:\\x\u00f6\U0001F600"), narrow(L"C:\\x\u00f6\U0001F600"));
  EXPECT_EQ(narrow_exact(L""), "");
  // A high surrogate before a plain letter, and a trailing low surrogate, are both unpaired, so
  // narrow_exact gives nothing.
  EXPECT_EQ(narrow_exact(std::wstring(L"a") + wchar_t(0xD800) + L"b"), std::nullopt);
  EXPECT_EQ(narrow_exact(std::wstring(L"a") + wchar_t(0xDC00)), std::nullopt);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::platform
