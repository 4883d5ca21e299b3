/*
 * Tests passes_magic_check, which takes any list of fields that offers name_string() and value().
 * Only the first field whose name equals X-IPC-Magic, ignoring case, is looked at. Its value must
 * equal HANDSHAKE_SENTENCE exactly, byte for byte. The other test pins the lengths of the sentence
 * and greeting and checks that both are printable ASCII.
 */
#include "core/handshake.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tolm_quarn_service_ipc::core {
namespace {

// A header field as an HTTP library's field list presents it.
struct Field {
  std::string name;
  std::string text;
  // These two accessors are all that passes_magic_check reads from a field.
  std::string_view name_string() const { return name; }
  std::string_view value() const { return text; }
};

std::string sentence() { return std::string(HANDSHAKE_SENTENCE); }

struct magic_case {
  const char* name;
  std::vector<Field> fields;
  bool passes;
};

class magic_check : public ::testing::TestWithParam<magic_case> {};

TEST_P(magic_check, passes_only_the_exact_sentence_in_the_first_field) {
  EXPECT_EQ(passes_magic_check(GetParam().fields), GetParam().passes);
}

INSTANTIATE_TEST_SUITE_P(
    cases, magic_check,
    ::testing::Values(
        magic_case{"exact", {{"X-IPC-Magic", sentence()}}, true},
        magic_case{"name_in_lower_case", {{"x-ipc-magic", sentence()}}, true},
        magic_case{"name_in_mixed_case", {{"X-Ipc-MAGIC", sentence()}}, true},
        magic_case{"after_other_headers", {{"Host", "x"}, {"X-IPC-Magic", sentence()}}, true},
        magic_case{"missing", {{"Host", "x"}}, false},
        magic_case{"no_headers", {}, false},
        magic_case{"one_byte_short", {{"X-IPC-Magic", sentence().substr(0, 98)}}, false},
        magic_case{"one_byte_longer", {{"X-IPC-Magic", sentence() + "."}}, false},
        magic_case{"one_byte_changed", {{"X-IPC-Magic", "P" + sentence().substr(1)}}, false},
        magic_case{"empty", {{"X-IPC-Magic", ""}}, false},
        magic_case{"second_value_does_not_count",
                   {{"X-IPC-Magic", "wrong"}, {"x-ipc-magic", sentence()}}, false},
        magic_case{"first_value_counts",
                   {{"X-IPC-Magic", sentence()}, {"X-IPC-Magic", "wrong"}}, true},
        magic_case{"similar_name", {{"X-IPC-Magic2", sentence()}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(handshake, sentence_and_greeting_have_their_fixed_lengths_and_are_plain_ascii) {
  EXPECT_EQ(HANDSHAKE_SENTENCE.size(), 99u);
  EXPECT_EQ(MAGIC_GREETING.size(), 9u);
  // Header values travel as they are: no control characters, nothing beyond ASCII.
  for (const char c : HANDSHAKE_SENTENCE) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(c);
  for (const char c : MAGIC_GREETING) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(c);
  // HTTP parsers commonly trim whitespace around field values, so a space at either end could be
  // lost in transit.
  EXPECT_NE(HANDSHAKE_SENTENCE.front(), ' ');
  EXPECT_NE(HANDSHAKE_SENTENCE.back(), ' ');
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
