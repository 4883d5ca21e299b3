// The owner state files in a sandbox root under the file-security emulation. Files that the code
// creates without a descriptor report Administrators as owner, as under the real root, so that
// the hand-over to LocalSystem shows.
#include "core/desired.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/local_time.hpp"
#include "core/platform/wide.hpp"
#include "core/sddl.hpp"
#include "management/owner_key.hpp"
#include "management/session_token.hpp"
#include "support/child_process.hpp"
#include "support/file_security_emulation.hpp"
#include "support/owner_state_writer.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core::desired {
namespace {

namespace asio = boost::asio;
using platform::path_text;
using test_support::read_text_file;
using test_support::run_to_completion;
using test_support::write_text_file;

// OWNER_SID and OTHER_SID give the fixture's two owners and their keys; FOREIGN_OWNER appears only
// as the owner of a seeded descriptor that a load must refuse.
constexpr const char* OWNER_SID = "S-1-5-21-3623811015-3361044348-30300820-1013";
constexpr const char* OTHER_SID = "S-1-5-21-3623811015-3361044348-30300820-1014";
constexpr const char* FOREIGN_OWNER = "S-1-5-21-1004336348-1177238915-682003330-1002";
// What a file or directory created under the root without a descriptor reports.
constexpr const char* CREATED_UNDER_ROOT = "O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)";
// Both tokens are accepted by hash_session_token, as the commit test dereferences their hashes;
// the refused-commit test derives an invalid token from TOKEN.
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* OTHER_TOKEN =
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// The largest generation, used to show that both the desired and the owner generation saturate
// instead of wrapping to 0.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// On a lookup failure, returns the error text in angle brackets so it shows in the EXPECT_EQ
// mismatch instead of ending the test.
std::string sddl_of(const std::filesystem::path& path) {
  auto text = test_support::security_sddl(path);
  return text ? *text : fmt::format("<{:#}>", text.error());
}

bool object_exists(const std::filesystem::path& path) {
  // INVALID_FILE_ATTRIBUTES comes back on any failure, so a missing path and an unreadable one
  // both count as absent; directories count as existing.
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Every entry of a directory, sorted.
std::vector<std::string> entries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data;
  // An invalid find handle, as for a missing directory, gives an empty list rather than a failure.
  platform::unique_hfind find(FindFirstFileW((directory / L"*").c_str(), &data));
  if (!find) return names;
  do {
    const std::wstring name = data.cFileName;
    // The . and .. pseudo-entries are skipped, so a directory holding one file compares equal to a
    // one-name vector.
    if (name != L"." && name != L"..") names.push_back(platform::narrow(name));
  } while (FindNextFileW(find.get(), &data));
  // Sorting makes the comparisons independent of enumeration order.
  std::sort(names.begin(), names.end());
  return names;
}

// The current time in the same whole Unix seconds as updated_at, so a test can bracket a write
// between two readings.
std::uint64_t now_seconds() { return unix_seconds_from_filetime(platform::precise_filetime_now()); }

// Opens the file for reading and writing without delete sharing: it can be neither replaced nor
// removed while the handle lives.
platform::unique_hfile hold_without_delete_sharing(const std::filesystem::path& path) {
  // Used to make rename, replace and delete steps fail with an OS error while the file's content
  // must stay unchanged.
  return platform::unique_hfile(CreateFileW(path.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
}

// A new file in place of whatever was there: a test's own writes never depend on how the old
// file's attributes allow truncation.
bool replace_file(const std::filesystem::path& path, std::string_view content) {
  // A failed delete, as when nothing exists yet, is ignored; only the write's result is reported.
  DeleteFileW(path.c_str());
  return write_text_file(path, content);
}

// A desired state without configurations.
DesiredState plain_state(bool running, std::uint64_t generation, std::uint64_t updated_at = 0) {
  // Arguments follow DesiredState's field order: running flag, tolm config, writer config,
  // generation, updated_at.
  return DesiredState{running, std::nullopt, std::nullopt, generation, updated_at};
}

std::string pretty(const DesiredState& state) {
  // Serialises in the pretty style the service writes, so a planted or expected file compares byte
  // for byte with what an update leaves.
  return json::write_document(state, json::record<DesiredState>, json::Style::pretty);
}

result<DesiredState> parse_desired(const std::string& text) {
  // Parses with the same record description as the service, so its error text is the one a
  // quarantine warning carries.
  return json::read_document<DesiredState>(text, json::record<DesiredState>);
}

// Runs `operation` on a loop of its own thread; none when it has not finished within 20 s (it
// waits for something that never comes).
template <class T>
std::optional<T> run_bounded(asio::awaitable<T> operation) {
  test_support::ServiceLoop loop;
  // Shared ownership keeps the promise alive for the coroutine whether or not this function is
  // still waiting on it.
  auto done = std::make_shared<std::promise<T>>();
  auto value = done->get_future();
  asio::co_spawn(
      loop.ctx,
      [done, operation = std::move(operation)]() mutable -> asio::awaitable<void> {
        done->set_value(co_await std::move(operation));
      },
      asio::detached);
  // On timeout the result is abandoned; callers read nullopt as the operation having blocked, as
  // the refused-commit test does with the lock held.
  if (value.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
  return value.get();
}

// The two configurations differ in every field, so each update step shows which one was stored.
const TolmConfig CONFIG_A{
    .core_config = {.core_path = "C:\\cores\\a.exe",
                    .core_ipc_path = "\\\\.\\pipe\\a",
                    .config_path = "C:\\run\\a\\config.yaml",
                    .config_dir = "C:\\run\\a"},
    .log_config = {.directory = "C:\\logs\\a", .max_log_size = 100, .max_log_files = 3}};
const TolmConfig CONFIG_B{
    .core_config = {.core_path = "C:\\cores\\b.exe",
                    .core_ipc_path = "\\\\.\\pipe\\b",
                    .config_path = "C:\\run\\b\\config.yaml",
                    .config_dir = "C:\\run\\b"},
    .log_config = {.directory = "C:\\logs\\b", .max_log_size = 200, .max_log_files = 4}};
// Writer settings unlike both configurations' log settings, so the tests can tell where the writer
// route puts them.
const WriterConfig WRITER_W{.directory = "C:\\logs\\w", .max_log_size = 9, .max_log_files = 1};

// Each test gets a fresh sandbox root under the emulated file-security store, the two owner
// identities with their keys, and a capture of log events.
class owner_state : public ::testing::Test {
 protected:
  void SetUp() override {
    // Anything created in the sandbox without a descriptor then reports CREATED_UNDER_ROOT, so a
    // private descriptor seen later must have been set by the code under test.
    ASSERT_TRUE(test_support::set_default_security(sandbox_.path(), CREATED_UNDER_ROOT));
  }

  std::filesystem::path owner_directory(const OwnerIdentity& identity) const {
    // Resolved by the service's own function, so the tests follow its naming rather than building
    // the users path themselves.
    return owner_directory_path(paths_, identity);
  }
  std::filesystem::path desired_path(const OwnerIdentity& identity) const {
    return owner_directory(identity) / L"desired-state.json";
  }
  // The owner generation file sits directly in the root, beside active-owner.json, not in an owner
  // directory.
  std::filesystem::path generation_path() const { return paths_.root / L"owner-generation.json"; }

  // Writes a file as the installer or an older service would have left it.
  void plant(const std::filesystem::path& path, std::string_view content) {
    // The owner directory is created first through the service helper, so a planted file sits
    // exactly where loads and updates look.
    ASSERT_TRUE(paths::ensure_owner_directory_at(paths_.root, owner_));
    ASSERT_TRUE(write_text_file(path, content));
  }

  // Only Warn-level events count; tests expect none or exactly one, so any extra warning fails
  // them.
  std::vector<log::Event> warnings() const {
    std::vector<log::Event> found;
    for (auto& event : events_.events()) {
      if (event.level == log::Level::Warn) found.push_back(event);
    }
    return found;
  }

  // Members initialise in declaration order: paths_ reads sandbox_ and key_ reads owner_, so they
  // must stay declared after them; the store is constructed first and destroyed last.
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory sandbox_;
  ServicePaths paths_ = paths::service_paths_for(sandbox_.path() / L"orvi-service");
  OwnerIdentity owner_ = WindowsIdentity{OWNER_SID};
  OwnerIdentity other_ = WindowsIdentity{OTHER_SID};
  std::string key_ = management::owner_key(owner_);
  std::string other_key_ = management::owner_key(other_);
  // Collects events for the fixture's whole lifetime; tests that loop over cases call clear()
  // between them.
  log::Capture events_;
};

TEST(owner_state_paths, join_the_root_users_and_names_as_given) {
  const ServicePaths paths = paths::service_paths_for(L"C:\\ProgramData\\orvi-service");
  // The key is joined to the users directory exactly as given.
  EXPECT_EQ(owner_users_path(paths, "k").native(), L"C:\\ProgramData\\orvi-service\\users\\k");
  EXPECT_EQ(active_owner_path(paths).native(), L"C:\\ProgramData\\orvi-service\\active-owner.json");
  const OwnerIdentity unix_owner = UnixIdentity{.uid = 1000, .gid = 5};
  // A Unix identity's directory is named by its uid alone; the gid plays no part.
  EXPECT_EQ(owner_directory_path(paths, unix_owner).native(),
            L"C:\\ProgramData\\orvi-service\\users\\1000");
}

TEST(updated_at, counts_whole_seconds_since_1970_and_0_before) {
  // FILETIME counts 100 ns ticks from 1601; 19 999 999 ticks past the Unix epoch is 1.9999999 s
  // and truncates to 1, and 17×10^15 ticks is 1.7×10^9 s.
  const std::uint64_t epoch = platform::FILETIME_UNIX_EPOCH;
  EXPECT_EQ(unix_seconds_from_filetime(0), 0u);
  // Times before 1970 clamp to 0 rather than wrapping around.
  EXPECT_EQ(unix_seconds_from_filetime(epoch - 1), 0u);
  EXPECT_EQ(unix_seconds_from_filetime(epoch), 0u);
  EXPECT_EQ(unix_seconds_from_filetime(epoch + 19'999'999), 1u);
  EXPECT_EQ(unix_seconds_from_filetime(epoch + 17'000'000'000'000'000ULL), 1'700'000'000u);
}

TEST_F(owner_state, the_first_update_creates_the_directory_and_writes_the_exact_state) {
  // With nothing stored, a load yields the default state rather than an error.
  auto missing = run_to_completion(load_owner_desired_state_at(paths_, key_));
  ASSERT_TRUE(missing) << missing.error().chain();
  EXPECT_EQ(*missing, DesiredState{});

  // The readings before and after bracket updated_at, since the exact second of the write is not
  // known.
  const std::uint64_t before = now_seconds();
  auto stopped = run_to_completion(persist_stopped_desired_state_at(paths_, key_));
  const std::uint64_t after = now_seconds();
  ASSERT_TRUE(stopped) << stopped.error().chain();
  EXPECT_FALSE(stopped->core_should_be_running);
  // Counting on from the default, the first update's generation is 1.
  EXPECT_EQ(stopped->generation, 1u);
  EXPECT_GE(stopped->updated_at, before);
  EXPECT_LE(stopped->updated_at, after);
  // Key order, two-space indentation, null for absent configurations and the missing trailing
  // newline must all match exactly.
  EXPECT_EQ(read_text_file(desired_path(owner_)),
            fmt::format("{{\n"
                        "  \"core_should_be_running\": false,\n"
                        "  \"last_tolm_config\": null,\n"
                        "  \"last_writer_config\": null,\n"
                        "  \"generation\": 1,\n"
                        "  \"updated_at\": {}\n"
                        "}}",
                        stopped->updated_at));

  // The directory was made for it, privately, and holds nothing else: no temporary is left.
  EXPECT_EQ(sddl_of(owner_directory(owner_)), PRIVATE_DIRECTORY_SDDL);
  EXPECT_EQ(sddl_of(desired_path(owner_)), PRIVATE_FILE_SDDL);
  EXPECT_EQ(entries(owner_directory(owner_)), std::vector<std::string>{"desired-state.json"});
  // No event of any level: creating the directory and the first file logs nothing.
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(owner_state, each_update_changes_exactly_its_fields) {
  const DesiredState stored{.core_should_be_running = false,
                            .last_tolm_config = CONFIG_A,
                            .last_writer_config = CONFIG_A.log_config,
                            .generation = 5,
                            .updated_at = 7};
  // Planted at generation 5, so each step's increment shows: 6, 7, 8, 9.
  plant(desired_path(owner_), pretty(stored));

  struct step {
    const char* name;
    std::function<asio::awaitable<result<DesiredState>>()> update;
    DesiredState expected;  // without updated_at
  };
  // The writer route is expected to swap WRITER_W into the stored configuration's log_config while
  // keeping its core_config.
  TolmConfig a_with_w = CONFIG_A;
  a_with_w.log_config = WRITER_W;
  const std::vector<step> steps = {
      // New log settings go into the stored configuration too; whether the core runs stays.
      {"writer",
       [&] { return persist_writer_desired_state_at(paths_, key_, WRITER_W); },
       {false, a_with_w, WRITER_W, 6, 0}},
      // A start replaces both the configuration and the settings stored by the writer route.
      {"running",
       [&] { return persist_running_desired_state_at(paths_, key_, CONFIG_B); },
       {true, CONFIG_B, CONFIG_B.log_config, 7, 0}},
      {"writer while running",
       [&] { return persist_writer_desired_state_at(paths_, key_, WRITER_W); },
       {true, TolmConfig{CONFIG_B.core_config, WRITER_W}, WRITER_W, 8, 0}},
      {"stopped",
       [&] { return persist_stopped_desired_state_at(paths_, key_); },
       {false, TolmConfig{CONFIG_B.core_config, WRITER_W}, WRITER_W, 9, 0}},
  };
  // The steps run in order and each one starts from the state the previous step left.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto updated = run_to_completion(s.update());
    ASSERT_TRUE(updated) << updated.error().chain();
    // updated_at is set to the current time on every update, so it is checked non-zero and then
    // blanked before comparing.
    EXPECT_NE(updated->updated_at, 0u);
    DesiredState without_time = *updated;
    without_time.updated_at = 0;
    EXPECT_EQ(without_time, s.expected);
    // What the update returns is exactly what it wrote.
    EXPECT_EQ(read_text_file(desired_path(owner_)), pretty(*updated));
  }

  // Without a stored configuration the writer route sets the settings alone.
  auto writer_only =
      run_to_completion(persist_writer_desired_state_at(paths_, other_key_, WRITER_W));
  ASSERT_TRUE(writer_only) << writer_only.error().chain();
  EXPECT_FALSE(writer_only->last_tolm_config.has_value());
  EXPECT_EQ(writer_only->last_writer_config, WRITER_W);
  EXPECT_FALSE(writer_only->core_should_be_running);
  // other_key_ has no file yet, so this is its first update and its generation is 1.
  EXPECT_EQ(writer_only->generation, 1u);
  // The planted file was valid, so none of these updates warns.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(owner_state, the_desired_generation_saturates) {
  // Planted at the largest value, a stop must keep the generation there rather than wrap to 0.
  plant(desired_path(owner_), pretty(plain_state(true, MAX)));
  auto updated = run_to_completion(persist_stopped_desired_state_at(paths_, key_));
  ASSERT_TRUE(updated) << updated.error().chain();
  EXPECT_EQ(updated->generation, MAX);
  // The stored file also holds MAX, so the value survives the JSON round trip as an unsigned
  // 64-bit number.
  auto read = parse_desired(read_text_file(desired_path(owner_)));
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->generation, MAX);
}

TEST_F(owner_state, a_corrupt_desired_state_is_moved_aside_and_the_default_used) {
  struct corrupt_case {
    const char* name;
    const char* content;
    bool through_update;  // found by an update, which holds the lock already
  };
  // An empty file, a wrong field type, a valid object followed by extra data, and a truncated
  // object that an update finds rather than a load.
  const corrupt_case cases[] = {
      {"empty", "", false},
      {"mistyped", R"({"core_should_be_running":"yes","generation":3,"updated_at":4})", false},
      {"trailing data", R"({"core_should_be_running":true,"generation":3,"updated_at":4} {})",
       false},
      {"found by an update", "{\"core_should_be_running\":", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events from the previous case are dropped so the single-warning check holds for each case.
    events_.clear();
    const std::filesystem::path path = desired_path(owner_);
    plant(path, c.content);
    // The expected error comes from parsing the same text, so the warning must carry exactly the
    // parser's message.
    const Error reading_error = parse_desired(c.content).error();

    DesiredState read;
    if (c.through_update) {
      // The update quarantines the file under its lock and continues from the default, so it
      // writes generation 1.
      auto updated = run_to_completion(persist_stopped_desired_state_at(paths_, key_));
      ASSERT_TRUE(updated) << updated.error().chain();
      EXPECT_EQ(updated->generation, 1u);
    } else {
      auto loaded = run_to_completion(load_owner_desired_state_at(paths_, key_));
      ASSERT_TRUE(loaded) << loaded.error().chain();
      EXPECT_EQ(*loaded, DesiredState{});
      // A load quarantines by moving the file away, leaving nothing at the path.
      EXPECT_FALSE(object_exists(path));
    }

    // Exactly one quarantined copy beside it, with the content that failed.
    std::vector<std::string> quarantined;
    for (const auto& name : entries(owner_directory(owner_))) {
      // rfind at position 0 tests for a prefix; the text after "corrupt-" is not checked.
      if (name.rfind("desired-state.json.corrupt-", 0) == 0) quarantined.push_back(name);
    }
    ASSERT_EQ(quarantined.size(), 1u);
    const std::filesystem::path quarantine =
        owner_directory(owner_) / platform::widen(quarantined[0]);
    EXPECT_EQ(read_text_file(quarantine), c.content);
    const auto found = warnings();
    ASSERT_EQ(found.size(), 1u);
    // The warning is logged under the desired-state target, not a general one.
    EXPECT_EQ(found[0].target, desired_log_target);
    EXPECT_EQ(found[0].message, fmt::format("Quarantined corrupt owner desired state {} at {}: {}",
                                            path_text(path), path_text(quarantine), reading_error));

    // The next update starts again from the default.
    auto next = run_to_completion(persist_stopped_desired_state_at(paths_, key_));
    ASSERT_TRUE(next) << next.error().chain();
    // After a load the path is empty, so this update yields 1; after an update, it counts on from
    // that update's file to 2.
    EXPECT_EQ(next->generation, c.through_update ? 2u : 1u);
    // Both files are removed so the next case plants into a directory holding only its own files.
    ASSERT_TRUE(DeleteFileW(quarantine.c_str()));
    ASSERT_TRUE(DeleteFileW(path.c_str()));
  }
}

TEST_F(owner_state, a_desired_state_that_cannot_be_secured_stays_and_gives_the_default) {
  const std::filesystem::path path = desired_path(owner_);
  const std::string path_shown = path_text(path);
  const std::string prefix = fmt::format(
      "Owner desired state {} cannot be secured; ignoring the persisted recovery hint: ",
      path_shown);

  // A directory in its place.
  ASSERT_TRUE(paths::ensure_owner_directory_at(paths_.root, owner_));
  // A directory at the file's path cannot be opened as a private file; the load warns and gives
  // the default instead of failing.
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
  auto loaded = run_to_completion(load_owner_desired_state_at(paths_, key_));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, DesiredState{});
  auto found = warnings();
  ASSERT_EQ(found.size(), 1u);
  // Only the prefix is compared, because the OS error text that follows is not fixed.
  EXPECT_EQ(found[0].message.rfind(
                prefix + fmt::format("failed to open private service file {}: ", path_shown), 0),
            0u)
      << found[0].message;
  // Removed so the next part can write a file at the same path.
  ASSERT_TRUE(RemoveDirectoryW(path.c_str()));

  // A file of another owner.
  events_.clear();
  const std::string content = pretty(plain_state(true, 4));
  ASSERT_TRUE(write_text_file(path, content));
  // The owner is neither the service's expected owner nor Administrators, which the warning names
  // as the only ownership that can be migrated.
  const std::string foreign = fmt::format("O:{}D:(A;;FA;;;WD)", FOREIGN_OWNER);
  ASSERT_TRUE(test_support::seed_security(path, foreign));
  loaded = run_to_completion(load_owner_desired_state_at(paths_, key_));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, DesiredState{});
  found = warnings();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].message,
            prefix + fmt::format("service path {} has an unexpected owner; only legacy Builtin "
                                 "Administrators ownership can be migrated",
                                 path_shown));
  // Unlike a corrupt file, one that cannot be secured is neither moved nor changed: same content,
  // same descriptor, no quarantined copy.
  EXPECT_EQ(read_text_file(path), content);
  EXPECT_EQ(sddl_of(path), foreign);
  EXPECT_EQ(entries(owner_directory(owner_)), std::vector<std::string>{"desired-state.json"});

  // An update starts from the default and its new file replaces the foreign one, privately.
  auto updated = run_to_completion(persist_stopped_desired_state_at(paths_, key_));
  ASSERT_TRUE(updated) << updated.error().chain();
  // The foreign file's generation 4 is ignored, so the update counts from the default to 1.
  EXPECT_EQ(updated->generation, 1u);
  EXPECT_EQ(read_text_file(path), pretty(*updated));
  EXPECT_EQ(sddl_of(path), PRIVATE_FILE_SDDL);
}

TEST_F(owner_state, a_lock_free_reader_looks_again_under_the_lock_before_quarantining) {
  const std::filesystem::path path = desired_path(owner_);
  // An empty file, which the reader's lock-free read fails to parse.
  plant(path, "");
  const DesiredState valid{.core_should_be_running = true,
                           .last_tolm_config = CONFIG_A,
                           .last_writer_config = CONFIG_A.log_config,
                           .generation = 12,
                           .updated_at = 1'700'000'000};
  // Filled only when the reader's coroutine finishes; ctx.run returns after both coroutines have
  // ended.
  std::optional<result<DesiredState>> read;
  bool reader_waited = false;

  // One single-threaded context runs both coroutines, so they interleave only at co_await points.
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // Taken before the reader starts, so the reader's second look under the lock must wait
        // until this coroutine ends.
        async::MutexGuard guard = co_await OWNER_STATE_LOCK().lock();
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
              read.emplace(co_await load_owner_desired_state_at(paths_, key_));
            },
            asio::detached);
        // The reader asks for the lock only after its own read failed to parse.
        asio::steady_timer pause(ctx);
        // Polls every 5 ms, up to 4000 × 5 ms = 20 s, until the reader queues on the lock.
        for (int i = 0; i < 4000 && !OWNER_STATE_LOCK().has_waiters(); ++i) {
          pause.expires_after(std::chrono::milliseconds(5));
          co_await pause.async_wait(asio::use_awaitable);
        }
        // Recorded so the test fails, rather than passing without proving anything, if the reader
        // never asked for the lock.
        reader_waited = OWNER_STATE_LOCK().has_waiters();
        // What an update does meanwhile: it holds the lock and replaces the file.
        auto written = co_await persist_state_file_at(paths_, path, valid);
        EXPECT_TRUE(written) << written.error().chain();
      },
      asio::detached);
  ctx.run();

  ASSERT_TRUE(reader_waited);
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read) << read->error().chain();
  EXPECT_EQ(**read, valid);
  // No quarantined copy exists and no warning was logged, so the failed first read left no trace.
  EXPECT_EQ(entries(owner_directory(owner_)), std::vector<std::string>{"desired-state.json"});
  EXPECT_TRUE(warnings().empty());
}

