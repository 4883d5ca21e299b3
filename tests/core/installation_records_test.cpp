/*
 * Checks how the installation records map to JSON. A core requirement can be read from an object
 * or from a two-element array. An installation status writes each core's availability as an object
 * tagged by `state`. The round_trip helper parses with a given kind and then writes the value back
 * compactly, so one expected string captures either the parsed result or the error message with
 * its position.
 */
#include "core/installation_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tolm_quarn_service_ipc::core {
namespace {

// Gives "ok " plus the compact rewrite of the parsed value, or "error " plus the read error's
// message. Because the value is rewritten, the expected strings show how absent, null and skipped
// fields end up.
template <class T, class K>
std::string round_trip(std::string_view input, const K& kind) {
  auto value = json::read_document<T>(input, kind);
  if (!value) return "error " + value.error().message();
  return "ok " + json::write_document(*value, kind, json::Style::compact);
}

TEST(core_requirement, reads_the_object_and_array_forms_with_an_optional_digest) {
  struct requirement_case {
    std::string input;
    std::string expected;
  };
  // The cases show the read rules. Field order is free. Unknown fields such as `size` are skipped
  // even when nested. A null or absent `sha256` writes back as null, and a digest keeps its letter
  // case. The array form must have exactly two elements, and a missing `name` or a non-string name
  // is reported at the closing brace or at the offending value.
  const requirement_case cases[] = {
      {R"({"name":"quarn-pelk.exe","sha256":"AB"})", R"(ok {"name":"quarn-pelk.exe","sha256":"AB"})"},
      {R"({"sha256":null,"name":"quarn-pelk.exe"})", R"(ok {"name":"quarn-pelk.exe","sha256":null})"},
      {R"({"name":"quarn-pelk.exe","size":[1,{"x":2}]})", R"(ok {"name":"quarn-pelk.exe","sha256":null})"},
      {R"(["quarn-pelk.exe","ab"])", R"(ok {"name":"quarn-pelk.exe","sha256":"ab"})"},
      {R"({"sha256":"ab"})", "error missing field `name` at line 1 column 15"},
      {R"(["quarn-pelk.exe"])",
       "error invalid length 1, expected struct CoreRequirement with 2 elements at line 1 column 18"},
      {R"({"name":7})", "error invalid type: integer `7`, expected a string at line 1 column 9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_trip<CoreRequirement>(c.input, json::record<CoreRequirement>), c.expected)
        << c.input;
  }
  // The body of POST /installation: a list of them.
  auto list = json::read_document<std::vector<CoreRequirement>>(
      R"([{"name":"a"},{"name":"b","sha256":"c"}])", json::list(json::record<CoreRequirement>));
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, (std::vector<CoreRequirement>{{"a", std::nullopt}, {"b", "c"}}));
}

TEST(installation_status, is_written_with_availability_tagged_by_state) {
  InstallationStatus status;
  status.service_sha256 = "";
  status.protocol = service_protocol_info();
  // Duplicate and case-differing names are written in the given order. Writing neither merges nor
  // checks them.
  status.cores = {{"quarn-pelk.exe", CoreReady{}},
                  {"quarn-pelk-alpha.exe", CoreMissing{}},
                  {"QUARN-PELK.EXE", CoreRejected{"unsupported core name"}},
                  {"quarn-pelk.exe", CoreDigestMismatch{}}};
  status.core_busy = true;
  const std::string written =
      json::write_document(status, json::record<InstallationStatus>, json::Style::compact);
  // Only a rejection carries a field besides `state`. The other three states write as a bare tag.
  EXPECT_EQ(written,
            R"({"service_sha256":"","protocol":{"build_version":"2.7.4","protocol":{"epoch":2,)"
            R"("revision":5},"min_client_revision":5},"cores":[)"
            R"({"name":"quarn-pelk.exe","availability":{"state":"ready"}},)"
            R"({"name":"quarn-pelk-alpha.exe","availability":{"state":"missing"}},)"
            R"({"name":"QUARN-PELK.EXE","availability":{"state":"rejected","reason":"unsupported core name"}},)"
            R"({"name":"quarn-pelk.exe","availability":{"state":"digest_mismatch"}}],"core_busy":true})");

  // The installer reads the same answer back.
  auto read = json::read_document<InstallationStatus>(written, json::record<InstallationStatus>);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, status);
  // A rejected state without its `reason` fails at column 20, the document's closing brace.
  EXPECT_EQ(round_trip<CoreAvailability>(R"({"state":"rejected"})",
                                         json::tagged<CoreAvailability>),
            "error missing field `reason` at line 1 column 20");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
