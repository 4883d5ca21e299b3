// Linked with the Win32 file security, as the shipped programs are. Wine keeps no file
// security, so the real owner of anything created here is the Wine user: the private
// directory and file operations must refuse it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/paths/private_service.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core::platform {
namespace {

std::string token_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "<no token>";
  unique_handle owned(token);
  alignas(TOKEN_USER) BYTE buffer[256];
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size)) return "<no user>";
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid).value_or("<invalid>");
}

TEST(file_security_win32, refuses_what_wine_really_owns) {
  test_support::TempDirectory sandbox;
  const auto directory = sandbox / "root";
  auto refused = paths::ensure_private_service_directory(
      directory, PRIVATE_DIRECTORY_SDDL, {.migrate_owner = true, .reclaim_empty = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            fmt::format("service path {} has an unexpected owner; only legacy Builtin "
                        "Administrators ownership can be migrated",
                        path_text(directory)));

  // The owner that was read is the real one: the process's user, not the descriptor's SYSTEM.
  auto handle = open_existing(directory.native(), READ_CONTROL, SHARE_ALL, OPEN_DIRECTORY_AS_ITSELF);
  ASSERT_TRUE(handle);
  auto descriptor = file_security::read_security(handle->get(), OWNER_SECURITY_INFORMATION);
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(sid_text(descriptor_owner(descriptor->get())), token_user_sid());
  EXPECT_NE(sid_text(descriptor_owner(descriptor->get())), "S-1-5-18");

  const auto file = directory / "active-owner.json";
  ASSERT_TRUE(test_support::write_text_file(file, "{}"));
  auto file_refused = paths::secure_private_service_file(file);
  ASSERT_FALSE(file_refused);
  EXPECT_EQ(file_refused.error().chain(),
            fmt::format("service path {} has an unexpected owner; only legacy Builtin "
                        "Administrators ownership can be migrated",
                        path_text(file)));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::platform
