// The emulated file security that test builds link: what the other tests of the system rely on.
#include "core/platform/file_security.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "core/atomic_replace.hpp"
#include "core/paths/private_service.hpp"
#include "core/platform/files.hpp"
#include "support/file_security_emulation.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core::platform {
namespace {

using test_support::security_sddl;

std::string sddl_of(const std::filesystem::path& path) {
  auto text = security_sddl(path);
  return text ? *text : fmt::format("<{:#}>", text.error());
}

std::string owner_of(const std::filesystem::path& path) {
  const std::string sddl = sddl_of(path);
  return sddl.substr(0, sddl.find("D:"));
}

// Runs the probe program beside this test and gives its exit code.
DWORD run_probe(const std::wstring& arguments) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const auto probe = std::filesystem::path(self).parent_path() / L"orvi-file-security-probe.exe";
  std::wstring command = L"\"" + probe.native() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(probe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return 0xFFFFFFFF;
  }
  unique_handle process_handle(process.hProcess);
  unique_handle thread_handle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0xFFFFFFFF;
  GetExitCodeProcess(process.hProcess, &code);
  return code;
}

class emulated_file_security : public ::testing::Test {
 protected:
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory sandbox_;
};

TEST_F(emulated_file_security, every_process_of_a_test_shares_the_store) {
  // The child reads the default set here and the foreign owner seeded here; what it applies is
  // seen here.
  ASSERT_TRUE(test_support::set_default_security(sandbox_.path(), "O:BAD:(A;ID;FA;;;BA)"));
  const auto handed_over = sandbox_ / "owner.json";
  const auto foreign = sandbox_ / "foreign.json";
  ASSERT_TRUE(test_support::write_text_file(handed_over, "{}"));
  ASSERT_TRUE(test_support::write_text_file(foreign, "{}"));
  ASSERT_TRUE(test_support::seed_security(foreign, "O:S-1-5-21-7-8-9-1001D:(A;;FA;;;WD)"));

  EXPECT_EQ(run_probe(L"secure-file \"" + handed_over.native() + L"\""), 0u);
  EXPECT_EQ(sddl_of(handed_over), "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_EQ(run_probe(L"secure-file \"" + foreign.native() + L"\""), 1u);
  EXPECT_EQ(sddl_of(foreign), "O:S-1-5-21-7-8-9-1001D:(A;;FA;;;WD)");
}

TEST_F(emulated_file_security, descriptors_follow_the_object_not_the_name) {
  // A secured temporary moved over its target takes its descriptor along.
  const auto target = sandbox_ / "desired-state.json";
  ASSERT_TRUE(test_support::write_text_file(target, "old"));
  const auto temporary = sibling_temp_path(target, "tmp");
  {
    auto descriptor = security_descriptor_from_sddl(L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)");
    ASSERT_TRUE(descriptor);
    auto created = file_security::create_file(temporary.native(), GENERIC_WRITE, 0, CREATE_NEW,
                                              FILE_ATTRIBUTE_NORMAL, descriptor->get());
    ASSERT_TRUE(created) << created.error().chain();
  }
  const std::string wine_owner = owner_of(target);
  ASSERT_TRUE(atomic_replace(temporary, target));
  EXPECT_EQ(sddl_of(target), "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)");

  // A directory removed and made again at the same path is a new object: nothing recorded for
  // the old one applies to it, so it reports what Wine reports.
  const auto directory = sandbox_ / "users";
  ASSERT_TRUE(core::paths::ensure_private_service_directory(
      directory, PRIVATE_DIRECTORY_SDDL, {.migrate_owner = true, .reclaim_empty = true}));
  ASSERT_EQ(owner_of(directory), "O:SY");
  // Wine reports the last-write time as the creation time: a new entry in the directory and new
  // content in the file change it, and the object is still the same.
  const auto child = directory / "child";
  ASSERT_TRUE(CreateDirectoryW(child.c_str(), nullptr));
  EXPECT_EQ(owner_of(directory), "O:SY");
  ASSERT_TRUE(RemoveDirectoryW(child.c_str()));
  Sleep(20);
  ASSERT_TRUE(test_support::write_text_file(target, "new content"));
  EXPECT_EQ(sddl_of(target), "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  ASSERT_TRUE(RemoveDirectoryW(directory.c_str()));
  ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));
  EXPECT_EQ(owner_of(directory), wine_owner);
  EXPECT_NE(owner_of(directory), "O:SY");
}

