/*
 * Tests the staging layer that writes a runtime generation. It covers temporary names beside a
 * target, replacing and removing files with timed retries on a coroutine loop, and whole-file
 * writes through a temporary. It also covers reading the manifest and writing it before the yaml,
 * and copying assets while checking that the source is still the inspected file. Operations are
 * coroutines driven to completion by run, except in the replace test, which shares one io_context
 * with a ticking timer. The asset_copies tests first inspect a source with read_source_identity,
 * then pass its file id or identity to the copy and change checks.
 */
#include "core/runtime_generation/staging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/atomic_replace.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/runtime_generation/assets.hpp"
#include "core/runtime_generation/destinations.hpp"
#include "core/runtime_generation/manifest.hpp"
#include "support/child_process.hpp"
#include "support/file_security_emulation.hpp"
#include "support/runtime_files_looper.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::narrow;
using test_support::read_text_file;
using test_support::write_text_file;

// The exact text that both the copy and the inspection give when the source path leads through a
// link.
constexpr const char* NON_CANONICAL = "runtime asset path contains a symlink or non-canonical component";

template <class T>
T run(asio::awaitable<T> operation) {
  // Drives one awaitable to completion and returns its value, so tests handle results as plain
  // values.
  return test_support::run_to_completion(std::move(operation));
}

// The names in `directory`, "." and ".." left out.
std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((directory / L"*").c_str(), &entry);
  // A missing or unreadable directory gives an empty list, which the tests read as nothing left
  // behind.
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(name));
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  // Sorted so tests can compare against a fixed list whatever order the directory returns.
  std::sort(names.begin(), names.end());
  return names;
}

// A handle on `path` that shares reading and writing but not deletion: Windows then refuses
// to delete the file or move another over it.
platform::unique_hfile hold_without_delete_sharing(const fs::path& path) {
  return platform::unique_hfile(CreateFileW(path.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
}

bool set_write_time(const fs::path& path, std::uint64_t file_time) {
  platform::unique_hfile file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, platform::SHARE_ALL,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return false;
  FILETIME t{static_cast<DWORD>(file_time), static_cast<DWORD>(file_time >> 32)};
  // Creation, access and write times are all set to file_time, so whichever one the code reads
  // sees that value.
  return SetFileTime(file.get(), &t, &t, &t) != 0;
}

// FILETIME counts 100-ns ticks; 116444736000000000 of them reach the Unix epoch.
constexpr std::uint64_t UNIX_EPOCH_FILE_TIME = 116444736000000000ULL;
// 15778368000000000 ticks is 1577836800 seconds after the epoch.
constexpr std::uint64_t FILE_TIME_2020 = UNIX_EPOCH_FILE_TIME + 15778368000000000ULL;
// 3155760000000000 ticks is 315576000 seconds, so this lies before the epoch and converts to no
// time.
constexpr std::uint64_t FILE_TIME_1960 = UNIX_EPOCH_FILE_TIME - 3155760000000000ULL;

// A missing OS code becomes 0, so a comparison with an expected code fails as a plain mismatch.
long os_code(const Error& error) { return static_cast<long>(error.os_code().value_or(0)); }

class staging : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sandbox's final path, so paths built from root are already in resolved form; an empty
    // result stops the test.
    root = test_support::final_path_of(sandbox.path());
    ASSERT_FALSE(root.empty());
  }
  test_support::ScopedFileSecurityStore store;
  test_support::TempDirectory sandbox;
  fs::path root;  // the sandbox, canonical
};

