/*
 * Checks the parts of core process handling that need no running process. These are the argument
 * list built for the core, the debug text and equality of ProcessIdentity, and reading that record
 * from JSON. The record is read both through json::read_document and through
 * deserialize_process_identity on a Reader.
 */
#include "core/process.hpp"

#include <gtest/gtest.h>

namespace tolm_quarn_service_ipc::core {
namespace {

// core_path is left out of the list. config_dir contains a space and stays one element, with no
// quoting added.
TEST(core_arguments, six_arguments_in_order_without_the_core_path) {
  const CoreConfig config{
      .core_path = "C:\\ProgramData\\orvi-service\\cores\\quarn-pelk.exe",
      .core_ipc_path = "\\\\.\\pipe\\quarn-pelk-production-501",
      .config_path = "C:\\Users\\u\\runtime\\config.yaml",
      .config_dir = "C:\\Users\\u\\runtime dir",
  };
  EXPECT_EQ(core_arguments(config),
            (std::vector<std::string>{"-d", "C:\\Users\\u\\runtime dir", "-f",
                                      "C:\\Users\\u\\runtime\\config.yaml", "-ext-ctl-pipe",
                                      "\\\\.\\pipe\\quarn-pelk-production-501"}));
}

TEST(process_identity_record, debug_form_and_equality) {
  // In the debug form each backslash is doubled and each quote gets a backslash before it.
  const ProcessIdentity identity{.executable = "\\\\?\\C:\\a \"b\"\\quarn-pelk.exe",
                                 .started_at = 133'000'000'000'000'001};
  EXPECT_EQ(debug_process_identity(identity),
            "ProcessIdentity { executable: \"\\\\\\\\?\\\\C:\\\\a \\\"b\\\"\\\\quarn-pelk.exe\", "
            "started_at: 133000000000000001 }");

  ProcessIdentity other = identity;
  EXPECT_EQ(other, identity);
  other.started_at += 1;
  EXPECT_NE(other, identity);
  other = identity;
  // Executables compare byte for byte, so the same path with a lower-case drive letter is a
  // different identity.
  other.executable = "\\\\?\\c:\\a \"b\"\\quarn-pelk.exe";  // no case folding
  EXPECT_NE(other, identity);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core

namespace tolm_quarn_service_ipc::core {
namespace {

struct identity_read_case {
  const char* document;
  const char* expected;  // "ok" or the reading error's text
};

TEST(process_identity_json, reads_both_forms_and_names_its_record) {
  // The object form accepts any field order and ignores unknown fields, and the array form is
  // [executable, started_at]. Each error names the position where reading stopped.
  const identity_read_case cases[] = {
      {R"({"started_at":133,"executable":"\\\\?\\C:\\x.exe","extra":[1]})", "ok"},
      {R"(["\\\\?\\C:\\x.exe",133])", "ok"},
      {R"({"executable":"\\\\?\\C:\\x.exe"})", "missing field `started_at` at line 1 column 33"},
      {R"(["\\\\?\\C:\\x.exe"])",
       "invalid length 1, expected struct ProcessIdentity with 2 elements at line 1 column 20"},
      {R"(null)", "invalid type: null, expected struct ProcessIdentity at line 1 column 1"},
      {R"({"executable":"a","started_at":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 32"},
  };
  for (const auto& c : cases) {
    auto read = json::read_document<ProcessIdentity>(c.document, json::record<ProcessIdentity>);
    if (std::string_view(c.expected) == "ok") {
      ASSERT_TRUE(read) << c.document << ": " << read.error().message();
      EXPECT_EQ(*read, (ProcessIdentity{R"(\\?\C:\x.exe)", 133}));
    } else {
      ASSERT_FALSE(read) << c.document;
      EXPECT_EQ(read.error().message(), c.expected) << c.document;
    }
  }
  // The array form again, read straight from a Reader without a document wrapper.
  json::Reader reader(R"(["p",1])");
  auto direct = deserialize_process_identity(reader);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->started_at, 1u);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