TEST_F(owner_state, updates_started_together_never_interleave) {
  plant(desired_path(owner_), pretty(plain_state(false, 40)));
  std::vector<std::uint64_t> generations;
  asio::io_context ctx;
  // Both updates start on one context; each must read the other's result under the lock, so from
  // 40 they give 41 and 42, never 41 twice.
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto updated = co_await persist_stopped_desired_state_at(paths_, key_);
          // A failed update pushes 0, which cannot match the expected pair.
          generations.push_back(updated ? updated->generation : 0);
        },
        asio::detached);
  }
  ctx.run();
  // The order in which the two finish is not fixed, only the set of generations.
  std::sort(generations.begin(), generations.end());
  EXPECT_EQ(generations, (std::vector<std::uint64_t>{41, 42}));
  auto stored = parse_desired(read_text_file(desired_path(owner_)));
  ASSERT_TRUE(stored) << stored.error().chain();
  EXPECT_EQ(stored->generation, 42u);
}

TEST_F(owner_state, commits_raise_the_owner_generation_in_both_files) {
  // An extended-length path, chosen so the expected text shows each backslash doubled by JSON
  // escaping.
  const std::string root_text = "\\\\?\\C:\\Users\\o\\AppData\\Roaming\\app";
  auto first = run_to_completion(commit_active_owner_at(paths_, key_, owner_, root_text, TOKEN));
  ASSERT_TRUE(first) << first.error().chain();
  // With no generation file yet, the first commit yields 1 and writes it to both files.
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(read_text_file(generation_path()), "{\n  \"generation\": 1\n}");
  // The record stores the hash of the token, never the token itself.
  const std::string hash = *management::hash_session_token(TOKEN);
  EXPECT_EQ(
      read_text_file(active_owner_path(paths_)),
      fmt::format(
          "{{\n"
          "  \"owner_key\": \"{}\",\n"
          "  \"identity\": {{\n"
          "    \"Windows\": {{\n"
          "      \"sid\": \"{}\"\n"
          "    }}\n"
          "  }},\n"
          "  \"app_data_root\": \"\\\\\\\\?\\\\C:\\\\Users\\\\o\\\\AppData\\\\Roaming\\\\app\",\n"
          "  \"generation\": 1,\n"
          "  \"session_token_hash\": \"{}\"\n"
          "}}",
          key_, OWNER_SID, hash));
  auto loaded = run_to_completion(load_active_owner_at(paths_));
  ASSERT_TRUE(loaded) << loaded.error().chain();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, (ActiveOwnerState{key_, owner_, root_text, 1, hash}));

  // Another owner's commit replaces the record and takes the next generation.
  auto second =
      run_to_completion(commit_active_owner_at(paths_, other_key_, other_, "r", OTHER_TOKEN));
  ASSERT_TRUE(second) << second.error().chain();
  // The generation counts commits, not owners: the second owner's commit gets 2.
  EXPECT_EQ(*second, 2u);
  loaded = run_to_completion(load_active_owner_at(paths_));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->owner_key, other_key_);
  EXPECT_EQ((*loaded)->generation, 2u);
  EXPECT_EQ((*loaded)->session_token_hash, *management::hash_session_token(OTHER_TOKEN));
  for (const auto& file : {generation_path(), active_owner_path(paths_)}) {
    EXPECT_EQ(sddl_of(file), PRIVATE_FILE_SDDL) << path_text(file);
  }
  // The root holds only the two state files, bin and the users tree; no temporary is left behind.
  EXPECT_EQ(entries(paths_.root), (std::vector<std::string>{"active-owner.json", "bin",
                                                            "owner-generation.json", "users"}));

  // At the largest value it stays there.
  ASSERT_TRUE(replace_file(generation_path(), fmt::format("{{\"generation\":{}}}", MAX)));
  auto saturated = run_to_completion(commit_active_owner_at(paths_, key_, owner_, "r", TOKEN));
  ASSERT_TRUE(saturated) << saturated.error().chain();
  EXPECT_EQ(*saturated, MAX);
  EXPECT_EQ(read_text_file(generation_path()), fmt::format("{{\n  \"generation\": {}\n}}", MAX));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(owner_state, a_refused_commit_writes_nothing) {
  ASSERT_TRUE(run_to_completion(commit_active_owner_at(paths_, key_, owner_, "r", TOKEN)));
  const std::string generation_before = read_text_file(generation_path());
  const std::string active_before = read_text_file(active_owner_path(paths_));

  // The token is refused before the lock is taken: the commit ends while the lock is held.
  {
    // Holds the owner-state lock during the call; a commit that asked for it would block until
    // run_bounded gives up.
    auto held = run_to_completion(OWNER_STATE_LOCK().lock());
    std::string upper(TOKEN);
    // TOKEN[10] is a lowercase letter; upper-casing it gives a token that hash_session_token
    // refuses.
    upper[10] = 'A';
    auto refused = run_bounded(commit_active_owner_at(paths_, other_key_, other_, "r", upper));
    ASSERT_TRUE(refused) << "the commit waited for the lock";
    ASSERT_FALSE(*refused);
    // The error is exactly the hashing error, so the commit failed at token validation, before any
    // lock or write.
    EXPECT_EQ(refused->error().chain(), management::hash_session_token(upper).error().chain());
  }
  EXPECT_EQ(read_text_file(generation_path()), generation_before);
  EXPECT_EQ(read_text_file(active_owner_path(paths_)), active_before);

  // A corrupt generation file fails every commit before anything is written, and stays.
  ASSERT_TRUE(replace_file(generation_path(), "{}"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = run_to_completion(commit_active_owner_at(paths_, other_key_, other_, "r", TOKEN));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(),
              fmt::format("failed to parse state {}: missing field `generation` at line 1 column 2",
                          path_text(generation_path())));
  }
  // The damaged file keeps its content and no quarantined copy appears in the root.
  EXPECT_EQ(read_text_file(generation_path()), "{}");
  EXPECT_EQ(read_text_file(active_owner_path(paths_)), active_before);
  EXPECT_EQ(entries(paths_.root), (std::vector<std::string>{"active-owner.json", "bin",
                                                            "owner-generation.json", "users"}));
}

