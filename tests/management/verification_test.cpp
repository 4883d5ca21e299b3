/*
 * Checks installation verification: which statuses satisfy a list of requested cores and an
 * optional service digest, and how a failed status is reported. In the table test, each case
 * changes its own fresh copy of the ready status, the requirements or the expected digest, then
 * checks the verdict of installation_satisfies. The failure line is compared byte for byte with a
 * fixed JSON line, both as returned and as written to a captured stderr, and the error message's
 * per-core suffixes are checked. A stream opened for reading only shows that a write failure comes
 * back as the result.
 */
#include "management/verification.hpp"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/stream_capture.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::management {
namespace {

using core::CoreDigestMismatch;
using core::CoreInspection;
using core::CoreMissing;
using core::CoreReady;
using core::CoreRejected;
using core::InstallationStatus;

// Lowercase hex; the uppercase case below shows the service digest is compared exactly, not
// case-insensitively.
const std::string DIGEST(64, 'c');

// A status that meets `wanted` and DIGEST: a.exe ready, the service's own protocol info, not busy;
// each case alters one thing.
InstallationStatus ready_status() {
  return InstallationStatus{DIGEST, core::service_protocol_info(), {{"a.exe", CoreReady{}}}, false};
}

TEST(installation_satisfies, decides_on_build_protocol_cores_and_service_digest) {
  const std::vector<core::CoreRequirement> wanted{{"a.exe", std::string(64, '1')}};
  const std::optional<std::string> digest = DIGEST;
  struct Case {
    const char* what;
    void (*change)(InstallationStatus&, std::vector<core::CoreRequirement>&,
                   std::optional<std::string>&);
    bool satisfied;
  };
  // The table fixes the rules: the build version must equal the expected string and the epoch must
  // match. A lower revision (4) fails and a higher one (6) passes, while a min_client_revision
  // raised to 6 fails. An empty requirement list never satisfies, and names match
  // case-sensitively. A name listed twice counts if one entry is ready. Without an expected
  // digest, an empty service digest passes, and a busy core does not matter.
  const Case cases[] = {
      {"as asked", [](auto&, auto&, auto&) {}, true},
      {"build differs in a byte", [](auto& s, auto&, auto&) { s.protocol.build_version = "2.7.5"; }, false},
      {"longer build", [](auto& s, auto&, auto&) { s.protocol.build_version = "2.7.40"; }, false},
      {"epoch 3", [](auto& s, auto&, auto&) { s.protocol.protocol.epoch = 3; }, false},
      {"revision 4", [](auto& s, auto&, auto&) { s.protocol.protocol.revision = 4; }, false},
      {"revision 6", [](auto& s, auto&, auto&) { s.protocol.protocol.revision = 6; }, true},
      {"min client revision 6", [](auto& s, auto&, auto&) { s.protocol.min_client_revision = 6; }, false},
      {"no requirement", [](auto&, auto& r, auto&) { r.clear(); }, false},
      {"no cores", [](auto& s, auto&, auto&) { s.cores.clear(); }, false},
      {"requested core missing from cores",
       [](auto& s, auto&, auto&) { s.cores = {{"b.exe", CoreReady{}}}; }, false},
      {"name differs in case", [](auto& s, auto&, auto&) { s.cores = {{"A.exe", CoreReady{}}}; }, false},
      {"listed missing and ready",
       [](auto& s, auto&, auto&) { s.cores = {{"a.exe", CoreMissing{}}, {"a.exe", CoreReady{}}}; }, true},
      {"rejected", [](auto& s, auto&, auto&) { s.cores = {{"a.exe", CoreRejected{"no"}}}; }, false},
      {"digest mismatch", [](auto& s, auto&, auto&) { s.cores = {{"a.exe", CoreDigestMismatch{}}}; }, false},
      {"a second requirement not ready",
       [](auto& s, auto& r, auto&) {
         r.push_back({"b.exe", std::nullopt});
         s.cores.push_back({"b.exe", CoreMissing{}});
       }, false},
      {"uppercase service digest",
       [](auto& s, auto&, auto&) { s.service_sha256 = std::string(64, 'C'); }, false},
      {"other service digest", [](auto& s, auto&, auto&) { s.service_sha256 = "ab"; }, false},
      {"cores only: empty digest",
       [](auto& s, auto&, auto& d) { d.reset(); s.service_sha256 = ""; }, true},
      {"core busy", [](auto& s, auto&, auto&) { s.core_busy = true; }, true},
  };
  // Fresh copies per case, so one case's change never reaches the next.
  for (const auto& c : cases) {
    auto status = ready_status();
    auto requirements = wanted;
    auto expected = digest;
    c.change(status, requirements, expected);
    EXPECT_EQ(installation_satisfies(requirements, expected, status), c.satisfied) << c.what;
  }
}

TEST(installation_failure, line_is_written_whole_with_the_installers_key_order) {
  InstallationStatus status = ready_status();
  status.service_sha256 = "ab";
  status.protocol.protocol.revision = 6;
  status.cores = {{"a.exe", CoreReady{}},
                  {"b.exe", CoreRejected{"says \"no\"\nthen\\ends"}},
                  {"c.exe", CoreMissing{}},
                  {"d.exe", CoreDigestMismatch{}}};
  status.core_busy = true;
  // Keys appear in the installer's fixed order; the reason's quote, newline and backslash are
  // JSON-escaped, and the line ends in one newline.
  const std::string expected =
      "TOLM_QUARN_INSTALLATION_FAILURE_V1="
      R"({"status":{"service_sha256":"ab","protocol":{"build_version":"2.7.4","protocol":)"
      R"({"epoch":2,"revision":6},"min_client_revision":5},"cores":[{"name":"a.exe",)"
      R"("availability":{"state":"ready"}},{"name":"b.exe","availability":{"state":"rejected",)"
      R"("reason":"says \"no\"\nthen\\ends"}},{"name":"c.exe","availability":{"state":"missing"}},)"
      R"({"name":"d.exe","availability":{"state":"digest_mismatch"}}],"core_busy":true}})"
      "\n";
  EXPECT_EQ(installation_failure_line(status), expected);

  // The capture redirects stderr, so what report_installation_failure writes can be compared with
  // the returned line.
  test_support::StderrCapture captured;
  ASSERT_TRUE(report_installation_failure(status, stderr));
  EXPECT_EQ(captured.text(), expected);

  // The error text: the reason as it is, the suffixes in the order of cores.
  EXPECT_EQ(InstallationVerificationError(status).message(),
            "installation finished without satisfying the requested service and cores"
            "; b.exe: rejected: says \"no\"\nthen\\ends; c.exe: missing; d.exe: digest mismatch");
  // Only a wrong service digest: the first sentence alone.
  EXPECT_EQ(InstallationVerificationError(ready_status()).message(),
            "installation finished without satisfying the requested service and cores");
}

TEST(installation_failure, a_write_error_is_the_result) {
  // A stream opened for reading only refuses the write.
  test_support::TempDirectory directory;
  const auto path = directory.path() / L"stream.txt";
  // The file is created empty first so that the read-only open below succeeds.
  std::FILE* created = _wfopen(path.c_str(), L"wb");
  ASSERT_NE(created, nullptr);
  std::fclose(created);
  std::FILE* reader = _wfopen(path.c_str(), L"rb");
  ASSERT_NE(reader, nullptr);
  const auto written = report_installation_failure(ready_status(), reader);
  std::fclose(reader);
  ASSERT_FALSE(written);
  // The write error alone, not wrapped in a text of its own.
  EXPECT_EQ(written.error().chain(), written.error().message());
  EXPECT_TRUE(written.error().os_code().has_value());
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::management
