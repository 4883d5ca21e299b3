/*
 * Checks how a SourceIdentity turns into JSON and back through the json::record descriptor.
 * Writing gives the keys source, len and mtime_ns in that order, and an unset time becomes null.
 * Reading accepts either an object or a three-element array. Times can use the full unsigned
 * 128-bit range. Each read failure is compared against its exact message, including the line and
 * column it points to.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "core/records_json.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

// One descriptor is passed to both write_document and read_document, so each round trip goes
// through the same field layout.
constexpr auto kind = json::record<SourceIdentity>;

// Sets all 128 bits, giving 2^128 - 1, the largest time that must still be written and read
// exactly.
uint128 max_u128() { return ~uint128(0); }

TEST(source_identity_json, writes_its_keys_in_order_with_128_bit_times) {
  SourceIdentity identity{"\\\\?\\C:\\Users\\u\\geo.dat", 4096, uint128(1700000000123456789ULL)};
  EXPECT_EQ(json::write_document(identity, kind, json::Style::compact),
            R"({"source":"\\\\?\\C:\\Users\\u\\geo.dat","len":4096,"mtime_ns":1700000000123456789})");
  // An unset time still writes its key, with the value null. The key is not dropped.
  identity.mtime_ns.reset();
  EXPECT_EQ(json::write_document(identity, kind, json::Style::compact),
            R"({"source":"\\\\?\\C:\\Users\\u\\geo.dat","len":4096,"mtime_ns":null})");

  // Every value up to 2^128 - 1 (39 digits) survives a round trip.
  for (const uint128 value : {uint128(0), uint128(~std::uint64_t{0}) + 1, max_u128()}) {
    // The three values are 0, 2^64 (one past the largest 64-bit value) and 2^128 - 1, so the
    // reader must handle numbers wider than 64 bits.
    identity.mtime_ns = value;
    const std::string text = json::write_document(identity, kind, json::Style::compact);
    auto back = json::read_document<SourceIdentity>(text, kind);
    ASSERT_TRUE(back) << text << ": " << back.error().chain();
    // Comparing the whole record also confirms that source and len are unchanged after the round
    // trip.
    EXPECT_TRUE(*back == identity) << text;
  }
  // After the loop, mtime_ns still holds the last value, 2^128 - 1, so the written text must
  // contain all 39 of its digits.
  EXPECT_NE(json::write_document(identity, kind, json::Style::compact)
                .find("340282366920938463463374607431768211455"),
            std::string::npos);
}

TEST(source_identity_json, reads_the_object_and_array_forms) {
  struct read_case {
    const char* input;
    const char* error;  // "" when read
  };
  // The first case shows that an unknown key is skipped, whatever its value, and that keys may
  // come in any order. Columns are one-based: in the duplicate case, column 45 is the closing
  // quote of the repeated key. In the short array, column 7 is the closing bracket.
  const read_case cases[] = {
      {R"({"len":1,"source":"s","extra":[1,{}]})", ""},
      {R"({"source":"s","len":1,"mtime_ns":null})", ""},
      {R"(["s",1,340282366920938463463374607431768211455])", ""},
      {R"({"source":"s"})", "missing field `len` at line 1 column 14"},
      {R"({"source":"s","len":1,"mtime_ns":1,"mtime_ns":2})", "duplicate field `mtime_ns` at line 1 column 45"},
      {R"(["s",1])", "invalid length 2, expected struct SourceIdentity with 3 elements at line 1 column 7"},
      {R"({"source":"s","len":1,"mtime_ns":-1})", "invalid value: integer `-1`, expected u128 at line 1 column 34"},
      {R"({"source":"s","len":1,"mtime_ns":1.5})", "invalid type: floating point `1.5`, expected u128 at line 1 column 34"},
      {R"({"source":"s","len":1,"mtime_ns":"1"})", "invalid type: string \"1\", expected u128 at line 1 column 34"},
      // 2^128 no longer fits.
      {R"({"source":"s","len":1,"mtime_ns":340282366920938463463374607431768211456})",
       "invalid type: floating point `340282366920938463463374607431768211456.0`, expected u128 at line 1 column 34"},
  };
  for (const auto& c : cases) {
    auto read = json::read_document<SourceIdentity>(c.input, kind);
    // An empty expected error means the input must read without error.
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(read) << c.input << ": " << read.error().chain();
    } else {
      ASSERT_FALSE(read) << c.input;
      EXPECT_EQ(read.error().chain(), c.error) << c.input;
    }
  }
  // The array form is positional: source, then len, then mtime_ns.
  auto full = json::read_document<SourceIdentity>(R"(["s",7,12])", kind);
  ASSERT_TRUE(full);
  EXPECT_TRUE(*full == (SourceIdentity{"s", 7, uint128(12)}));
  // A missing mtime_ns key reads as no value, the same as an explicit null. Only the other two
  // fields are required.
  auto absent = json::read_document<SourceIdentity>(R"({"source":"s","len":7})", kind);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->mtime_ns.has_value());
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