TEST_F(owner_state, the_active_owner_reads_defaults_fails_on_damage_and_is_cleared) {
  const std::filesystem::path path = active_owner_path(paths_);
  // No file means no active owner, which is a successful empty result, not an error.
  auto none = run_to_completion(load_active_owner_at(paths_));
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_FALSE(*none);
  // Clearing when there is nothing to remove succeeds.
  ASSERT_TRUE(run_to_completion(clear_active_owner_at(paths_)));

  ASSERT_TRUE(paths::secure_service_tree_at(paths_.root));
  // A record without generation and session_token_hash, as older files have it, loads with 0 and
  // an empty hash.
  ASSERT_TRUE(write_text_file(
      path, R"({"owner_key":"k","identity":{"Windows":{"sid":"S-1-5-18"}},"app_data_root":"r"})"));
  auto older = run_to_completion(load_active_owner_at(paths_));
  ASSERT_TRUE(older) << older.error().chain();
  ASSERT_TRUE(*older);
  EXPECT_EQ((*older)->generation, 0u);
  EXPECT_EQ((*older)->session_token_hash, "");
  EXPECT_EQ(sddl_of(path), PRIVATE_FILE_SDDL);

  // An empty file fails every read and is not moved.
  ASSERT_TRUE(replace_file(path, ""));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = run_to_completion(load_active_owner_at(paths_));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(),
              fmt::format("failed to parse active owner {}: EOF while parsing a value at line 1 "
                          "column 0",
                          path_text(path)));
  }
  EXPECT_EQ(read_text_file(path), "");

  {
    // Held without delete sharing, the file cannot be removed, so clearing fails and carries an OS
    // code.
    platform::unique_hfile holder = hold_without_delete_sharing(path);
    ASSERT_TRUE(holder);
    auto blocked = run_to_completion(clear_active_owner_at(paths_));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(),
              fmt::format("failed to remove active owner {}", path_text(path)));
    EXPECT_TRUE(blocked.error().os_code());
  }
  EXPECT_TRUE(object_exists(path));
  // Once the holder has closed, clearing succeeds and the file is gone.
  ASSERT_TRUE(run_to_completion(clear_active_owner_at(paths_)));
  EXPECT_FALSE(object_exists(path));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(owner_state, the_owner_identity_goes_through_its_fixed_temporary) {
  auto directory = paths::ensure_owner_directory_at(paths_.root, owner_);
  ASSERT_TRUE(directory) << directory.error().chain();
  const std::filesystem::path target = *directory / L"owner.json";
  // The temporary has one fixed name beside the target, so a leftover from a failed write is
  // reused rather than piling up.
  const std::filesystem::path temp = *directory / L"owner.json.tmp";
  const std::string expected =
      fmt::format("{{\n  \"Windows\": {{\n    \"sid\": \"{}\"\n  }}\n}}", OWNER_SID);

  // A temporary left by a failed write, longer than the new content, is truncated and reused.
  ASSERT_TRUE(write_text_file(temp, std::string(300, 'x')));
  auto written = run_to_completion(persist_owner_identity(*directory, owner_));
  ASSERT_TRUE(written) << written.error().chain();
  EXPECT_EQ(read_text_file(target), expected);
  // A successful write moves the temporary onto the target, so none remains.
  EXPECT_FALSE(object_exists(temp));

  // A target that cannot be replaced keeps its content; the temporary stays for the next write.
  platform::unique_hfile holder = hold_without_delete_sharing(target);
  ASSERT_TRUE(holder);
  auto blocked = run_to_completion(persist_owner_identity(*directory, other_));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            fmt::format("failed to activate owner identity {}", path_text(target)));
  EXPECT_EQ(read_text_file(target), expected);
  // The new identity waits in the temporary, holding OTHER_SID.
  EXPECT_EQ(read_text_file(temp),
            fmt::format("{{\n  \"Windows\": {{\n    \"sid\": \"{}\"\n  }}\n}}", OTHER_SID));
  // With the holder closed, the retry activates the temporary and leaves none behind.
  holder.reset();
  ASSERT_TRUE(run_to_completion(persist_owner_identity(*directory, other_)));
  EXPECT_FALSE(object_exists(temp));
}

