/*
 * Tests that parse_protocol_version accepts only two decimal numbers joined by one point, each
 * within 16 bits and allowing leading zeros and a single plus sign, and that check_protocol_header
 * passes epoch 2 from revision 5 upward. A missing header, other epochs, lower revisions,
 * malformed text and trailing bytes are all refused with one and the same ProtocolMismatch error.
 */
#include "core/server/protocol.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolm_quarn_service_ipc::core::server {
namespace {

// Each case is a text and the expected result; nullopt means refused. Rejected forms include 65536
// and larger, a missing part, a third part, spaces, minus signs and a doubled plus.
TEST(parse_protocol_version, reads_two_16_bit_decimals_around_the_first_point) {
  struct Case {
    std::string text;
    std::optional<ProtocolVersion> expected;
  };
  const Case cases[] = {
      {"2.5", ProtocolVersion{2, 5}},     {"02.5", ProtocolVersion{2, 5}},
      {"+2.+5", ProtocolVersion{2, 5}},   {"2.65535", ProtocolVersion{2, 65535}},
      {"0.0", ProtocolVersion{0, 0}},     {"2.65536", std::nullopt},
      {"2", std::nullopt},                {"2.", std::nullopt},
      {".5", std::nullopt},               {"2.5.1", std::nullopt},
      {"2 .5", std::nullopt},             {"2. 5", std::nullopt},
      {"-2.5", std::nullopt},             {"2.-5", std::nullopt},
      {"+.5", std::nullopt},              {"++2.5", std::nullopt},
      {"", std::nullopt},                 {"99999999999999999999.5", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_protocol_version(c.text), c.expected) << c.text;
}

TEST(check_protocol_header, accepts_epoch_2_from_revision_5_and_refuses_the_rest_alike) {
  // Always adds an unrelated Host header first, and the protocol header only when a value is
  // given.
  const auto check = [](std::optional<std::string> value) {
    Headers headers;
    headers.add("Host", "localhost");
    if (value) headers.add("x-orvi-service-protocol", *value);
    return check_protocol_header(headers);
  };
  for (const char* passing : {"2.5", "2.6", "02.5", "+2.+5", "2.65535"}) {
    EXPECT_TRUE(check(passing)) << passing;
  }
  std::string control = "2.5";
  // A control byte after an otherwise passing "2.5" must still be refused.
  control += '\x01';
  std::string high = "2.5";
  // Likewise a byte above 0x7F after "2.5".
  high += '\xC3';
  for (const std::optional<std::string>& failing :
       {std::optional<std::string>{}, std::optional<std::string>{"2.4"}, {"3.5"}, {"1.9"}, {"2"},
        {"2."}, {".5"}, {"2.5.1"}, {"2.5\t"}, {"2 .5"}, {"-2.5"}, {"2.-5"}, {"2.65536"}, {control}, {high}}) {
    auto outcome = check(failing);
    ASSERT_FALSE(outcome) << failing.value_or("<none>");
    const ServiceError* service = outcome.error().find_service_error();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->code, ServiceErrorCode::ProtocolMismatch);
    // Every refusal gives the same chain text, whatever made the value fail.
    EXPECT_EQ(outcome.error().chain(), "service protocol version does not match");
  }
  // Only the first value counts.
  Headers repeated;
  // The first value, 2.4, fails, and the later 2.5 does not rescue it.
  repeated.add("X-Orvi-Service-Protocol", "2.4");
  repeated.add("X-Orvi-Service-Protocol", "2.5");
  EXPECT_FALSE(check_protocol_header(repeated));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::server