TEST_F(emulated_file_security, the_nearest_location_default_applies_to_unseen_objects_only) {
  const auto root = sandbox_ / "root";
  const auto users = root / "users";
  ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(users.c_str(), nullptr));
  const auto outside = sandbox_ / "outside.txt";
  const auto in_root = root / "state.json";
  const auto in_users = users / "owner.json";
  const auto seeded = users / "seeded.json";
  for (const auto& f : {outside, in_root, in_users, seeded}) {
    ASSERT_TRUE(test_support::write_text_file(f, "x"));
  }
  const std::string wine_owner = owner_of(outside);
  ASSERT_TRUE(test_support::set_default_security(root, "O:BAD:(A;;FA;;;BA)"));
  // Given in the extended form and with a trailing separator: the same location.
  ASSERT_TRUE(test_support::set_default_security(L"\\\\?\\" + users.native() + L"\\",
                                                 "O:SYD:(A;;FA;;;SY)"));
  ASSERT_TRUE(test_support::seed_security(seeded, "O:S-1-5-21-1-2-3-4D:(A;;FA;;;WD)"));

  EXPECT_EQ(owner_of(outside), wine_owner);
  EXPECT_EQ(owner_of(root), "O:BA");
  EXPECT_EQ(owner_of(in_root), "O:BA");
  EXPECT_EQ(owner_of(users), "O:SY");
  EXPECT_EQ(owner_of(in_users), "O:SY");
  EXPECT_EQ(owner_of(seeded), "O:S-1-5-21-1-2-3-4");
  // A sibling whose name merely starts with the location's is outside it.
  const auto lookalike = sandbox_ / "root-other";
  ASSERT_TRUE(CreateDirectoryW(lookalike.c_str(), nullptr));
  EXPECT_EQ(owner_of(lookalike), wine_owner);
}

TEST_F(emulated_file_security, kind_control_bits_and_service_descriptors) {
  const auto directory = sandbox_ / "dir";
  ASSERT_TRUE(core::paths::ensure_private_service_directory(directory, PRIVATE_DIRECTORY_SDDL,
                                                            {.migrate_owner = true}));
  auto handle = open_existing(directory.native(), READ_CONTROL | FILE_READ_ATTRIBUTES, SHARE_ALL,
                              OPEN_DIRECTORY_AS_ITSELF);
  ASSERT_TRUE(handle);
  auto descriptor = file_security::read_security(handle->get(), DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(descriptor);
  auto control = descriptor_control(descriptor->get());
  ASSERT_TRUE(control);
  EXPECT_NE(*control & SE_DACL_PROTECTED, 0);
  // Only the parts asked for, as on Windows: code that reads an owner it did not ask for fails
  // here too.
  EXPECT_EQ(descriptor_owner(descriptor->get()), nullptr);
  auto owner_only = file_security::read_security(handle->get(), OWNER_SECURITY_INFORMATION);
  ASSERT_TRUE(owner_only);
  EXPECT_EQ(sid_text(descriptor_owner(owner_only->get())), "S-1-5-18");
  auto no_dacl = read_descriptor_dacl(owner_only->get());
  ASSERT_TRUE(no_dacl);
  EXPECT_FALSE(no_dacl->present);

  auto kind = file_security::query_file_kind(handle->get());
  ASSERT_TRUE(kind);
  EXPECT_TRUE(kind->is_directory());
  EXPECT_FALSE(kind->is_reparse_point());
  ASSERT_TRUE(test_support::seed_reparse_point(directory, IO_REPARSE_TAG_MOUNT_POINT));
  kind = file_security::query_file_kind(handle->get());
  ASSERT_TRUE(kind);
  EXPECT_TRUE(kind->is_directory());
  EXPECT_TRUE(kind->is_reparse_point());
  EXPECT_EQ(kind->reparse_tag, IO_REPARSE_TAG_MOUNT_POINT);

  ASSERT_TRUE(test_support::seed_service_security(L"orvi_service", "O:SYD:(A;;0xf01ff;;;SY)"));
  auto service = file_security::read_service_security(nullptr, L"Orvi_Service",
                                                      OWNER_SECURITY_INFORMATION);
  ASSERT_TRUE(service);
  EXPECT_EQ(sid_text(descriptor_owner(service->get())), "S-1-5-18");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::platform