TEST_F(owner_state, a_failed_move_keeps_the_old_state_and_removes_the_temporary) {
  const std::filesystem::path path = desired_path(owner_);
  const DesiredState old_state = plain_state(true, 3, 5);
  // Writes a known old state straight to the file, outside any update.
  ASSERT_TRUE(run_to_completion(persist_state_file_at(paths_, path, old_state)));
  const std::string old_content = read_text_file(path);

  platform::unique_hfile holder = hold_without_delete_sharing(path);
  ASSERT_TRUE(holder);
  // The held target cannot be replaced, so the move fails and the error keeps the OS code.
  auto failed = run_to_completion(persist_state_file_at(paths_, path, DesiredState{}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), fmt::format("failed to move state into {}", path_text(path)));
  EXPECT_TRUE(failed.error().os_code());
  EXPECT_EQ(read_text_file(path), old_content);
  // The temporary written for the move was deleted, leaving only the old file.
  EXPECT_EQ(entries(owner_directory(owner_)), std::vector<std::string>{"desired-state.json"});

  // Inside an update the failure is a warning and the changed state still comes back.
  auto updated = run_to_completion(persist_stopped_desired_state_at(paths_, key_));
  ASSERT_TRUE(updated) << updated.error().chain();
  EXPECT_FALSE(updated->core_should_be_running);
  // The update still counts on from 3 to 4 and returns that state, though the file keeps
  // generation 3.
  EXPECT_EQ(updated->generation, 4u);
  const auto found = warnings();
  ASSERT_EQ(found.size(), 1u);
  const std::string prefix = fmt::format(
      "Failed to persist owner desired state {}; continuing with live core state: failed to move "
      "state into {}: ",
      path_text(path), path_text(path));
  // Only the prefix is compared, because the OS error text that follows is not fixed.
  EXPECT_EQ(found[0].message.rfind(prefix, 0), 0u) << found[0].message;
  EXPECT_EQ(read_text_file(path), old_content);
  EXPECT_EQ(entries(owner_directory(owner_)), std::vector<std::string>{"desired-state.json"});
}

