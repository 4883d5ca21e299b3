/*
 * Tests the helpers that put binaries in place. They cover the bookkeeping names (.next for a
 * staged copy and .old for a copy moved aside), stage_binary writing the .next beside the target,
 * and publish_binary swapping it in, moving a running target to .old. Also covered are the refusal
 * of directories and symlinks at the target, remove_leftovers, locating the bundled service
 * binary, and install_core. install_core checks the core name and an optional attested digest,
 * copies the source's write time onto the installed core, and reports a copy that is already
 * current. The Publishing fixture writes the source file, and CoreInstall adds a cores directory
 * and a fixed source timestamp.
 */
#include "management/publishing.hpp"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/debug_format.hpp"
#include "core/platform/wide.hpp"
#include "support/file_security_emulation.hpp"
#include "support/processes.hpp"
#include "support/stream_capture.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::management {
namespace {

namespace fs = std::filesystem;
using core::platform::narrow;
using test_support::read_text_file;
using test_support::write_text_file;
using ::testing::HasSubstr;

// Error messages quote paths with debug_quote, so expected texts are built in the same form.
std::string quoted(const fs::path& path) { return debug_quote(narrow(path.native())); }

// The names are sorted and . and .. are skipped, so comparisons do not depend on enumeration
// order; a missing directory yields an empty list.
std::vector<std::string> files_in(const fs::path& directory) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry;
  HANDLE find = ::FindFirstFileW((directory / L"*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(name));
  } while (::FindNextFileW(find, &entry));
  ::FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

// When the call fails, data stays zeroed, so a missing file reads as a zero time.
FILETIME written_at(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
  return data.ftLastWriteTime;
}

bool same_time(FILETIME a, FILETIME b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// The file is opened with attribute-write access only; the null creation and access times leave
// those two times unchanged.
void set_last_write_time(const fs::path& path, FILETIME time) {
  HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ::SetFileTime(file, nullptr, nullptr, &time);
  ::CloseHandle(file);
}

TEST(publishing_names, bookkeeping_extensions_and_sibling_paths) {
  struct Case {
    const wchar_t* name;
    bool bookkeeping;
  };
  // The suffix match ignores case and needs a non-empty stem. .old alone is not bookkeeping, and
  // neither is .old followed by another extension, nor .nexts.
  for (const auto& c : {Case{L"x.OLD", true}, Case{L"x.Next", true}, Case{L"a.b.old", true},
                        Case{L".old", false}, Case{L"x.old.exe", false}, Case{L"x", false},
                        Case{L"quarn-pelk.exe", false}, Case{L"x.nexts", false}}) {
    EXPECT_EQ(has_bookkeeping_extension(c.name), c.bookkeeping) << narrow(c.name);
  }
  // The staged path appends .next to the whole name, while the old path replaces the extension
  // with .old.
  EXPECT_EQ(staged_path_of(L"C:\\bin\\orvi-service.exe"), fs::path(L"C:\\bin\\orvi-service.exe.next"));
  EXPECT_EQ(old_path_of(L"C:\\bin\\orvi-service.exe"), fs::path(L"C:\\bin\\orvi-service.old"));
  EXPECT_EQ(staged_path_of(L"C:\\cores\\quarn-pelk.exe"), fs::path(L"C:\\cores\\quarn-pelk.exe.next"));
  // A name without an extension gets .exe before .next, so core becomes core.exe.next, while its
  // old path is core.old.
  EXPECT_EQ(staged_path_of(L"C:\\cores\\core"), fs::path(L"C:\\cores\\core.exe.next"));
  EXPECT_EQ(old_path_of(L"C:\\cores\\core"), fs::path(L"C:\\cores\\core.old"));
}

class Publishing : public ::testing::Test {
 protected:
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory directory_;
  fs::path source_ = directory_ / L"source.exe";
  // bin_ does not exist at first, so the first publish has to create tree\bin.
  fs::path bin_ = directory_ / L"tree" / L"bin";
  fs::path target_ = bin_ / L"orvi-service.exe";

  void SetUp() override { ASSERT_TRUE(write_text_file(source_, "new binary")); }

  // The staged copy's location and content are checked before it is published over target_.
  result<void> stage_and_publish() {
    ORVI_TRY(const fs::path staged, stage_binary(source_, target_));
    EXPECT_EQ(staged, bin_ / L"orvi-service.exe.next");
    EXPECT_EQ(read_text_file(staged), "new binary");
    return publish_binary(staged, target_);
  }
};

// The digest is raw bytes, hex-encoded here by lower_hex. A failed open names the quoted path and
// keeps the OS error code.
TEST_F(Publishing, file_digest_is_the_raw_sha256_and_names_a_file_it_cannot_open) {
  ASSERT_TRUE(write_text_file(directory_ / L"abc", "abc"));
  const auto digest = file_digest(directory_ / L"abc");
  ASSERT_TRUE(digest) << digest.error().chain();
  EXPECT_EQ(lower_hex(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const auto missing = file_digest(directory_ / L"missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), fmt::format("failed to open {}", quoted(directory_ / L"missing")));
  EXPECT_EQ(missing.error().os_code(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Publishing, a_missing_target_is_created_with_its_missing_directories) {
  const auto published = stage_and_publish();
  ASSERT_TRUE(published) << published.error().chain();
  EXPECT_EQ(read_text_file(target_), "new binary");
  EXPECT_EQ(files_in(bin_), std::vector<std::string>{"orvi-service.exe"});
}

TEST_F(Publishing, an_ordinary_target_and_a_stale_staged_copy_are_replaced) {
  ASSERT_TRUE(stage_and_publish());
  ASSERT_TRUE(write_text_file(source_, "newer binary"));
  // A stale .next from an aborted run and an earlier .old are both present before the new stage;
  // afterwards only the target remains.
  ASSERT_TRUE(write_text_file(bin_ / L"orvi-service.exe.next", "aborted run"));
  ASSERT_TRUE(write_text_file(bin_ / L"orvi-service.old", "earlier fallback"));
  const auto staged = stage_binary(source_, target_);
  ASSERT_TRUE(staged) << staged.error().chain();
  EXPECT_EQ(read_text_file(*staged), "newer binary");
  ASSERT_TRUE(publish_binary(*staged, target_));
  EXPECT_EQ(read_text_file(target_), "newer binary");
  EXPECT_EQ(files_in(bin_), std::vector<std::string>{"orvi-service.exe"});
}

// While the helper runs, Windows keeps its executable open and it cannot be overwritten, so
// publishing moves it to .old. The next publish, made after the process has ended, removes that
// .old.
TEST_F(Publishing, a_running_target_is_moved_aside_and_its_old_copy_goes_with_the_next_publish) {
  ASSERT_TRUE(fs::create_directories(bin_));
  fs::copy_file(test_support::test_program_directory() / L"process_test_helper.exe", target_);
  {
    test_support::Spawned running(target_, L"sleep");
    ASSERT_FALSE(running.exited());
    const auto published = stage_and_publish();
    ASSERT_TRUE(published) << published.error().chain();
    EXPECT_EQ(read_text_file(target_), "new binary");
    EXPECT_EQ(files_in(bin_), (std::vector<std::string>{"orvi-service.exe", "orvi-service.old"}))
        << "the running file stays aside while it runs";
  }
  ASSERT_TRUE(stage_and_publish());
  EXPECT_EQ(files_in(bin_), std::vector<std::string>{"orvi-service.exe"});
}

// Publishing a .next that no longer exists fails with file-not-found. The previous target is put
// back and no .old is left.
TEST_F(Publishing, a_failed_publish_puts_the_old_target_back) {
  ASSERT_TRUE(stage_and_publish());
  const fs::path gone = bin_ / L"orvi-service.exe.next";
  const auto published = publish_binary(gone, target_);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(),
            fmt::format("failed to publish {} at {}", quoted(gone), quoted(target_)));
  EXPECT_EQ(published.error().os_code(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(read_text_file(target_), "new binary");
  EXPECT_EQ(files_in(bin_), std::vector<std::string>{"orvi-service.exe"});
}

// A directory or symlink at the target is refused by both publish_binary and
// remove_file_if_present, with the same message, and its content is untouched. Other reparse tags
// count as ordinary files, and removing a file that is absent succeeds.
TEST_F(Publishing, a_directory_or_a_link_at_the_target_is_refused_and_left_alone) {
  ASSERT_TRUE(fs::create_directories(target_));
  ASSERT_TRUE(write_text_file(target_ / L"inside", "kept"));
  const auto staged = stage_binary(source_, target_);
  ASSERT_TRUE(staged) << staged.error().chain();
  const auto published = publish_binary(*staged, target_);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().chain(),
            fmt::format("refusing to replace non-file service entry {}", quoted(target_)));
  EXPECT_EQ(read_text_file(target_ / L"inside"), "kept");
  const auto removed = remove_file_if_present(target_);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().chain(), published.error().chain());

  const fs::path link = bin_ / L"link.exe";
  ASSERT_TRUE(write_text_file(link, "link target"));
  ASSERT_TRUE(test_support::seed_reparse_point(link, IO_REPARSE_TAG_SYMLINK));
  EXPECT_FALSE(publish_binary(*staged, link));
  EXPECT_FALSE(remove_file_if_present(link));
  EXPECT_EQ(read_text_file(link), "link target");
  // Other reparse points are files.
  const fs::path placeholder = bin_ / L"placeholder.exe";
  ASSERT_TRUE(write_text_file(placeholder, "cloud file"));
  ASSERT_TRUE(test_support::seed_reparse_point(placeholder, 0x80000013u /* deduplicated file */));
  EXPECT_EQ(inspect_entry(placeholder).value(), EntryKind::OrdinaryFile);
  EXPECT_TRUE(remove_file_if_present(placeholder));
  EXPECT_TRUE(remove_file_if_present(placeholder)) << "a missing file is no error";
}

// Only ordinary files with a bookkeeping suffix are deleted, whatever their case. The directory,
// the mount-point link, .old with no stem and keep.exe stay, and nothing is printed.
TEST_F(Publishing, leftovers_are_removed_but_directories_links_and_other_names_stay) {
  const fs::path cores = directory_ / L"cores";
  ASSERT_TRUE(fs::create_directories(cores / L"dir.old"));
  for (const auto* name : {L"a.old", L"b.exe.next", L"c.NEXT", L".old", L"keep.exe", L"link.old"}) {
    ASSERT_TRUE(write_text_file(cores / name, "x"));
  }
  ASSERT_TRUE(test_support::seed_reparse_point(cores / L"link.old", IO_REPARSE_TAG_MOUNT_POINT));
  test_support::StderrCapture stderr_text;
  remove_leftovers(cores);
  EXPECT_EQ(stderr_text.text(), "");
  EXPECT_EQ(files_in(cores), (std::vector<std::string>{".old", "dir.old", "keep.exe", "link.old"}));
}

// Missing, then a directory, then a file: only the last is accepted. A failed inspection keeps the
// file-not-found code, while a directory gets a plain refusal.
TEST_F(Publishing, the_bundled_service_binary_must_be_an_ordinary_file_beside_the_installer) {
  const fs::path installer = directory_ / L"orvi-service-install.exe";
  const fs::path binary = directory_ / L"orvi-service.exe";
  const auto missing = locate_bundled_service_binary_beside(installer);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            fmt::format("failed to inspect bundled service binary {}", quoted(binary)));
  EXPECT_EQ(missing.error().os_code(), ERROR_FILE_NOT_FOUND);

  ASSERT_TRUE(::CreateDirectoryW(binary.c_str(), nullptr));
  const auto folder = locate_bundled_service_binary_beside(installer);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().chain(),
            fmt::format("bundled service binary is not an ordinary file: {}", quoted(binary)));
  ASSERT_TRUE(::RemoveDirectoryW(binary.c_str()));

  ASSERT_TRUE(write_text_file(binary, "service"));
  EXPECT_EQ(locate_bundled_service_binary_beside(installer).value(), binary);
}

class CoreInstall : public Publishing {
 protected:
  fs::path cores_ = directory_ / L"cores";
  // The source gets a fixed write time, so a copied timestamp can be recognised on the installed
  // core.
  void SetUp() override {
    Publishing::SetUp();
    ASSERT_TRUE(fs::create_directories(cores_));
    set_last_write_time(source_, FILETIME{0x12345600u, 0x01D00000u});
  }
};

TEST_F(CoreInstall, installs_a_stamped_copy_and_then_finds_it_current) {
  const auto installed = install_core(source_, cores_, L"quarn-pelk.exe", std::nullopt);
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(*installed, cores_ / L"quarn-pelk.exe");
  EXPECT_EQ(read_text_file(*installed), "new binary");
  EXPECT_TRUE(same_time(written_at(*installed), written_at(source_)));
  EXPECT_EQ(files_in(cores_), std::vector<std::string>{"quarn-pelk.exe"});

  // Current: the line, the source's time again, nothing staged.
  set_last_write_time(*installed, FILETIME{1, 0x01C00000u});
  set_last_write_time(source_, FILETIME{0x22222200u, 0x01D10000u});
  test_support::StdoutCapture stdout_text;
  // The attested digest equals the installed content, so install_core prints the current line and
  // only restamps; nothing is staged.
  const auto again = install_core(source_, cores_, L"quarn-pelk.exe", sha256("new binary"));
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(stdout_text.text(),
            fmt::format("Core {} is already current\n", narrow((cores_ / L"quarn-pelk.exe").native())));
  EXPECT_TRUE(same_time(written_at(*again), written_at(source_)));
  EXPECT_EQ(files_in(cores_), std::vector<std::string>{"quarn-pelk.exe"});
}

TEST_F(CoreInstall, an_attested_digest_that_differs_fails_before_anything_is_copied) {
  // The attested digest is compared with the source before anything is staged, so the cores
  // directory stays empty.
  const auto installed = install_core(source_, cores_, L"quarn-pelk.exe", sha256("other bytes"));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().chain(),
            fmt::format("core {} does not match the attested sha256; refusing to publish it. The "
                        "file may have been replaced since the digest was computed.",
                        quoted(source_)));
  EXPECT_EQ(files_in(cores_), std::vector<std::string>{});
}

TEST_F(CoreInstall, names_with_a_bookkeeping_extension_are_refused) {
  // Bookkeeping suffixes are refused whatever their case, while .old alone is an allowed core name
  // and gets installed.
  for (const auto* name : {L"x.OLD", L"x.Next"}) {
    const auto installed = install_core(source_, cores_, name, std::nullopt);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().chain(),
              fmt::format("core name {} collides with an installer bookkeeping suffix and could "
                          "never be run",
                          quoted(name)));
  }
  EXPECT_EQ(files_in(cores_), std::vector<std::string>{});
  EXPECT_TRUE(install_core(source_, cores_, L".old", std::nullopt));
  EXPECT_EQ(files_in(cores_), std::vector<std::string>{".old"});
}

// Joined to `cores`, a name with a drive would name the current directory of that drive (M: is a
// directory of the build tree in the test prefix), and one with a colon a stream of another file.
TEST_F(CoreInstall, names_that_leave_the_cores_directory_are_refused_before_anything_is_touched) {
  for (const auto* name : {L"M:orvi-refused-core.exe", L"m:orvi-refused-core.exe",
                           L"quarn-pelk.exe:stream", L"quarn:pelk.exe"}) {
    // The source does not exist, so an error about the name shows that the name was checked first.
    const auto installed = install_core(directory_ / L"missing.exe", cores_, name, std::nullopt);
    ASSERT_FALSE(installed) << narrow(name);
    // Refused for its name, not for the missing source: nothing was looked at.
    EXPECT_EQ(installed.error().chain(), "unsupported core name " + narrow(name));
  }
  EXPECT_EQ(files_in(cores_), std::vector<std::string>{});
  // Neither the absolute nor the drive-relative form on M: was created.
  EXPECT_EQ(::GetFileAttributesW(L"M:\\orvi-refused-core.exe"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(::GetFileAttributesW(L"M:orvi-refused-core.exe"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(CoreInstall, a_source_that_is_no_ordinary_file_is_refused) {
  // A missing source wraps the OS error under an inspect message, while a directory gets a plain
  // not-an-ordinary-file refusal.
  const auto missing = inspect_core_candidate(directory_ / L"missing.exe", L"quarn-pelk.exe", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            fmt::format("failed to inspect core {}", quoted(directory_ / L"missing.exe")));
  const auto folder = inspect_core_candidate(cores_, L"quarn-pelk.exe", std::nullopt);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().chain(),
            fmt::format("core candidate is not an ordinary file: {}", quoted(cores_)));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::management
