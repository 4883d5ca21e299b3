#include "core/hex_text.hpp"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace tolm_quarn_service_ipc::core {
namespace {

std::string reference_hex(const std::string& bytes) {
  std::string out;
  char pair[3];
  for (unsigned char b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    out += pair;
  }
  return out;
}

// The bytes placed at `at` in a buffer of `at + bytes.size()`, as a reader leaves them.
std::string expanded(const std::string& bytes, std::size_t at) {
  std::string buffer(at, '#');
  buffer += bytes;
  hex_in_place(buffer, at, bytes.size());
  return buffer;
}

TEST(hex_in_place, writes_every_byte_value_as_two_lowercase_digits_from_any_start) {
  std::string every;
  for (int b = 255; b >= 0; --b) every += static_cast<char>(b);
  // The tightest start (the bytes right in the upper half), a looser one, and the empty input.
  struct Case {
    std::string bytes;
    std::size_t at;
  };
  for (const Case& c : {Case{every, every.size()}, Case{every, every.size() + 7},
                        Case{"\n\x0a\xff", 3}, Case{"", 0}, Case{"", 5}}) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(expanded(c.bytes, c.at), reference_hex(c.bytes));
  }
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