TEST_F(staging, temporaries_lie_beside_their_target_and_count_apart_from_sibling_names) {
  // Temporary names are the target's name behind a leading dot, then ".staging-", the process id
  // and a counter.
  static const std::regex shape(R"(^\.a\.yaml\.staging-(\d+)-(\d+)$)");
  const fs::path target = root / L"providers" / L"a.yaml";
  const fs::path first = staging_temp_path(target);
  (void)sibling_temp_path(target, "tmp");
  (void)sibling_temp_path(target, "tmp");
  const fs::path second = staging_temp_path(target);

  EXPECT_TRUE(first.parent_path() == root / L"providers");
  std::smatch a, b;
  const std::string first_name = narrow(first.filename().native());
  const std::string second_name = narrow(second.filename().native());
  ASSERT_TRUE(std::regex_match(first_name, a, shape)) << first_name;
  ASSERT_TRUE(std::regex_match(second_name, b, shape)) << second_name;
  EXPECT_EQ(std::stoul(a[1]), GetCurrentProcessId());
  // Two sibling_temp_path calls come between the two staging names, yet the counter rises by one,
  // so sibling names draw on a separate count.
  EXPECT_EQ(std::stoull(b[2]), std::stoull(a[2]) + 1);  // sibling names take nothing of it

  // No destination can take such a name, so no declared file ever collides with one.
  EXPECT_FALSE(validate_runtime_destination("providers/" + first_name));
  // A target with an empty file name puts its temporary in that directory under a name starting
  // ".staged.staging-".
  EXPECT_TRUE(staging_temp_path(root / L"x" / L"").parent_path() == root / L"x");
  EXPECT_EQ(narrow(staging_temp_path(root / L"x" / L"").filename().native()).rfind(".staged.staging-", 0), 0u);
  // Only names were computed; nothing was created.
  EXPECT_TRUE(entries(root).empty());
}

TEST_F(staging, replacing_a_held_target_retries_on_the_timer_and_then_gives_up_cleanly) {
  const fs::path target = root / L"config.yaml";
  const fs::path temporary = staging_temp_path(target);
  ASSERT_TRUE(write_text_file(target, "old"));
  ASSERT_TRUE(write_text_file(temporary, "new"));
  // The target is held without delete sharing for the whole run, so every replace attempt is
  // refused.
  auto held = hold_without_delete_sharing(target);
  ASSERT_TRUE(held);

  // The service runs its event loop on one thread: the waits between attempts must let other
  // work on that loop go on.
  asio::io_context ctx;
  // Counts 10 ms timer rounds that run while the replace waits between attempts.
  int ticks = 0;
  bool done = false;
  // Empty until the replace coroutine finishes, so an empty value after ctx.run means it never
  // completed.
  std::optional<result<void>> outcome;
  const auto started = std::chrono::steady_clock::now();
  // Both coroutines share one io_context run on this thread, so the ticker can only advance while
  // the replace is suspended in a wait.
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    outcome.emplace(co_await replace_file_with_retry(temporary, target));
    done = true;
  }, asio::detached);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // The ticker stops once the replace finishes, which lets ctx.run return.
    while (!done) {
      ++ticks;
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
  }, asio::detached);
  ctx.run();
  const auto elapsed = std::chrono::steady_clock::now() - started;

  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  // Replacing over a held file ends with ERROR_ACCESS_DENIED, and that error is classed as
  // transient.
  EXPECT_TRUE(is_transient_windows_error(outcome->error())) << outcome->error().chain();
  EXPECT_EQ(os_code(outcome->error()), ERROR_ACCESS_DENIED);
  // Six waits of 25 to 800 ms: 1575 ms, and not much more.
  EXPECT_GE(elapsed, 1575ms);
  EXPECT_LT(elapsed, 4s);
  // Over at least 1575 ms a 10 ms ticker runs far more than 50 times; fewer would mean the waits
  // blocked the thread.
  EXPECT_GT(ticks, 50);
  held.reset();
  EXPECT_EQ(read_text_file(target), "old");
  // Besides the untouched target, the temporary must be gone after giving up.
  EXPECT_EQ(entries(root), std::vector<std::string>{"config.yaml"});
}

