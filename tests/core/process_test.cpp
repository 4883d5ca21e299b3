#include "core/process.hpp"

#include <gtest/gtest.h>

namespace tolm_quarn_service_ipc::core {
namespace {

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
  other.executable = "\\\\?\\c:\\a \"b\"\\quarn-pelk.exe";  // no case folding
  EXPECT_NE(other, identity);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
