/*
 * Checks how a RuntimeManifest is turned into compact JSON and read back. A RuntimeManifest holds
 * a map of asset destinations to SourceIdentity records and a map of provider destinations to
 * URLs. serialize_runtime_manifest and parse_runtime_manifest are tested as a pair: the first test
 * pins the exact output and a round trip. The second pins which inputs the reader accepts and the
 * exact error text for each refusal. The third pins how absent sections, repeated map keys, the
 * array form and 128-bit times are read.
 */
#include "core/runtime_generation/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolm_quarn_service_ipc::core::runtime_generation {
namespace {

TEST(runtime_manifest, is_written_compact_with_destinations_in_byte_order) {
  RuntimeManifest manifest;
  // Inserted before "a" to show that output order follows the keys, not insertion order; a set
  // mtime_ns is written as a bare integer.
  manifest.assets["b"] = SourceIdentity{"\\\\?\\C:\\src\\b.dat", 2, uint128(20)};
  // An absent mtime_ns is written as null rather than left out.
  manifest.assets["a"] = SourceIdentity{"\\\\?\\C:\\src\\a.dat", 1, std::nullopt};
  // Upper case sorts before lower case, and "rules/x" before "rulesx": byte order, not locale.
  manifest.remote_providers["rulesx"] = "https://h/2";
  manifest.remote_providers["rules/x"] = "https://h/1";
  manifest.remote_providers["Z"] = "https://h/0";
  EXPECT_EQ(serialize_runtime_manifest(manifest),
            R"({"assets":{"a":{"source":"\\\\?\\C:\\src\\a.dat","len":1,"mtime_ns":null},)"
            R"("b":{"source":"\\\\?\\C:\\src\\b.dat","len":2,"mtime_ns":20}},)"
            R"("remote_providers":{"Z":"https://h/0","rules/x":"https://h/1","rulesx":"https://h/2"}})");
  // Both sections are written even when empty.
  EXPECT_EQ(serialize_runtime_manifest(RuntimeManifest{}), R"({"assets":{},"remote_providers":{}})");

  // Serialising then parsing must give back an equal manifest, so every written field has to be
  // read again.
  auto back = parse_runtime_manifest(serialize_runtime_manifest(manifest));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_TRUE(*back == manifest);
}

TEST(runtime_manifest, reads_by_the_record_rules) {
  struct read_case {
    const char* input;
    const char* error;  // "" when read
  };
  // Duplicate fields are refused at both levels, while an unknown top-level field such as "extra"
  // is skipped with its whole value. In object form only mtime_ns may be left out, but the array
  // form of a record needs all three elements.
  const read_case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", ""},
      {"[]", ""},
      {R"([{"a":["s",1,null]}])", ""},
      {R"({"extra":{"x":[]},"remote_providers":{}})", ""},
      {R"({"assets":{},"assets":{}})", "duplicate field `assets` at line 1 column 21"},
      {R"({"remote_providers":{},"remote_providers":{}})",
       "duplicate field `remote_providers` at line 1 column 41"},
      {R"({"assets":{"a":{"source":"s","source":"t","len":1}}})",
       "duplicate field `source` at line 1 column 37"},
      {R"({"assets":{"a":{"source":"s","len":1,"len":2}}})",
       "duplicate field `len` at line 1 column 42"},
      {R"({"assets":{"a":{"len":1}}})", "missing field `source` at line 1 column 24"},
      {R"({"assets":{"a":{"source":"s"}}})", "missing field `len` at line 1 column 29"},
      {R"({"assets":{"a":["s"]}})", "invalid length 1, expected struct SourceIdentity with 3 elements at line 1 column 20"},
      {R"({"assets":{"a":["s",1]}})", "invalid length 2, expected struct SourceIdentity with 3 elements at line 1 column 22"},
      {R"({"assets":[]})", "invalid type: sequence, expected a map at line 1 column 11"},
      {R"({"assets":{}} x)", "trailing characters at line 1 column 15"},
      {R"({"assets":{"a":{"source":"s","len":1,"mtime_ns":340282366920938463463374607431768211456}}})",
       "invalid type: floating point `340282366920938463463374607431768211456.0`, expected u128 at line 1 column 49"},
  };
  // Each case parses on its own; an ASSERT_FALSE failure ends the whole test, so cases after it go
  // unchecked.
  for (const auto& c : cases) {
    auto read = parse_runtime_manifest(c.input);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(read) << c.input << ": " << read.error().chain();
    } else {
      ASSERT_FALSE(read) << c.input;
      EXPECT_EQ(read.error().chain(), c.error) << c.input;
    }
  }
}

TEST(runtime_manifest, reads_missing_parts_as_empty_and_keeps_the_last_of_a_repeated_key) {
  auto empty = parse_runtime_manifest("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->assets.empty());
  EXPECT_TRUE(empty->remote_providers.empty());

  // Duplicate fields inside a record are refused, but a repeated map key is accepted and its later
  // value replaces the earlier one, here even when the two values use different record forms.
  auto repeated = parse_runtime_manifest(
      R"({"remote_providers":{"p":"u1","p":"u2"},)"
      R"("assets":{"a":{"source":"s","len":1},"a":["t",2,340282366920938463463374607431768211455]}})");
  ASSERT_TRUE(repeated) << repeated.error().chain();
  EXPECT_EQ(repeated->remote_providers.size(), 1u);
  EXPECT_EQ(repeated->remote_providers.at("p"), "u2");
  ASSERT_EQ(repeated->assets.size(), 1u);
  // The second "a", given in its three-element array form, is the one kept.
  const SourceIdentity& a = repeated->assets.at("a");
  EXPECT_EQ(a.source, "t");
  EXPECT_EQ(a.len, 2u);
  ASSERT_TRUE(a.mtime_ns);
  EXPECT_TRUE(*a.mtime_ns == ~uint128(0));  // 39 digits: the largest 128-bit value
  // The largest value is written back as its full integer digits, not as a floating-point number,
  // which the reader would refuse as the one-past-the-largest case above shows.
  EXPECT_NE(serialize_runtime_manifest(*repeated).find(R"("mtime_ns":340282366920938463463374607431768211455})"),
            std::string::npos);

  // The array form of the manifest: missing elements are empty maps.
  auto array = parse_runtime_manifest(R"([{"a":{"source":"s","len":1,"mtime_ns":null}}])");
  ASSERT_TRUE(array) << array.error().chain();
  // A null time reads as absent, the same as leaving the field out.
  EXPECT_FALSE(array->assets.at("a").mtime_ns);
  EXPECT_TRUE(array->remote_providers.empty());
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::runtime_generation