TEST_F(staging, a_target_released_during_the_retries_is_replaced) {
  const fs::path target = root / L"config.yaml";
  const fs::path temporary = staging_temp_path(target);
  ASSERT_TRUE(write_text_file(target, "old"));
  ASSERT_TRUE(write_text_file(temporary, "new"));
  auto held = hold_without_delete_sharing(target);
  ASSERT_TRUE(held);
  // A separate thread releases the hold after 200 ms, well inside the 1575 ms of retry waits, so a
  // later attempt succeeds.
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    held.reset();
  });
  // run blocks this thread, so the release has to happen on another one.
  auto replaced = run(replace_file_with_retry(temporary, target));
  release.join();
  ASSERT_TRUE(replaced) << replaced.error().chain();
  EXPECT_EQ(read_text_file(target), "new");
  // The temporary was consumed by the move, leaving only the target.
  EXPECT_EQ(entries(root), std::vector<std::string>{"config.yaml"});
}

TEST_F(staging, removal_retries_only_transient_errors_and_takes_a_missing_file_as_done) {
  const fs::path held_file = root / L"held.dat";
  ASSERT_TRUE(write_text_file(held_file, "x"));
  auto held = hold_without_delete_sharing(held_file);
  ASSERT_TRUE(held);

  auto started = std::chrono::steady_clock::now();
  // The held file is refused with a sharing violation on every attempt, so removal spends the full
  // backoff before failing.
  auto refused = run(remove_file_with_retry(held_file));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused);
  EXPECT_EQ(os_code(refused.error()), ERROR_SHARING_VIOLATION);
  EXPECT_GE(elapsed, 1575ms);
  EXPECT_LT(elapsed, 4s);
  held.reset();
  // A failed removal leaves the file and its content in place.
  EXPECT_EQ(read_text_file(held_file), "x");

  struct quick_case {
    fs::path path;
    long error;  // 0: success
  };
  // A missing file, even in a missing directory, counts as removed. The released held.dat is
  // removed, and an invalid name fails at once with its own error.
  const quick_case cases[] = {
      {root / L"missing.dat", 0},
      {root / L"missing-dir" / L"missing.dat", 0},
      {root / L"held.dat", 0},
      {root / L"bad?name", ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    started = std::chrono::steady_clock::now();
    auto removed = run(remove_file_with_retry(c.path));
    elapsed = std::chrono::steady_clock::now() - started;
    if (c.error == 0) {
      EXPECT_TRUE(removed) << narrow(c.path.native()) << ": " << removed.error().chain();
    } else {
      ASSERT_FALSE(removed) << narrow(c.path.native());
      EXPECT_EQ(os_code(removed.error()), c.error);
    }
    // Below 25 ms, the shortest wait, so none of these cases waited before returning its result.
    EXPECT_LT(elapsed, 25ms) << narrow(c.path.native());
  }
  // held.dat was removed by the third case.
  EXPECT_TRUE(entries(root).empty());
}

