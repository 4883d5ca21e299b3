/*
 * Checks decode_utf8_lossy, which turns raw bytes into text with a replacement character for each
 * invalid sequence, and OutputLineSplitter, which joins pieces of any size into lines through feed
 * and a closing finish. The split helper drives the splitter the way a pipe reader would. The
 * tests compare its lines for whole input, for every pair of split points, and for a line far
 * longer than one read.
 */
#include "core/output_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolm_quarn_service_ipc::core {
namespace {

struct decode_case {
  const char* name;
  std::string bytes;
  std::string text;
};

class utf8_lossy : public ::testing::TestWithParam<decode_case> {};

TEST_P(utf8_lossy, replaces_each_invalid_sequence_once) {
  EXPECT_EQ(decode_utf8_lossy(GetParam().bytes), GetParam().text);
}

// The replacement character in UTF-8; each expected replacement in the table is one copy of it.
const std::string fffd = "\xEF\xBF\xBD";

// A truncated prefix yields one replacement (x, two bytes of a three-byte form, then y gives x,
// replacement, y). Overlong, surrogate and above-maximum forms yield one replacement per byte, and
// a NUL byte passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    cases, utf8_lossy,
    ::testing::Values(
        decode_case{"ascii", "listening on 127.0.0.1:7890", "listening on 127.0.0.1:7890"},
        decode_case{"multibyte", "J\xC3\xB6rg \xE6\x97\xA5 \xF0\x9F\x98\x80", "J\xC3\xB6rg \xE6\x97\xA5 \xF0\x9F\x98\x80"},
        decode_case{"lone_byte", "a\xFF" "b", "a" + fffd + "b"},
        decode_case{"two_bad_bytes", "\xFF\xFE", fffd + fffd},
        decode_case{"truncated_three_byte", "x\xE6\x97y", "x" + fffd + "y"},
        decode_case{"truncated_at_end", "x\xF0\x9F\x98", "x" + fffd},
        decode_case{"lone_continuation", "\x80" "a", fffd + "a"},
        decode_case{"overlong", "\xC0\xAF", fffd + fffd},
        decode_case{"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        decode_case{"above_max", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        decode_case{"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& i) { return std::string(i.param.name); });

// finish delivers a last line that has no line feed, and lines come back in the order the splitter
// emits them.
std::vector<std::string> split(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> lines;
  OutputLineSplitter s;
  auto add = [&](std::string line) { lines.push_back(std::move(line)); };
  for (auto p : pieces) s.feed(p, add);
  s.finish(add);
  return lines;
}

TEST(output_lines, line_ends_are_removed_and_a_last_line_is_kept) {
  EXPECT_EQ(split({"a\r\nb\n"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split({"a\n\nlast"}), (std::vector<std::string>{"a", "", "last"}));
  // Only a carriage return right before the line feed goes; one at the very end stays.
  EXPECT_EQ(split({"a\rb\r\r\nend\r"}), (std::vector<std::string>{"a\rb\r", "end\r"}));
  // Empty input yields no line at all, while a lone line feed yields one empty line.
  EXPECT_TRUE(split({""}).empty());
  EXPECT_EQ(split({"\n"}), (std::vector<std::string>{""}));
}

// The pipe hands out pieces of any size: every split point must give the same lines, also when it
// falls inside a CR LF pair or a multibyte character.
TEST(output_lines, any_split_of_the_input_gives_the_same_lines) {
  const std::string input = "first\r\nJ\xC3\xB6rg\xE6\x97\xA5\n\xFF" "bad\r\n\nlast";
  const std::vector<std::string> whole = split({input});
  ASSERT_EQ(whole, (std::vector<std::string>{"first", "J\xC3\xB6rg\xE6\x97\xA5", fffd + "bad", "",
                                             "last"}));
  // The 27-byte input gives 406 pairs i <= j, and each pair cuts it into three pieces, some of
  // them empty.
  for (std::size_t i = 0; i <= input.size(); ++i) {
    for (std::size_t j = i; j <= input.size(); ++j) {
      const std::string_view v(input);
      EXPECT_EQ(split({v.substr(0, i), v.substr(i, j - i), v.substr(j)}), whole)
          << "split at " << i << " and " << j;
    }
  }
}

TEST(output_lines, a_line_longer_than_any_read_stays_whole) {
  const std::string longline(100'000, 'x');
  std::vector<std::string_view> pieces;
  const std::string input = longline + "\nnext\n";
  // Thirteen reads of 8192 bytes, the last one shorter; the line feed at offset 100000 falls in
  // the thirteenth.
  for (std::size_t i = 0; i < input.size(); i += 8192) {
    pieces.push_back(std::string_view(input).substr(i, 8192));
  }
  EXPECT_EQ(split(pieces), (std::vector<std::string>{longline, "next"}));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
