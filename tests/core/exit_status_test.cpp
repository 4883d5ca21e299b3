/*
 * Checks exit_status_text: codes up to 0x7FFFFFFF print in decimal, while codes with the top bit
 * set, such as 0xC0000005, print in lowercase 0x hexadecimal.
 */
#include "core/exit_status.hpp"

#include <gtest/gtest.h>

namespace tolm_quarn_service_ipc::core {
namespace {

TEST(exit_status_text, shows_ntstatus_codes_in_hexadecimal) {
  EXPECT_EQ(exit_status_text(0), "exit code: 0");
  EXPECT_EQ(exit_status_text(3), "exit code: 3");
  EXPECT_EQ(exit_status_text(0x7FFFFFFF), "exit code: 2147483647");
  EXPECT_EQ(exit_status_text(0xC0000005), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(0x80000000), "exit code: 0x80000000");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