TEST_F(staging, written_files_replace_their_target_whole) {
  const fs::path target = root / L"config.yaml";
  ASSERT_TRUE(write_text_file(target, "old"));
  // 3 << 20 = 3145728 bytes.
  const std::string big(3 << 20, 'y');
  ASSERT_TRUE(run(write_runtime_file(target, big)));
  EXPECT_EQ(read_text_file(target), big);
  // Empty content still replaces the target, leaving an empty file.
  ASSERT_TRUE(run(write_runtime_file(target, "")));
  EXPECT_EQ(read_text_file(target), "");
  EXPECT_EQ(entries(root), std::vector<std::string>{"config.yaml"});

  // With no parent directory the write fails with ERROR_PATH_NOT_FOUND, and root is left
  // unchanged.
  auto missing_dir = run(write_runtime_file(root / L"no-dir" / L"config.yaml", "x"));
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(os_code(missing_dir.error()), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(entries(root), std::vector<std::string>{"config.yaml"});
}

TEST_F(staging, the_manifest_is_read_as_absent_empty_or_unreadable_and_written_before_the_yaml) {
  const fs::path generation = root / L"runtime";
  ASSERT_TRUE(CreateDirectoryW(generation.c_str(), nullptr));
  const fs::path manifest_path = generation / L".runtime-manifest.json";
  // The path as the error shows it: in quotes, with each backslash doubled by the loop below.
  const std::string shown = "\"" + narrow(manifest_path.native()) + "\"";
  std::string shown_escaped;
  for (char c : shown) {
    if (c == '\\') shown_escaped += '\\';
    shown_escaped += c;
  }

  // No manifest file gives success with an empty optional, not an error.
  auto none = run(read_runtime_manifest(generation));
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_FALSE(*none);
  // A missing generation directory also reads as absent.
  auto no_directory = run(read_runtime_manifest(root / L"no-runtime"));
  ASSERT_TRUE(no_directory);
  EXPECT_FALSE(*no_directory);

  ASSERT_TRUE(write_text_file(manifest_path, ""));
  auto empty = run(read_runtime_manifest(generation));
  // An empty file is an error quoting the path and the reader's text.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().chain(), "runtime manifest " + shown_escaped +
                                       " is unreadable: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(read_text_file(manifest_path), "");  // never moved or deleted

  ASSERT_TRUE(write_text_file(manifest_path, "{}"));
  auto braces = run(read_runtime_manifest(generation));
  ASSERT_TRUE(braces);
  ASSERT_TRUE(*braces);
  // "{}" reads as a default manifest.
  EXPECT_TRUE(**braces == RuntimeManifest{});

  RuntimeManifest manifest;
  manifest.assets["b"] = SourceIdentity{"\\\\?\\C:\\b", 1, uint128(2)};
  manifest.assets["a"] = SourceIdentity{"\\\\?\\C:\\a", 3, std::nullopt};
  manifest.remote_providers["p.yaml"] = "https://h/p";
  const fs::path config = generation / L"config.yaml";
  // The manifest comes out compact with asset keys in byte order, whatever the insertion order.
  ASSERT_TRUE(run(write_runtime_manifest(generation, config, "mixed-port: 1\n", manifest)));
  EXPECT_EQ(read_text_file(manifest_path),
            R"({"assets":{"a":{"source":"\\\\?\\C:\\a","len":3,"mtime_ns":null},)"
            R"("b":{"source":"\\\\?\\C:\\b","len":1,"mtime_ns":2}},"remote_providers":{"p.yaml":"https://h/p"}})");
  EXPECT_EQ(read_text_file(config), "mixed-port: 1\n");
  auto back = run(read_runtime_manifest(generation));
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE(**back == manifest);

  // The yaml's write fails: the new manifest stays for the caller to remove.
  RuntimeManifest other;
  other.remote_providers["q"] = "https://h/q";
  auto failed = run(write_runtime_manifest(generation, generation / L"gone" / L"config.yaml",
                                           "x", other));
  ASSERT_FALSE(failed);
  EXPECT_EQ(os_code(failed.error()), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(read_text_file(manifest_path), serialize_runtime_manifest(other));
  // No temporary remains from either write.
  EXPECT_EQ(entries(generation), (std::vector<std::string>{".runtime-manifest.json", "config.yaml"}));

  // Something that cannot be opened as a file is reported with the system error.
  ASSERT_TRUE(DeleteFileW(manifest_path.c_str()));
  // A directory at the manifest path cannot be opened as a file.
  ASSERT_TRUE(CreateDirectoryW(manifest_path.c_str(), nullptr));
  auto directory = run(read_runtime_manifest(generation));
  ASSERT_FALSE(directory);
  // Only the prefix is fixed; the system's error text follows it.
  EXPECT_EQ(directory.error().chain().rfind("runtime manifest " + shown_escaped + " cannot be read: ", 0), 0u)
      << directory.error().chain();
}

// Sources under sandbox\src, checked as the inspection does.
class asset_copies : public staging {
 protected:
  void SetUp() override {
    // The base SetUp runs first so root is set before src and runtime are made.
    staging::SetUp();
    ASSERT_TRUE(CreateDirectoryW((root / L"src").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((root / L"runtime").c_str(), nullptr));
  }
  InspectedSource inspect(const fs::path& source) {
    auto read = read_source_identity(source);
    // A failed inspection is recorded as a test failure, and a default InspectedSource is returned
    // so the test can go on.
    EXPECT_TRUE(read) << read.error().chain();
    return read ? *read : InspectedSource{};
  }
};

TEST_F(asset_copies, copies_carry_no_read_only_attribute_and_can_be_replaced_and_removed) {
  const fs::path source = root / L"src" / L"geo.dat";
  ASSERT_TRUE(write_text_file(source, "geo-1"));
  // A read-only source checks that the attribute is not carried over to the copy.
  ASSERT_TRUE(SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_READONLY));
  const InspectedSource inspected = inspect(source);
  // rules and deep do not exist yet; the copy makes them.
  const fs::path target = root / L"runtime" / L"rules" / L"deep" / L"geo.dat";

  auto copied = run(copy_runtime_asset(source, target, inspected.file));
  ASSERT_TRUE(copied) << copied.error().chain();
  // inspected means the copied file is the one the inspection found, as opposed to another_file.
  EXPECT_EQ(*copied, CopiedSource::inspected);
  EXPECT_EQ(read_text_file(target), "geo-1");
  // Without the read-only bit the copy can be replaced and removed below.
  EXPECT_EQ(GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_FALSE(run(asset_source_changed(source, inspected.identity)));

  // The read-only bit must be cleared before new content is written, then set again.
  ASSERT_TRUE(SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(write_text_file(source, "geo-two"));
  ASSERT_TRUE(SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_READONLY));
  // A second copy replaces the first with the new content, using a fresh inspection's file id.
  auto again = run(copy_runtime_asset(source, target, inspect(source).file));
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(read_text_file(target), "geo-two");
  EXPECT_TRUE(run(remove_file_with_retry(target)));
  // The deep directory is left empty; only the file is removed.
  EXPECT_TRUE(entries(root / L"runtime" / L"rules" / L"deep").empty());
  // Clears the attribute so the sandbox can be deleted.
  SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(asset_copies, a_failed_copy_leaves_the_target_and_no_temporary) {
  const fs::path target = root / L"runtime" / L"geo.dat";
  ASSERT_TRUE(write_text_file(target, "old"));
  // A default SourceFileId is passed because the missing source is never inspected; opening it
  // fails first.
  auto missing = run(copy_runtime_asset(root / L"src" / L"missing.dat", target, SourceFileId{}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(os_code(missing.error()), ERROR_FILE_NOT_FOUND);

  // A file name in place of a directory of the target's path.
  ASSERT_TRUE(write_text_file(root / L"src" / L"geo.dat", "geo"));
  // runtime\geo.dat is a file, so the target's parent path cannot exist.
  auto blocked = run(copy_runtime_asset(root / L"src" / L"geo.dat",
                                        root / L"runtime" / L"geo.dat" / L"x.dat",
                                        inspect(root / L"src" / L"geo.dat").file));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(read_text_file(target), "old");
  // No temporary is left beside the target after either failure.
  EXPECT_EQ(entries(root / L"runtime"), std::vector<std::string>{"geo.dat"});
}

// A holder that never acknowledges the break of its oplock: only opens for the data break it, so
// the inspection passes and the copy's open gives up after its pauses.
TEST_F(asset_copies, a_source_whose_oplock_break_stays_pending_fails_the_copy_in_bounded_time) {
  const fs::path source = root / L"src" / L"geo.dat";
  const fs::path target = root / L"runtime" / L"geo.dat";
  ASSERT_TRUE(write_text_file(source, "geo"));
  ASSERT_TRUE(write_text_file(target, "old"));
  ASSERT_TRUE(test_support::seed_oplock_break(source, test_support::OPLOCK_BREAK_NEVER_ENDS,
                                              GENERIC_READ | FILE_READ_DATA));
  const InspectedSource inspected = inspect(source);

  const auto started = std::chrono::steady_clock::now();
  auto held = run(copy_runtime_asset(source, target, inspected.file));
  // The copy's open gives up within 3 seconds instead of waiting on the break.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_FALSE(held);
  // The pending break surfaces as a sharing violation, and the target is untouched.
  EXPECT_EQ(os_code(held.error()), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(read_text_file(target), "old");
  EXPECT_EQ(entries(root / L"runtime"), std::vector<std::string>{"geo.dat"});

  // Reseeded with 1 in place of OPLOCK_BREAK_NEVER_ENDS, the copy succeeds with the same inspected
  // file id.
  ASSERT_TRUE(test_support::seed_oplock_break(source, 1, GENERIC_READ | FILE_READ_DATA));
  auto copied = run(copy_runtime_asset(source, target, inspected.file));
  ASSERT_TRUE(copied) << copied.error().chain();
  EXPECT_EQ(read_text_file(target), "geo");
}

TEST_F(asset_copies, a_source_replaced_by_another_file_with_equal_size_and_time_is_told_apart) {
  const fs::path source = root / L"src" / L"geo.dat";
  const fs::path other = root / L"src" / L"other.dat";
  ASSERT_TRUE(write_text_file(source, "aaaa"));
  ASSERT_TRUE(set_write_time(source, FILE_TIME_2020));
  const InspectedSource inspected = inspect(source);
  // Made while the source still exists, so it cannot take the source's freed file index.
  ASSERT_TRUE(write_text_file(other, "bbbb"));
  ASSERT_TRUE(set_write_time(other, FILE_TIME_2020));
  // Moving other over source keeps the path but puts a different file behind it.
  ASSERT_TRUE(MoveFileExW(other.c_str(), source.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(run(asset_source_changed(source, inspected.identity)));  // size and time alike

  auto copied = run(copy_runtime_asset(source, root / L"runtime" / L"geo.dat", inspected.file));
  ASSERT_TRUE(copied) << copied.error().chain();
  // The copy still tells the two files apart and reports another_file, although size and time
  // agree.
  EXPECT_EQ(*copied, CopiedSource::another_file);
}

TEST_F(asset_copies, source_changes_are_told_by_size_and_time_and_before_1970_by_absence) {
  const fs::path source = root / L"src" / L"geo.dat";
  ASSERT_TRUE(write_text_file(source, "abc"));
  ASSERT_TRUE(set_write_time(source, FILE_TIME_2020));
  const SourceIdentity now = inspect(source).identity;
  ASSERT_TRUE(now.mtime_ns);
  // (FILE_TIME_2020 − UNIX_EPOCH_FILE_TIME) × 100 = 15778368000000000 × 100 = 1577836800000000000
  // ns.
  EXPECT_TRUE(*now.mtime_ns == uint128(FILE_TIME_2020 - UNIX_EPOCH_FILE_TIME) * 100);

  struct change_case {
    const char* name;
    SourceIdentity identity;
    std::uint64_t file_time;
    bool changed;
  };
  // A one-byte size change or a 100 ns time change counts as changed, and so does a missing
  // recorded time once the file has one. Before the epoch the file has no time, so a recorded
  // absence matches and a recorded 0 does not.
  const change_case cases[] = {
      {"same", now, FILE_TIME_2020, false},
      {"len", SourceIdentity{now.source, 4, now.mtime_ns}, FILE_TIME_2020, true},
      {"time", SourceIdentity{now.source, 3, *now.mtime_ns + 100}, FILE_TIME_2020, true},
      {"no_time_recorded", SourceIdentity{now.source, 3, std::nullopt}, FILE_TIME_2020, true},
      {"before_1970_without_time", SourceIdentity{now.source, 3, std::nullopt}, FILE_TIME_1960, false},
      {"before_1970_with_time", SourceIdentity{now.source, 3, uint128(0)}, FILE_TIME_1960, true},
  };
  for (const auto& c : cases) {
    // Each case sets the write time first, since the cases switch between the two constants.
    ASSERT_TRUE(set_write_time(source, c.file_time)) << c.name;
    EXPECT_EQ(run(asset_source_changed(source, c.identity)), c.changed) << c.name;
  }
  ASSERT_TRUE(set_write_time(source, FILE_TIME_1960));
  EXPECT_FALSE(inspect(source).identity.mtime_ns);
  // A missing source counts as changed.
  EXPECT_TRUE(run(asset_source_changed(root / L"src" / L"missing.dat", now)));
}

// A directory `linked` holding `link`, a directory link made from the Linux side by prepare-prefix
// (Windows code under Wine cannot make links) that points at a directory holding geo.dat. Wine
// moves a link's target rather than the link, so the test moves `linked` in and out again; it
// never deletes it, which could delete the link's target.
class link_fixture {
 public:
  // home_ is the fixture's `linked` directory under C:\orvi-link-fixtures\<name>.
  explicit link_fixture(const wchar_t* name)
      : home_(fs::path(L"C:\\orvi-link-fixtures") / name / L"linked") {}
  const fs::path& home() const { return home_; }
  // The fixture counts as present only when geo.dat can be reached through the link.
  bool present() const {
    return GetFileAttributesW((home_ / L"link" / L"geo.dat").c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  // Moves `linked` to `place`; it goes home when the fixture ends.
  bool move_to(const fs::path& place) {
    // Flags 0 make the move fail if place already exists, rather than replacing it.
    if (!MoveFileExW(home_.c_str(), place.c_str(), 0)) return false;
    placed_ = place;
    return true;
  }
  ~link_fixture() {
    // Moves `linked` back home when the fixture ends; a failed move back is ignored.
    if (!placed_.empty()) MoveFileExW(placed_.c_str(), home_.c_str(), 0);
  }

 private:
  fs::path home_;
  fs::path placed_;
};

TEST_F(asset_copies, a_link_moved_into_the_source_path_after_inspection_is_refused) {
  // Declared in the test body, so its destructor moves `linked` home before the sandbox is
  // deleted, keeping the link out of that deletion.
  link_fixture fixture(L"staging_copy");
  ASSERT_TRUE(fixture.present()) << "tests/support/prepare-prefix makes "
                                 << narrow(fixture.home().native());
  // app first holds an ordinary `link` directory with the real source, so the inspection sees a
  // plain path.
  const fs::path app = root / L"src" / L"app";
  ASSERT_TRUE(CreateDirectoryW(app.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((app / L"link").c_str(), nullptr));
  const fs::path source = app / L"link" / L"geo.dat";
  ASSERT_TRUE(write_text_file(source, "mine"));
  const InspectedSource inspected = inspect(source);
  const fs::path target = root / L"runtime" / L"geo.dat";
  ASSERT_TRUE(write_text_file(target, "old"));

  // Renames the inspected app aside and puts the fixture's `linked` in its place, so the same
  // source path now leads through the fixture's link.
  ASSERT_TRUE(MoveFileExW(app.c_str(), (root / L"src" / L"app.moved").c_str(), 0));
  ASSERT_TRUE(fixture.move_to(app));
  ASSERT_EQ(read_text_file(source), "not yours\n");  // the path now leads through the link

  // The copy refuses the path through the link, even with the file id from the earlier inspection.
  auto copied = run(copy_runtime_asset(source, target, inspected.file));
  ASSERT_FALSE(copied);
  ASSERT_TRUE(copied.error().find_service_error());
  EXPECT_EQ(copied.error().find_service_error()->code, ServiceErrorCode::InvalidRuntimeAsset);
  EXPECT_EQ(copied.error().chain(), NON_CANONICAL);
  EXPECT_EQ(read_text_file(target), "old");
  // The target keeps its content and no temporary remains.
  EXPECT_EQ(entries(root / L"runtime"), std::vector<std::string>{"geo.dat"});

  // The inspection's own metadata read refuses the same path the same way.
  auto reinspected = read_source_identity(source);
  ASSERT_FALSE(reinspected);
  EXPECT_EQ(reinspected.error().chain(), NON_CANONICAL);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::runtime_generation
