/*
 * Checks that hash_session_token accepts only 64 lowercase hexadecimal characters and hashes their
 * text. Each refused input gets the same single message with no service error underneath it. One
 * parameterized suite runs every refused case through the same assertions.
 */
#include "management/session_token.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolm_quarn_service_ipc::management {
namespace {

// This is 64 lowercase hex characters, the only shape the function accepts; every refused case
// below is made by cutting, extending or editing it.
const std::string valid = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(hash_session_token, hashes_the_64_characters_of_text) {
  auto hash = hash_session_token(valid);
  ASSERT_TRUE(hash) << hash.error().chain();
  // SHA-256 of the 64 ASCII characters, not of the 32 bytes they spell.
  EXPECT_EQ(*hash, "a8ae6e6ee929abea3afcfc5258c8ccd6f85273e0d4626d26c7279f3250f77c8e");
  auto all_f = hash_session_token(std::string(64, 'f'));
  ASSERT_TRUE(all_f);
  EXPECT_EQ(*all_f, "df0790f236013511e91fa4532fb7761f62320a51a3868dabf4a13fe5f53e3263");
}

// Each refused case pairs an input with the name that gtest appends to the instance, for example
// cases/refused_token.with_the_one_plain_message/length_63.
struct refused_case {
  const char* name;
  std::string token;
};

class refused_token : public ::testing::TestWithParam<refused_case> {};

// The fault may be length, case, spacing, a non-hex letter, a multi-byte character or an embedded
// NUL at index 32; in every case the chain text must match exactly and find_service_error must
// find nothing.
TEST_P(refused_token, with_the_one_plain_message) {
  auto hash = hash_session_token(GetParam().token);
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().chain(),
            "owner session token must be 64 lowercase hexadecimal characters");
  EXPECT_EQ(hash.error().find_service_error(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    cases, refused_token,
    ::testing::Values(
        refused_case{"empty", ""},
        refused_case{"length_63", valid.substr(0, 63)},
        refused_case{"length_65", valid + "0"},
        refused_case{"upper_case_digit", valid.substr(0, 63) + "A"},
        refused_case{"upper_case_spelling", std::string(64, 'F')},
        refused_case{"space", " " + valid.substr(1)},
        refused_case{"not_hex", valid.substr(0, 10) + "g" + valid.substr(11)},
        // 62 ASCII characters and a two-byte character: 64 bytes, still refused.
        refused_case{"non_ascii", valid.substr(0, 62) + "\xc3\xa9"},
        refused_case{"nul", valid.substr(0, 32) + std::string(1, '\0') + valid.substr(33)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolm_quarn_service_ipc::management