TEST_F(owner_state, every_write_leaves_its_target_private_whatever_it_replaced) {
  // As an older installation left them: owned by Administrators with an inherited DACL that also
  // admits everyone.
  const std::string inherited = "O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FR;;;WD)";
  plant(desired_path(owner_), pretty(plain_state(false, 2)));
  ASSERT_TRUE(test_support::seed_security(desired_path(owner_), inherited));
  // Generation 6 is planted, so the commit below must yield 7.
  ASSERT_TRUE(write_text_file(generation_path(), "{\"generation\":6}"));
  ASSERT_TRUE(test_support::seed_security(generation_path(), inherited));
  // An empty object in active-owner.json, which the commit replaces with a full record.
  ASSERT_TRUE(write_text_file(active_owner_path(paths_), "{}"));
  ASSERT_TRUE(test_support::seed_security(active_owner_path(paths_), inherited));

  // The update rewrites the desired state and the commit rewrites both root files; each must end
  // private whatever inherited descriptor it replaced.
  ASSERT_TRUE(run_to_completion(persist_running_desired_state_at(paths_, key_, CONFIG_A)));
  auto committed = run_to_completion(commit_active_owner_at(paths_, key_, owner_, "r", TOKEN));
  ASSERT_TRUE(committed) << committed.error().chain();
  EXPECT_EQ(*committed, 7u);
  for (const auto& file : {desired_path(owner_), generation_path(), active_owner_path(paths_)}) {
    EXPECT_EQ(sddl_of(file), PRIVATE_FILE_SDDL) << path_text(file);
  }
}

