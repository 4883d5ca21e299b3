/*
 * Checks canonical_ordinary_file, which turns a path into the extended final path of an ordinary
 * file or refuses it with a message led by the caller's label. Each test works in its own
 * temporary directory under the emulated security store, seeding reparse tags to model links and
 * junctions.
 */
#include "core/runtime_generation/canonical_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "support/file_security_emulation.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {
namespace {

using test_support::TempDirectory;

using test_support::final_path_of;

// The streamed path is built only when the assertion fails, that is, when a path came back;
// otherwise the error must carry the service code and exactly the given text.
void expect_refused(const result<std::filesystem::path>& outcome, const std::string& message) {
  ASSERT_FALSE(outcome) << platform::path_text(*outcome);
  const ServiceError* service = outcome.error().find_service_error();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->code, ServiceErrorCode::InvalidRuntimeAsset);
  EXPECT_EQ(outcome.error().chain(), message);
}

class canonical_ordinary_file_test : public ::testing::Test {
 protected:
  test_support::ScopedFileSecurityStore store;
  TempDirectory dir;
};

TEST_F(canonical_ordinary_file_test, gives_the_extended_final_path_of_a_plain_file) {
  ASSERT_TRUE(test_support::write_text_file(dir / L"geo.dat", "geo"));
  auto canonical = canonical_ordinary_file(dir / L"geo.dat", "runtime asset");
  ASSERT_TRUE(canonical) << canonical.error().chain();
  EXPECT_EQ(canonical->native(), final_path_of(dir / L"geo.dat"));
  EXPECT_EQ(canonical->native().rfind(L"\\\\?\\", 0), 0u);
  // Already canonical: the same path again.
  auto again = canonical_ordinary_file(*canonical, "runtime asset");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *canonical);

  // A reparse point that is no link (a placeholder, a deduplicated file) is a file like any other.
  ASSERT_TRUE(test_support::seed_reparse_point(dir / L"geo.dat", IO_REPARSE_TAG_DEDUP));
  // Only link-like tags are refused; a dedup tag on the same file keeps it acceptable.
  EXPECT_TRUE(canonical_ordinary_file(dir / L"geo.dat", "runtime asset"));
}

TEST_F(canonical_ordinary_file_test, refuses_with_the_label_in_each_message) {
  ASSERT_TRUE(test_support::write_text_file(dir / L"link.dat", "x"));
  ASSERT_TRUE(test_support::seed_reparse_point(dir / L"link.dat", IO_REPARSE_TAG_SYMLINK));
  ASSERT_TRUE(CreateDirectoryW((dir / L"junction").c_str(), nullptr));
  ASSERT_TRUE(test_support::seed_reparse_point(dir / L"junction", IO_REPARSE_TAG_MOUNT_POINT));
  ASSERT_TRUE(CreateDirectoryW((dir / L"sub").c_str(), nullptr));

  // Relative, drive-relative and root-relative paths are all refused as not absolute, each message
  // led by the label passed in.
  expect_refused(canonical_ordinary_file(L"geo.dat", "runtime asset"),
                 "runtime asset path must be absolute");
  expect_refused(canonical_ordinary_file(L"C:geo.dat", "core"), "core path must be absolute");
  expect_refused(canonical_ordinary_file(L"\\geo.dat", "core"), "core path must be absolute");
  expect_refused(canonical_ordinary_file(dir / L"link.dat", "runtime asset"),
                 "runtime asset must be an ordinary file");
  expect_refused(canonical_ordinary_file(dir / L"junction", "runtime asset"),
                 "runtime asset must be an ordinary file");
  expect_refused(canonical_ordinary_file(dir / L"sub", "core"), "core must be an ordinary file");
  // A NUL inside the wide string would cut the path short at any C API, so the check refuses it
  // with its own text before any open.
  std::wstring with_nul = (dir / L"geo.dat").native();
  with_nul += L'\0';
  with_nul += L"x";
  expect_refused(canonical_ordinary_file(with_nul, "runtime asset"),
                 "runtime asset is unavailable: path contains NUL");

  // A missing file: the system's text for error 2 (its wording differs under Wine).
  auto missing = canonical_ordinary_file(dir / L"missing.dat", "runtime asset");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().find_service_error(), nullptr);
  const std::string text = missing.error().chain();
  // Only the prefix and the error code are compared, since the text between differs by system.
  EXPECT_EQ(text.rfind("runtime asset is unavailable: ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("(os error 2)")) << text;
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::runtime_generation
