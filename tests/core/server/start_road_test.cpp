// The start request's preparation, owner commit and rollback, run in the test process against a
// service root of the program's own (file-security emulation on, the fake core as the approved
// core), with the real core start between preparation and commit.
#include "core/server/start_road.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/core_start.hpp"
#include "core/debug_format.hpp"
#include "core/desired.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "core/sddl.hpp"
#include "management/owner_key.hpp"
#include "management/session_token.hpp"
#include "support/core_start_site.hpp"
#include "support/eventually.hpp"
#include "support/file_security_emulation.hpp"
#include "support/service_loop.hpp"
#include "support/supervised_core.hpp"
#include "support/temp_directory.hpp"
#include "support/termination_seam.hpp"

namespace tolm_quarn_service_ipc::core::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::path_text;
using test_support::CoreStartSite;
using test_support::read_text_file;
using test_support::write_text_file;

// The proposed session token of every request; the commit tests check that no written state file
// holds it, only its hash.
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// An account SID other than the test user's; seeding it as owner of a directory gives the
// preparation or the desired-state write a directory it does not own.
constexpr const char* FOREIGN_OWNER = "S-1-5-21-1004336348-1177238915-682003330-1002";
// The descriptor, in SDDL, that the preparation must leave on the owner directory and its logs and
// runtime directories; SetUp also reapplies it so the next test can clear a directory that a test
// gave to a foreign owner.
constexpr const char* PRIVATE = "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Any failure to read the attributes counts as absent, not only a missing path.
bool present(const fs::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A failed read comes back as the error text in angle brackets, so the assertion prints it instead
// of stopping, and it can never equal PRIVATE.
std::string sddl_of(const fs::path& path) {
  auto text = test_support::security_sddl(path);
  return text ? *text : fmt::format("<{:#}>", text.error());
}

// A path as a JSON string's content: backslashes doubled (the test paths hold no other escapes).
std::string json_text(std::string_view text) {
  std::string out;
  // Example: C:\a becomes C:\\a, as it appears between the quotes of a JSON string.
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Written with the service's own JSON record and pretty style, so a seeded file reads like one the
// service wrote.
std::string pretty_desired(const DesiredState& state) {
  return json::write_document(state, json::record<DesiredState>, json::Style::pretty);
}

// Each test builds a fresh fixture with its own loop, log capture and context, but the core start
// site is one instance shared by all tests in the process.
class start_road : public ::testing::Test {
 public:
  void SetUp() override {
    // The context is reset because the table-driven tests call SetUp again within one test, and a
    // prepared or committed value from the case before must not carry over.
    context = StartContext{};
    ASSERT_TRUE(site.install_core());
    // Startup marked reconciled and core health Running before any step runs; TearDown also puts
    // health back after a test that ends Fatal.
    STARTUP_RECONCILED.store(true);
    set_core_health(ServiceState::Running);
    ::DeleteFileW(active_path().c_str());
    ::DeleteFileW(generation_path().c_str());

    // The AppData root is taken as its final path, so later comparisons against the text the
    // service writes match exactly.
    const fs::path app_data = site.sandbox() / L"AppData";
    ::CreateDirectoryW(app_data.c_str(), nullptr);
    context.owner.app_data_root = test_support::final_path_of(app_data);
    // An absolute client core path; the preparation puts the approved core in its place, as the
    // first preparation test checks.
    context.request.runtime.core_path = path_text(site.client_core());
    context.request.runtime.yaml = "";
    context.request.proposed_session_token = TOKEN;

    // The owner whose cores run is the test's own user, and its directory stays from test to
    // test (the log directory of a core that ran stays busy under Wine): only what the tests
    // look at is cleared, and a foreign owner seeded by a test is taken back.
    use_owner(test_support::current_user_sid());
    // Only a directory left by an earlier test needs clearing; a first run has none.
    if (present(owner_directory())) {
      // Security is reset first, so the deletes below are not refused after a test made a foreign
      // SID the owner.
      ASSERT_TRUE(test_support::seed_security(owner_directory(), PRIVATE));
      for (const wchar_t* name : {L"desired-state.json", L"owner.json", L"runtime.staging-3-4"}) {
        ::DeleteFileW((owner_directory() / name).c_str());
      }
      // The stale entries seeded by the sweep test are directories, so they are removed as trees.
      for (const wchar_t* name : {L"runtime.generation-12", L"runtime.backup"}) {
        test_support::TempDirectory::remove_tree((owner_directory() / name).native());
      }
    }
  }

  // The owner key is derived from the SID, so the owner directory, pipe name and key in every file
  // follow whichever SID is set here.
  void use_owner(std::string sid) {
    context.owner.sid = std::move(sid);
    context.owner.owner_key = management::owner_key(WindowsIdentity{context.owner.sid});
  }
  // An owner that no test has used yet: for the steps that start no core.
  void use_fresh_owner() {
    // The static counter outlives each test, so every call gives a new SID, e.g. ...-5000, then
    // ...-5001, whose directory no earlier test left behind.
    static int next = 0;
    use_owner(fmt::format("S-1-5-21-1000-2000-3000-{}", 5000 + next++));
  }

  void TearDown() override {
    // The termination failure is disarmed before the stop, so the stop can end the core a test
    // left unkillable.
    if (armed_) test_support::disarm_termination_failure(armed_);
    // Stops any core a test started; a failure is reported but does not stop the remaining
    // cleanup.
    const auto stopped = loop.run(test_support::stop_core_now());
    EXPECT_TRUE(stopped) << fmt::format("{:#}", stopped.error());
    set_core_health(ServiceState::Running);
  }

  const std::string& key() const { return context.owner.owner_key; }
  // The directory under the service root's users directory named by the owner key.
  fs::path owner_directory() const { return desired::owner_users_path(site.paths(), key()); }
  fs::path desired_path() const { return owner_directory() / L"desired-state.json"; }
  fs::path active_path() const { return site.root() / L"active-owner.json"; }
  fs::path generation_path() const { return site.root() / L"owner-generation.json"; }
  fs::path approved_core() const { return test_support::final_path_of(site.approved_core()); }

  // Fills context.prepared on success; run synchronously on the fixture's loop.
  result<void> prepare() { return loop.run(prepare_start_runtime(context)); }
  result<void> start() {
    // The real core start, run between preparation and commit, from the prepared configuration for
    // this owner.
    return loop.run(commit_and_start_core(context.prepared, context.owner));
  }
  // Consumes context.prepared and, on success, fills context.committed, as the generation test
  // checks.
  result<ActiveOwnerState> commit() { return loop.run(commit_owner(context)); }
  // Read under the CORE_MANAGER lock; 0 means no core runs.
  std::uint32_t core_pid() {
    std::uint32_t pid = 0;
    loop.run([](std::uint32_t& out) -> asio::awaitable<void> {
      auto manager = co_await CORE_MANAGER()->lock();
      out = manager->core_pid->load();
    }(pid));
    return pid;
  }

  // Prepared and started: the fake core runs for the owner.
  void prepare_and_start() {
    // Stops the test at the first failing step, with the error chain shown.
    const auto prepared = prepare();
    ASSERT_TRUE(prepared) << fmt::format("{:#}", prepared.error());
    const auto started = start();
    ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
    ASSERT_NE(core_pid(), 0u);
  }

  // The owner's directory with a desired state that ran a core with other writer settings.
  DesiredState seed_desired_state() {
    ::CreateDirectoryW((site.root() / L"users").c_str(), nullptr);
    ::CreateDirectoryW(owner_directory().c_str(), nullptr);
    // Paths that no preparation would produce, so every value the commit writes can be told apart
    // from these.
    TolmConfig earlier;
    earlier.core_config.core_path = "C:\\elsewhere\\quarn-pelk.exe";
    earlier.log_config = WriterConfig{"C:\\elsewhere\\logs", 4096, 2};
    // Not running, with writer settings of its own and generation 5, the base from which the
    // commit and rollback tests count.
    const DesiredState state{false, earlier, WriterConfig{"C:\\elsewhere\\writer", 1234, 3}, 5, 99};
    EXPECT_TRUE(write_text_file(desired_path(), pretty_desired(state)));
    return state;
  }

  // An active owner left by an earlier start.
  std::string seed_active_owner() {
    // Another owner's record; tests compare the file's bytes with this text to show it was left
    // untouched.
    const std::string text =
        "{\n  \"owner_key\": \"earlier\",\n  \"identity\": {\n    \"Windows\": {\n      \"sid\": "
        "\"S-1-5-21-1-2-3-4\"\n    }\n  },\n  \"app_data_root\": \"C:\\\\x\",\n  \"generation\": "
        "3,\n  \"session_token_hash\": \"ab\"\n}";
    EXPECT_TRUE(write_text_file(active_path(), text));
    return text;
  }

  // Absent file gives nullopt; an unparsable one fails the test and also gives nullopt.
  std::optional<DesiredState> stored_desired() {
    if (!present(desired_path())) return std::nullopt;
    auto parsed = json::read_document<DesiredState>(read_text_file(desired_path()),
                                                    json::record<DesiredState>);
    EXPECT_TRUE(parsed) << fmt::format("{:#}", parsed.error());
    return parsed ? std::optional(*parsed) : std::nullopt;
  }

  // The exact bytes of active-owner.json: key, SID, app_data_root with backslashes doubled, the
  // generation, and the hash of TOKEN rather than the token.
  std::string expected_active_owner(std::uint64_t generation) const {
    return fmt::format(
        "{{\n"
        "  \"owner_key\": \"{}\",\n"
        "  \"identity\": {{\n"
        "    \"Windows\": {{\n"
        "      \"sid\": \"{}\"\n"
        "    }}\n"
        "  }},\n"
        "  \"app_data_root\": \"{}\",\n"
        "  \"generation\": {},\n"
        "  \"session_token_hash\": \"{}\"\n"
        "}}",
        key(), context.owner.sid, json_text(path_text(context.owner.app_data_root)), generation,
        *management::hash_session_token(TOKEN));
  }

  void arm_core(DWORD pid) {
    // Kept so TearDown can disarm it even when the test stops early.
    armed_ = pid;
    test_support::arm_termination_failure(pid, ERROR_GEN_FAILURE);
  }

  // Shared across tests, which is why SetUp clears the service-root files and owner files by hand.
  CoreStartSite& site = CoreStartSite::instance();
  test_support::ServiceLoop loop;
  log::Capture events;
  StartContext context;
  // Zero means no core was armed to fail termination.
  DWORD armed_ = 0;
};

// ---- Preparation ---------------------------------------------------------------------------

TEST_F(start_road, a_first_start_prepares_the_owner_directory_and_the_start_configuration) {
  // A fresh owner, since this test starts no core.
  use_fresh_owner();
  seed_desired_state();  // with writer settings of its own
  const std::string desired_before = read_text_file(desired_path());
  const std::string active_before = seed_active_owner();

  // Nothing here waits for the core manager, which a running start or stop may hold.
  auto held = std::async(std::launch::async, [this] {
    // The preparation runs while the CORE_MANAGER lock is held on another thread; if it tried to
    // take that lock it would never finish and the 20-second wait below would fail.
    return loop.run([](StartContext& context) -> asio::awaitable<result<void>> {
      auto manager = co_await CORE_MANAGER()->lock();
      co_return co_await prepare_start_runtime(context);
    }(context));
  });
  ASSERT_EQ(held.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the preparation waited for CORE_MANAGER";
  const auto outcome = held.get();
  ASSERT_TRUE(outcome) << fmt::format("{:#}", outcome.error());

  // owner.json holds only the Windows identity, pretty-printed.
  EXPECT_EQ(read_text_file(owner_directory() / L"owner.json"),
            fmt::format("{{\n  \"Windows\": {{\n    \"sid\": \"{}\"\n  }}\n}}", context.owner.sid));
  for (const fs::path& directory :
       {owner_directory(), owner_directory() / L"logs", owner_directory() / L"runtime"}) {
    SCOPED_TRACE(path_text(directory));
    EXPECT_EQ(sddl_of(directory), PRIVATE);
  }

  ASSERT_TRUE(context.prepared.has_value());
  const TolmConfig& config = context.prepared->tolm_config;
  // The approved core replaces the client core path of the request.
  EXPECT_EQ(config.core_config.core_path, path_text(approved_core()));
  EXPECT_EQ(config.core_config.core_ipc_path,
            fmt::format("\\\\.\\pipe\\quarn-pelk-production-{}", key()));
  EXPECT_EQ(config.core_config.config_dir, path_text(owner_directory() / L"runtime"));
  // The writer settings come from the preparation (10485760 bytes, 8), not from the desired
  // state's 4096/2 or 1234/3.
  EXPECT_EQ(config.log_config, (WriterConfig{path_text(owner_directory() / L"logs"), 10485760, 8}));

  // Neither the owner's wish nor the active owner is touched.
  EXPECT_EQ(read_text_file(desired_path()), desired_before);
  EXPECT_EQ(read_text_file(active_path()), active_before);
  // Preparation alone never starts a core.
  EXPECT_EQ(core_pid(), 0u);
}

TEST_F(start_road, a_relative_core_path_is_refused_before_anything_is_created) {
  use_fresh_owner();
  // A path with no drive or root.
  context.request.runtime.core_path = "client\\quarn-pelk.exe";
  const auto outcome = prepare();
  ASSERT_FALSE(outcome);
  const ServiceError* service = outcome.error().find_service_error();
  ASSERT_NE(service, nullptr) << fmt::format("{:#}", outcome.error());
  EXPECT_EQ(service->code, ServiceErrorCode::InvalidRuntimeAsset);
  // The refusal carries a single error link, and nothing on disk or in the context shows the
  // preparation ran.
  EXPECT_EQ(outcome.error().links().size(), 1u);
  EXPECT_FALSE(present(owner_directory()));
  EXPECT_FALSE(context.prepared.has_value());
}

// Each failure of the route's own steps: its code and message, the owner's wish and the active
// owner unchanged, nothing prepared.
TEST_F(start_road, failures_of_the_owner_directory_steps_end_the_preparation) {
  // arrange plants the fault after the common seeding; prefix gives the start the formatted error
  // chain must have.
  struct Case {
    const char* name;
    std::function<void(start_road&)> arrange;
    std::function<std::string(start_road&)> prefix;
  };
  // Each case adds one fault inside the owner directory after the common seeding, and expects the
  // same error code, its own message start, and no runtime directory.
  const std::vector<Case> cases = {
      {"owner directory owned by another user",
       [](start_road& t) {
         ASSERT_TRUE(test_support::seed_security(t.owner_directory(),
                                                 fmt::format("O:{}D:(A;;FA;;;WD)", FOREIGN_OWNER)));
       },
       [](start_road&) { return std::string("failed to secure owner state root: "); }},
      {"owner identity cannot be written",
       [](start_road& t) {
         // A directory in the temporary file's place makes the identity write fail, since
         // owner.json is written through that temporary path.
         ASSERT_TRUE(::CreateDirectoryW((t.owner_directory() / L"owner.json.tmp").c_str(), nullptr));
       },
       [](start_road& t) {
         return fmt::format("failed to persist owner identity: failed to write owner identity {}: ",
                            path_text(t.owner_directory() / L"owner.json.tmp"));
       }},
      {"a file where logs belongs",
       [](start_road& t) {
         ASSERT_TRUE(write_text_file(t.owner_directory() / L"logs", "not a directory"));
       },
       [](start_road&) { return std::string("failed to create owner log directory: "); }},
      {"logs owned by another user",
       [](start_road& t) {
         // Logs exists with a file in it but belongs to the foreign SID, so the step that secures
         // it fails; its path appears quoted in the message.
         const fs::path logs = t.owner_directory() / L"logs";
         ASSERT_TRUE(::CreateDirectoryW(logs.c_str(), nullptr));
         ASSERT_TRUE(write_text_file(logs / L"core.log", "kept"));
         ASSERT_TRUE(test_support::seed_security(logs, fmt::format("O:{}D:(A;;FA;;;WD)",
                                                                    FOREIGN_OWNER)));
       },
       [](start_road& t) {
         return fmt::format("failed to secure owner directory {}: ",
                            debug_quote(path_text(t.owner_directory() / L"logs")));
       }},
  };
  // TEST_F sets the fixture up only once, so each case tears down and sets up again itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    use_fresh_owner();
    seed_desired_state();
    ASSERT_TRUE(write_text_file(owner_directory() / L"kept.txt", "the directory is not empty"));
    const std::string desired_before = read_text_file(desired_path());
    const std::string active_before = seed_active_owner();
    c.arrange(*this);

    const auto outcome = prepare();
    ASSERT_FALSE(outcome);
    const ServiceError* service = outcome.error().find_service_error();
    ASSERT_NE(service, nullptr) << fmt::format("{:#}", outcome.error());
    EXPECT_EQ(service->code, ServiceErrorCode::InvalidRuntimeAsset);
    const std::string message = fmt::format("{:#}", outcome.error());
    EXPECT_TRUE(message.starts_with(c.prefix(*this))) << message;
    EXPECT_EQ(read_text_file(desired_path()), desired_before);
    EXPECT_EQ(read_text_file(active_path()), active_before);
    EXPECT_FALSE(context.prepared.has_value());
    // Each fault comes before the runtime directory is made, so none exists.
    EXPECT_FALSE(present(owner_directory() / L"runtime"));
  }
}

// ---- Commit --------------------------------------------------------------------------------

TEST_F(start_road, a_commit_hands_out_the_next_owner_generation) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // owner-generation.json before; none: missing
    std::uint64_t next;
  };
  // Cases: the largest 64-bit value stays as it is instead of wrapping; an extra key disappears
  // when the file is rewritten; a one-element array is read like the object form.
  const std::vector<Case> cases = {
      {"no generation yet", std::nullopt, 1},
      {"41", "{\n  \"generation\": 41\n}", 42},
      {"the largest stays", "{\"generation\":18446744073709551615}", 18446744073709551615u},
      {"an extra key is dropped", "{\"generation\":7,\"note\":\"kept by nobody\"}", 8},
      {"an array of one number", "[41]", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const DesiredState earlier = seed_desired_state();
    if (c.stored) {
      ASSERT_TRUE(write_text_file(generation_path(), *c.stored));
    }
    prepare_and_start();
    // Copied now because the commit empties context.prepared.
    const TolmConfig prepared = context.prepared->tolm_config;
    const std::uint32_t pid = core_pid();

    const auto committed = commit();
    ASSERT_TRUE(committed) << fmt::format("{:#}", committed.error());
    EXPECT_EQ(committed->generation, c.next);
    // The file is always rewritten in the pretty object form, whatever form was read.
    EXPECT_EQ(read_text_file(generation_path()),
              fmt::format("{{\n  \"generation\": {}\n}}", c.next));
    EXPECT_EQ(read_text_file(active_path()), expected_active_owner(c.next));
    ASSERT_TRUE(context.committed.has_value());
    EXPECT_EQ(*context.committed, *committed);
    EXPECT_EQ(committed->owner_key, key());
    EXPECT_EQ(committed->session_token_hash, *management::hash_session_token(TOKEN));
    EXPECT_FALSE(context.prepared.has_value());

    // The wish is rewritten as running with the prepared configuration, and its generation goes
    // from 5 to 6.
    const auto wish = stored_desired();
    ASSERT_TRUE(wish.has_value());
    EXPECT_TRUE(wish->core_should_be_running);
    EXPECT_EQ(wish->last_tolm_config, prepared);
    EXPECT_EQ(wish->last_writer_config, prepared.log_config);
    EXPECT_EQ(wish->generation, earlier.generation + 1);

    // Only the hash of the token is stored; the token itself is in none of these files.
    for (const fs::path& file : {generation_path(), active_path(), desired_path(),
                                 owner_directory() / L"owner.json"}) {
      EXPECT_EQ(read_text_file(file).find(TOKEN), std::string::npos) << path_text(file);
    }
    // The commit keeps the core it found running and does not start another.
    EXPECT_EQ(core_pid(), pid);
    EXPECT_TRUE(test_support::process_running(pid));
  }
}

// The owner's directory refuses the desired-state write: a WARN, and the commit goes on.
TEST_F(start_road, a_desired_state_that_cannot_be_written_only_warns) {
  // The test user's owner, because this test starts a core.
  seed_desired_state();
  prepare_and_start();
  const std::string desired_before = read_text_file(desired_path());
  // The directory's owner changes only after the start, so the preparation succeeds and only the
  // commit's desired-state write is refused.
  ASSERT_TRUE(test_support::seed_security(owner_directory(),
                                          fmt::format("O:{}D:(A;;FA;;;WD)", FOREIGN_OWNER)));

  const auto committed = commit();
  ASSERT_TRUE(committed) << fmt::format("{:#}", committed.error());
  // Generation 1 because SetUp deleted the generation file.
  EXPECT_EQ(committed->generation, 1u);
  EXPECT_EQ(read_text_file(active_path()), expected_active_owner(1));
  EXPECT_EQ(read_text_file(desired_path()), desired_before);
  const std::string prefix =
      fmt::format("Failed to persist owner desired state {}; continuing with live core state: ",
                  path_text(desired_path()));
  // Exactly one matching warning on the desired-state log target, so the failure is reported once.
  int warnings = 0;
  for (const auto& event : events.events()) {
    if (event.level == log::Level::Warn && event.target == desired::desired_log_target &&
        event.message.starts_with(prefix)) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_NE(core_pid(), 0u);
}

TEST_F(start_road, a_commit_sweeps_the_stale_runtime_entries_that_the_preparation_found) {
  ::CreateDirectoryW((site.root() / L"users").c_str(), nullptr);
  ::CreateDirectoryW(owner_directory().c_str(), nullptr);
  // Both stale entries exist before the preparation, which records them in stale_directories.
  const fs::path generation = owner_directory() / L"runtime.generation-12";
  const fs::path backup = owner_directory() / L"runtime.backup";
  ASSERT_TRUE(::CreateDirectoryW(generation.c_str(), nullptr));
  ASSERT_TRUE(write_text_file(generation / L"config.yaml", "old"));
  ASSERT_TRUE(::CreateDirectoryW(backup.c_str(), nullptr));
  prepare_and_start();
  ASSERT_EQ(context.prepared->stale_directories.size(), 2u);

  const auto committed = commit();
  ASSERT_TRUE(committed) << fmt::format("{:#}", committed.error());
  // The sweep may finish after the commit returns, so removal is polled for.
  EXPECT_TRUE(test_support::eventually([&] { return !present(generation) && !present(backup); }));
  // The runtime directory the preparation made is not swept.
  EXPECT_TRUE(present(owner_directory() / L"runtime" / L"config.yaml"));
}

// The root as text: what is not Unicode in the path is written as U+FFFD.
TEST_F(start_road, an_app_data_root_that_is_not_unicode_is_written_with_replacement_characters) {
  use_fresh_owner();
  const auto prepared = prepare();
  ASSERT_TRUE(prepared) << fmt::format("{:#}", prepared.error());
  // An unpaired high surrogate, which is not valid UTF-16.
  const wchar_t unpaired = 0xD800;
  // Set after the preparation, so only the commit's conversion to text meets it.
  context.owner.app_data_root = std::wstring(L"\\\\?\\C:\\Users\\o\\") + unpaired + L"x";

  const auto committed = commit();
  ASSERT_TRUE(committed) << fmt::format("{:#}", committed.error());
  // The literal is split so that x is not read as part of the hex escape.
  const std::string replaced = "\\\\?\\C:\\Users\\o\\\xEF\xBF\xBD" "x";
  EXPECT_EQ(committed->app_data_root, replaced);
  // The stored JSON doubles the backslashes of the replaced text.
  EXPECT_NE(read_text_file(active_path())
                .find(fmt::format("\"app_data_root\": \"{}\"", json_text(replaced))),
            std::string::npos)
      << read_text_file(active_path());
}

// ---- Rollback ------------------------------------------------------------------------------

// A generation file that is not JSON fails every commit: the core is stopped again, the owner is
// neither active nor wished running, and the file and the stale entries stay as they were.
TEST_F(start_road, a_failed_commit_rolls_the_start_back) {
  seed_desired_state();
  // A stale entry the preparation finds, used to show that no sweep runs after a failed commit.
  const fs::path stale = owner_directory() / L"runtime.staging-3-4";
  ASSERT_TRUE(write_text_file(stale, "old"));
  const std::string corrupt = "generation forty-one";
  ASSERT_TRUE(write_text_file(generation_path(), corrupt));
  prepare_and_start();
  const DWORD pid = core_pid();
  // The process is watched by handle, so its exit can be checked after the manager no longer knows
  // its pid.
  test_support::WatchedProcess core(pid);
  ASSERT_TRUE(core.valid());
  // An active owner exists before the commit, yet after the rollback none does.
  seed_active_owner();

  const auto committed = commit();
  ASSERT_FALSE(committed);
  const std::string message = fmt::format("{:#}", committed.error());
  EXPECT_TRUE(
      message.starts_with(fmt::format("failed to parse state {}: ", path_text(generation_path()))))
      << message;
  // The rollback succeeded, so no rollback failure joins the chain.
  EXPECT_EQ(message.find("roll back"), std::string::npos) << message;
  EXPECT_EQ(committed.error().links().size(), 2u);

  EXPECT_TRUE(core.exit_code().has_value());
  EXPECT_EQ(core_pid(), 0u);
  // The stop succeeded, so health does not become Fatal.
  EXPECT_NE(core_health(), ServiceState::Fatal);
  const auto wish = stored_desired();
  ASSERT_TRUE(wish.has_value());
  EXPECT_FALSE(wish->core_should_be_running);
  EXPECT_EQ(wish->generation, 7u);  // 5, running at 6 by the commit, stopped at 7
  EXPECT_FALSE(present(active_path()));
  EXPECT_EQ(read_text_file(generation_path()), corrupt);
  EXPECT_FALSE(context.prepared.has_value());
  EXPECT_FALSE(context.committed.has_value());
  ::Sleep(200);  // a sweep, were one started, would have removed it by now
  // The staging file is still present.
  EXPECT_TRUE(present(stale));
}

// The core cannot be ended: CORE_HEALTH Fatal, the owner state as the commit left it, and both
// chains in one message.
TEST_F(start_road, a_core_that_cannot_be_stopped_leaves_the_owner_state_alone) {
  seed_desired_state();
  // Any commit fails on this generation file, forcing the rollback path.
  ASSERT_TRUE(write_text_file(generation_path(), "not json"));
  prepare_and_start();
  const DWORD pid = core_pid();
  const std::string active_before = seed_active_owner();
  // Ending this core now fails, so the rollback's stop fails.
  arm_core(pid);

  const auto committed = commit();
  ASSERT_FALSE(committed);
  const std::string message = fmt::format("{:#}", committed.error());
  // One link here, against two when the rollback succeeds.
  EXPECT_EQ(committed.error().links().size(), 1u);
  const std::string commit_chain =
      fmt::format("failed to parse state {}: ", path_text(generation_path()));
  const std::string rollback = "; failed to roll back uncommitted owner core: ";
  const std::string terminate = "failed to terminate owner core during rollback: ";
  const std::string stop = fmt::format("failed to kill child Some({}): ", pid);
  EXPECT_TRUE(message.starts_with(commit_chain)) << message;
  // Each part of the commit and rollback chains appears exactly once in the message.
  for (const std::string& part : {commit_chain, rollback, terminate, stop}) {
    const auto at = message.find(part);
    ASSERT_NE(at, std::string::npos) << part << " in " << message;
    EXPECT_EQ(message.find(part, at + 1), std::string::npos) << part << " in " << message;
  }
  // The rollback, terminate and stop failures appear nested in that order.
  EXPECT_LT(message.find(rollback), message.find(terminate));
  EXPECT_LT(message.find(terminate), message.find(stop));

  EXPECT_EQ(core_health(), ServiceState::Fatal);
  EXPECT_TRUE(test_support::process_running(pid));
  // The active-owner file is left as it was, unlike the successful rollback that removed it.
  EXPECT_EQ(read_text_file(active_path()), active_before);
  // As the commit wrote it (5 + 1), not marked stopped after it.
  const auto wish = stored_desired();
  ASSERT_TRUE(wish.has_value());
  EXPECT_TRUE(wish->core_should_be_running);
  EXPECT_EQ(wish->generation, 6u);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::server