// The writer program in a loop on the sandbox root, terminated at varied moments: every state
// file it leaves is one whole value it wrote, private, and never older than before.
TEST_F(owner_state, a_writer_killed_at_any_moment_leaves_whole_private_files) {
  // The helper program gets the sandbox root as its only argument and prints a "round N" line
  // after each finished round.
  const std::wstring program = test_support::program_directory() + L"\\owner-state-writer.exe";
  const OwnerIdentity writer_owner = WindowsIdentity{std::string(test_support::WRITER_OWNER_SID)};
  const std::string writer_key = management::owner_key(writer_owner);
  const std::filesystem::path desired = desired_path(writer_owner);
  const std::string token_hash =
      *management::hash_session_token(test_support::WRITER_SESSION_TOKEN);

  std::uint64_t rounds_seen = 0;   // the highest desired generation a finished round reported
  std::uint64_t rounds_total = 0;  // finished rounds, each with its commit
  // The owner generation read after the previous kill; it must never go down.
  std::uint64_t last_generation = 0;
  // Twelve kills with pauses of (kill × 53) mod 600 ms spread the kill point across a round.
  constexpr int kills = 12;
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE(fmt::format("kill {}", kill));
    test_support::ChildProcess writer;
    ASSERT_TRUE(writer.start(program, {paths_.root.native()}));
    // Waits for kill mod 3 plus one finished rounds, one to three, so the child has really written
    // before it is killed.
    for (int round = 0; round <= kill % 3; ++round) {
      const std::string line = writer.read_line();
      ASSERT_EQ(line.rfind("round ", 0), 0u) << line;
      rounds_seen = std::max<std::uint64_t>(rounds_seen, std::stoull(line.substr(6)));
      ++rounds_total;
    }
    // A round takes a few hundred milliseconds here: the pauses land in every part of one.
    std::this_thread::sleep_for(std::chrono::milliseconds((kill * 53) % 600));
    ASSERT_TRUE(TerminateProcess(writer.handle(), 1));
    // Waiting for exit ensures nothing is still writing when the files are read.
    ASSERT_NE(writer.wait(), STILL_ACTIVE);

    auto state = parse_desired(read_text_file(desired));
    ASSERT_TRUE(state) << state.error().chain();
    // The desired file may be ahead of the last reported round, but never behind it.
    EXPECT_GE(state->generation, rounds_seen);
    // Writer settings are derived from the generation, so a file mixing two rounds' writes would
    // not match.
    EXPECT_EQ(state->last_writer_config, test_support::writer_settings_for(state->generation));
    EXPECT_FALSE(state->last_tolm_config.has_value());

    auto generation = json::read_document<OwnerGenerationState>(read_text_file(generation_path()),
                                                                json::record<OwnerGenerationState>);
    ASSERT_TRUE(generation) << generation.error().chain();
    // The owner generation never falls below the previous kill's, nor below the count of reported
    // rounds, since each had its commit.
    EXPECT_GE(generation->generation, std::max(last_generation, rounds_total));
    last_generation = generation->generation;

    auto active = json::read_document<ActiveOwnerState>(read_text_file(active_owner_path(paths_)),
                                                        json::record<ActiveOwnerState>);
    ASSERT_TRUE(active) << active.error().chain();
    // Killed between the two writes of a commit, the record lags one generation behind.
    EXPECT_TRUE(active->generation == last_generation || active->generation + 1 == last_generation)
        << active->generation << " against " << last_generation;
    // Every other field is fixed by the writer, so the record must match them at whatever
    // generation it holds.
    EXPECT_EQ(*active, (ActiveOwnerState{writer_key, writer_owner,
                                         std::string(test_support::WRITER_APP_DATA_ROOT),
                                         active->generation, token_hash}));

    for (const auto& file : {desired, generation_path(), active_owner_path(paths_)}) {
      EXPECT_EQ(sddl_of(file), PRIVATE_FILE_SDDL) << path_text(file);
    }
    for (const auto& name : entries(owner_directory(writer_owner))) {
      // No file was ever judged corrupt and quarantined, so no kill left a torn write.
      EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
    }
  }
  // Each start waited for at least one round, so twelve or more complete rounds were seen.
  EXPECT_GE(rounds_total, static_cast<std::uint64_t>(kills));
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::desired
