/*
 * Tests the core runtime record, a JSON file in the service's runtime directory holding the core's
 * pid, IPC pipe path and process identity (executable and start time). The fixture gives each test
 * its own service root inside a temporary sandbox and a ServicePathsSource lambda that resolves
 * paths from that root. The record, read and remove helpers run the detail:: coroutines to
 * completion through run. The tests check the pretty layout on disk, creation of a missing
 * directory, refusal for processes that cannot be identified, reuse of a leftover temporary, a
 * failed replace, the reader's parsing rules and silent removal.
 */
#include "core/runtime.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/paths/private_service.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/sddl.hpp"
#include "support/file_security_emulation.hpp"
#include "support/processes.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core {
namespace {

namespace fs = std::filesystem;
using platform::path_text;
using test_support::HelperProgram;
using test_support::Spawned;

// Blocks on the awaitable through run_to_completion and returns its value, so plain test bodies
// can drive coroutines.
template <class T>
T run(boost::asio::awaitable<T> operation) {
  return test_support::run_to_completion(std::move(operation));
}

void run_remove(ServicePathsSource source) {
  // remove_core_runtime_record is awaited inside a wrapper that yields a bool because run needs a
  // value to return; that true is discarded.
  auto removal = [](ServicePathsSource s) -> boost::asio::awaitable<bool> {
    co_await detail::remove_core_runtime_record(std::move(s));
    co_return true;
  };
  run(removal(std::move(source)));
}

// The names in a directory, sorted; empty when it does not exist.
std::vector<std::wstring> directory_names(const fs::path& directory) {
  std::vector<std::wstring> names;
  std::error_code ec;
  // With the error_code overload, a missing directory does not throw: the iterator starts at end
  // and the list stays empty.
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    names.push_back(entry.path().filename().wstring());
  }
  // Sorting makes comparisons independent of the order of iteration.
  std::sort(names.begin(), names.end());
  return names;
}

// Escapes only backslash and double quote, which is all the pipe and executable paths here need;
// for example \\.\pipe\p becomes \\\\.\\pipe\\p.
std::string json_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Only core_ipc_path is set; every other setting keeps its default.
TolmConfig config_with_pipe(std::string pipe) {
  TolmConfig config;
  config.core_config.core_ipc_path = std::move(pipe);
  return config;
}

// A service root of the test's own; `runtime` is secured as the service owner lock secures it
// at start-up, unless a test wants it missing.
class core_runtime_record : public ::testing::Test {
 protected:
  fs::path root() const { return sandbox / L"orvi-service"; }
  paths::ServicePaths service_paths() const { return paths::service_paths_for(root()); }
  fs::path record_path() const { return service_paths().core_record_file; }
  // The temporary sits beside the record, with ".tmp" appended to the full file name.
  fs::path temporary_path() const { return record_path().native() + L".tmp"; }
  ServicePathsSource source() const {
    // Captures the root by value; each call resolves the paths again from that root.
    return [root = root()]() -> result<paths::ServicePaths> {
      return paths::service_paths_for(root);
    };
  }

  // Creates the root itself, then has ensure_private_service_directory create runtime_dir under
  // PRIVATE_DIRECTORY_SDDL with migrate_owner set.
  void secure_runtime() {
    ASSERT_TRUE(::CreateDirectoryW(root().c_str(), nullptr));
    const auto secured = paths::ensure_private_service_directory(
        service_paths().runtime_dir, PRIVATE_DIRECTORY_SDDL, {.migrate_owner = true});
    ASSERT_TRUE(secured) << fmt::format("{:#}", secured.error());
  }

  // The pid is optional so a test can stand for a spawned core that exposed no process ID.
  result<void> record(std::optional<std::uint32_t> pid, const std::string& pipe,
                      const std::string& label) {
    return run(detail::record_core_runtime(pid, config_with_pipe(pipe), label, source()));
  }
  result<std::optional<CoreRuntimeRecord>> read() {
    return run(detail::read_core_runtime_record(source()));
  }
  void remove() { run_remove(source()); }

  // When the lookup fails, this records a test failure and returns an empty identity, so the test
  // can carry on with a value that will not match.
  ProcessIdentity identity_of(DWORD pid) {
    const auto identity = process_identity(pid);
    EXPECT_TRUE(identity && identity->has_value());
    return identity && identity->has_value() ? **identity : ProcessIdentity{};
  }

  test_support::ScopedFileSecurityStore store;
  test_support::TempDirectory sandbox;
  HelperProgram helper;
};

TEST_F(core_runtime_record, is_written_pretty_and_reads_back_equal) {
  secure_runtime();
  // A helper running "sleep" keeps a live process whose identity can be read.
  Spawned core(helper.path(), L"sleep");
  const std::string pipe = "\\\\.\\pipe\\quarn-pelk-production-501";

  const auto written = record(core.pid(), pipe, "after start");
  ASSERT_TRUE(written) << fmt::format("{:#}", written.error());

  const ProcessIdentity identity = identity_of(core.pid());
  // Pins the exact pretty form: two-space indent, keys in the order pid, ipc_path, identity, and
  // no trailing newline.
  EXPECT_EQ(test_support::read_text_file(record_path()),
            fmt::format("{{\n"
                        "  \"pid\": {},\n"
                        "  \"ipc_path\": \"{}\",\n"
                        "  \"identity\": {{\n"
                        "    \"executable\": \"{}\",\n"
                        "    \"started_at\": {}\n"
                        "  }}\n"
                        "}}",
                        core.pid(), json_escaped(pipe), json_escaped(identity.executable),
                        identity.started_at));
  // Only the record: the temporary was moved into place.
  EXPECT_EQ(directory_names(service_paths().runtime_dir),
            std::vector<std::wstring>{L"orvi-service.core.json"});

  const auto back = read();
  ASSERT_TRUE(back) << fmt::format("{:#}", back.error());
  ASSERT_TRUE(back->has_value());
  // The record read back equals the one written, identity included.
  EXPECT_EQ(**back, (CoreRuntimeRecord{core.pid(), pipe, identity}));
}

TEST_F(core_runtime_record, creates_the_missing_runtime_directory_with_its_parents) {
  Spawned core(helper.path(), L"sleep");
  // No secure_runtime here, so the root is missing and recording has to create the runtime
  // directory and its parents.
  ASSERT_FALSE(fs::exists(root()));

  const auto written = record(core.pid(), "\\\\.\\pipe\\p", "after restart");
  ASSERT_TRUE(written) << fmt::format("{:#}", written.error());
  const auto back = read();
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->pid, core.pid());
}

TEST_F(core_runtime_record, is_never_written_for_a_process_that_cannot_be_identified) {
  Spawned exited(helper.path(), L"exit 0");
  exited.wait_for_exit();  // the open handle keeps the id from passing to another process

  // Without a pid, recording fails with its own message before any identity lookup.
  const auto no_pid = record(std::nullopt, "\\\\.\\pipe\\p", "after start");
  ASSERT_FALSE(no_pid);
  EXPECT_EQ(no_pid.error().chain(), "spawned core did not expose a process ID");

  // An exited process fails identification, and the error names the pid and the label.
  const auto gone = record(exited.pid(), "\\\\.\\pipe\\p", "after restart");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().chain(),
            fmt::format("core process {} exited before runtime record after restart",
                        exited.pid()));

  // Not even the directory.
  EXPECT_TRUE(directory_names(sandbox.path()).empty());
}

TEST_F(core_runtime_record, reuses_a_leftover_temporary_and_leaves_only_the_record) {
  secure_runtime();
  const std::string leftover(4096, 'x');  // longer than any record: a stale tail would show
  ASSERT_TRUE(test_support::write_text_file(temporary_path(), leftover));
  Spawned core(helper.path(), L"sleep");

  // The leftover is 4096 bytes of 'x'; the read below succeeds only if none of it trails the new
  // JSON.
  const auto written = record(core.pid(), "\\\\.\\pipe\\p", "after start");
  ASSERT_TRUE(written) << fmt::format("{:#}", written.error());

  // The temporary was moved into place, so only the record remains.
  EXPECT_EQ(directory_names(service_paths().runtime_dir),
            std::vector<std::wstring>{L"orvi-service.core.json"});
  const auto back = read();
  ASSERT_TRUE(back) << fmt::format("{:#}", back.error());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->pid, core.pid());
}

TEST_F(core_runtime_record, a_failed_replace_keeps_the_old_record) {
  secure_runtime();
  Spawned first(helper.path(), L"sleep");
  Spawned second(helper.path(), L"sleep");
  ASSERT_TRUE(record(first.pid(), "\\\\.\\pipe\\first", "after start"));
  const std::string old_text = test_support::read_text_file(record_path());

  {
    // A reader that does not let the file be replaced while it holds it.
    platform::unique_hfile held(::CreateFileW(record_path().c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    // The replace fails while the reader holds the file.
    const auto written = record(second.pid(), "\\\\.\\pipe\\second", "after start");
    ASSERT_FALSE(written);
    const std::string prefix =
        fmt::format("failed to write core runtime record after start: failed to replace core "
                    "runtime record {}: ",
                    path_text(record_path()));
    // Only the prefix is compared, because the rest is the OS error text.
    EXPECT_EQ(written.error().chain().substr(0, prefix.size()), prefix)
        << written.error().chain();
    EXPECT_TRUE(written.error().os_code().has_value());
  }

  // The failed replace left the old record byte for byte.
  EXPECT_EQ(test_support::read_text_file(record_path()), old_text);
  // The next write goes through, over the temporary that the failure left.
  ASSERT_TRUE(record(second.pid(), "\\\\.\\pipe\\second", "after restart"));
  const auto back = read();
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->ipc_path, "\\\\.\\pipe\\second");
  EXPECT_EQ(directory_names(service_paths().runtime_dir),
            std::vector<std::wstring>{L"orvi-service.core.json"});
}

// `name` becomes the suffix of the test name through the generator passed to
// INSTANTIATE_TEST_SUITE_P.
struct reading_case {
  const char* name;
  const char* document;
  // The reader's own error, under "invalid core runtime record <path>"; empty: read.
  const char* error;
};

class core_runtime_record_reading : public core_runtime_record,
                                    public ::testing::WithParamInterface<reading_case> {};

TEST_P(core_runtime_record_reading, follows_the_record_rules) {
  secure_runtime();
  // The raw document is written as the record and then parsed by the reader.
  ASSERT_TRUE(test_support::write_text_file(record_path(), GetParam().document));

  const auto back = read();
  if (std::string_view(GetParam().error).empty()) {
    ASSERT_TRUE(back) << fmt::format("{:#}", back.error());
    ASSERT_TRUE(back->has_value());
    // Both accepted documents must decode to pid 7, pipe \\.\pipe\p, executable \\?\C:\core.exe
    // and started_at 133.
    EXPECT_EQ(**back, (CoreRuntimeRecord{7, "\\\\.\\pipe\\p", {"\\\\?\\C:\\core.exe", 133}}));
    return;
  }
  ASSERT_FALSE(back);
  // The reader's error comes after a prefix naming the record's path.
  EXPECT_EQ(back.error().chain(), fmt::format("invalid core runtime record {}: {}",
                                              path_text(record_path()), GetParam().error));
  // An unreadable record stays for an administrator to look at.
  EXPECT_EQ(test_support::read_text_file(record_path()), GetParam().document);
}

INSTANTIATE_TEST_SUITE_P(
    documents, core_runtime_record_reading,
    ::testing::Values(
        reading_case{"extra_key",
                     R"({"pid":7,"ipc_path":"\\\\.\\pipe\\p","extra":[1,{"a":null}],)"
                     R"("identity":{"executable":"\\\\?\\C:\\core.exe","started_at":133}})",
                     ""},
        reading_case{"array_form", R"([7,"\\\\.\\pipe\\p",["\\\\?\\C:\\core.exe",133]])", ""},
        reading_case{"missing_identity", "{\n  \"pid\": 7,\n  \"ipc_path\": \"p\"\n}",
                     "missing field `identity` at line 4 column 1"},
        reading_case{"duplicate_key", R"({"pid":7,"pid":8})",
                     "duplicate field `pid` at line 1 column 14"},
        reading_case{"short_array", R"([7,"p"])",
                     "invalid length 2, expected struct CoreRuntimeRecord with 3 elements at line "
                     "1 column 7"},
        reading_case{"not_a_record", "42",
                     "invalid type: integer `42`, expected struct CoreRuntimeRecord at line 1 "
                     "column 1"},
        reading_case{"not_json", "{pid", "key must be a string at line 1 column 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(core_runtime_record, reading_gives_nothing_without_a_file_and_names_other_failures) {
  // With no service root at all, reading gives an empty optional, not an error.
  const auto without_root = read();
  ASSERT_TRUE(without_root) << fmt::format("{:#}", without_root.error());
  EXPECT_FALSE(without_root->has_value());

  secure_runtime();
  const auto without_file = read();
  ASSERT_TRUE(without_file) << fmt::format("{:#}", without_file.error());
  EXPECT_FALSE(without_file->has_value());

  // A directory where the record should be cannot be read as one.
  ASSERT_TRUE(::CreateDirectoryW(record_path().c_str(), nullptr));
  const auto unreadable = read();
  ASSERT_FALSE(unreadable);
  // Only the top message is compared; the OS detail is checked separately through os_code.
  EXPECT_EQ(unreadable.error().message(),
            fmt::format("failed to read core runtime record {}", path_text(record_path())));
  EXPECT_TRUE(unreadable.error().os_code().has_value());

  // An error from the source itself passes through unchanged.
  const auto no_root = run(detail::read_core_runtime_record(
      []() -> result<paths::ServicePaths> { return Error::msg("no service root"); }));
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().chain(), "no service root");
}

TEST_F(core_runtime_record, removing_is_silent_and_never_fails) {
  secure_runtime();
  Spawned core(helper.path(), L"sleep");
  ASSERT_TRUE(record(core.pid(), "\\\\.\\pipe\\p", "after start"));

  // The capture starts after the record is written, so only removal's events are seen.
  log::Capture log;
  remove();
  // The second removal finds nothing and still logs nothing.
  EXPECT_FALSE(fs::exists(record_path()));
  remove();  // nothing left to remove
  EXPECT_TRUE(log.events().empty());

  // A failing source is the one case that logs: a single Warn under runtime_log_target.
  run_remove([]() -> result<paths::ServicePaths> {
    return Error::msg("no service root").context("outer");
  });
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, runtime_log_target);
  // The message carries only the outer context "outer", not the inner "no service root".
  EXPECT_EQ(events[0].message, "Could not locate core runtime record for cleanup: outer");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core
