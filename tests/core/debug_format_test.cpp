/*
 * Checks the debug text helpers against exact expected strings. debug_quote must escape
 * backslashes, quotes, control bytes, NUL and invalid UTF-8. The duration and optional renderings
 * are checked, as are the DebugStruct and DebugList builders with and without members.
 */
#include "core/debug_format.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tolm_quarn_service_ipc {
namespace {

struct quote_case {
  std::string_view input;
  std::string_view expected;
};

TEST(debug_quote, escapes) {
  using namespace std::string_view_literals;
  const quote_case cases[] = {
      {"plain", R"("plain")"},
      {R"(C:\ProgramData\orvi-service)", R"("C:\\ProgramData\\orvi-service")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
      {"nul\0end"sv, R"("nul\0end")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\u{ff}")"},
      {"\xc2\x85", R"("\u{85}")"},
  };
  // Streaming the expected text labels the failing case, since many inputs hold unprintable bytes.
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.input), c.expected) << c.expected;
}

TEST(debug_format, durations_optionals_records) {
  using namespace std::chrono_literals;
  EXPECT_EQ(debug_duration(15s), "15s");
  EXPECT_EQ(debug_duration(1500ms), "1.5s");
  EXPECT_EQ(debug_duration(250ms), "250ms");
  EXPECT_EQ(debug_duration(0s), "0ns");
  // One nanosecond past a whole second keeps all nine decimal places rather than rounding to "1s".
  EXPECT_EQ(debug_duration(std::chrono::nanoseconds(1'000'000'001)), "1.000000001s");

  EXPECT_EQ(debug_optional_quote(std::optional<std::string>("a")), R"(Some("a"))");
  EXPECT_EQ(debug_optional_quote(std::nullopt), "None");

  EXPECT_EQ(DebugStruct("WriterConfig")
                .field("directory", debug_quote("logs"))
                .field("max_log_files", "8")
                .finish(),
            R"(WriterConfig { directory: "logs", max_log_files: 8 })");
  EXPECT_EQ(DebugStruct("Empty").finish(), "Empty");
  EXPECT_EQ(DebugList().item("1").item("2").finish(), "[1, 2]");
  EXPECT_EQ(DebugList().finish(), "[]");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc
