// Preparation, commit and staging in place of an owner's runtime generation, on real files: an
// owner whose application data root the test fills, an owner directory under a sandbox, and a
// service root of the test process's own with an approved core (for staging).
#include "core/runtime_generation/lifecycle.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/debug_format.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/runtime_generation/assets.hpp"
#include "core/runtime_generation/manifest.hpp"
#include "core/runtime_generation/staging.hpp"
#include "core/sddl.hpp"
#include "support/child_process.hpp"
#include "support/file_security_emulation.hpp"
#include "support/runtime_refresh_looper.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {
namespace {

namespace fs = std::filesystem;
using platform::narrow;
using platform::path_text;
using platform::widen;
using test_support::final_path_of;
using test_support::read_text_file;
using test_support::write_text_file;

// Runs the coroutine to completion and returns its result, so preparation, commit and staging read
// as plain calls.
template <class T>
T run(boost::asio::awaitable<T> operation) {
  return test_support::run_to_completion(std::move(operation));
}

// Returns "<absent>" for a missing field, so a missing field fails comparisons visibly instead of
// matching an empty value.
std::string field(const log::Event& event, std::string_view name) {
  for (const auto& f : event.fields) {
    if (f.name == name) return f.value;
  }
  return "<absent>";
}

// copied/skipped/discarded of the one INFO event `message`.
std::string counts(const log::Capture& capture, std::string_view message) {
  const auto events = capture.find(log::Level::Info, message);
  // Any number of events other than one yields "N events", which fails the comparison with a
  // readable message.
  if (events.size() != 1) return fmt::format("{} events", events.size());
  return fmt::format("copied={} skipped={} discarded={}", field(events[0], "copied"),
                     field(events[0], "skipped"), field(events[0], "discarded"));
}

// A handle that shares reading and writing but not deletion: Windows refuses to delete the file
// or to move another over it while it is open.
platform::unique_hfile hold(const fs::path& path) {
  return platform::unique_hfile(CreateFileW(path.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
}

// The file index identifies the file itself, so an equal index shows a destination was left in
// place rather than replaced; it is 0 when the file cannot be opened.
std::uint64_t file_index(const fs::path& path) {
  platform::unique_hfile file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, platform::SHARE_ALL,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file || !GetFileInformationByHandle(file.get(), &info)) return 0;
  return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

bool present(const fs::path& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A missing or unparseable manifest reads as empty, so a record lookup finds nothing in either
// case.
RuntimeManifest manifest_on_disk(const fs::path& generation) {
  auto parsed = parse_runtime_manifest(read_text_file(generation / L".runtime-manifest.json"));
  return parsed ? *parsed : RuntimeManifest{};
}

const ServiceError* service_error(const Error& error) { return error.find_service_error(); }

// The test process's service root, made once: `cores` holds the approved quarn-pelk.exe and a
// second approved core, each beside a client copy in `client`.
struct ServiceRoot {
  fs::path base;
  fs::path root;
  // Creates a base under the temp directory, made unique by process id and tick count, and
  // resolves the service paths from it as if the known-folder lookup had returned it.
  ServiceRoot() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    base = fs::path(std::wstring(temp, length)) /
           widen(fmt::format("orvi-lifecycle-{}-{}", GetCurrentProcessId(), GetTickCount64()));
    CreateDirectoryW(base.c_str(), nullptr);
    auto resolved = paths::resolve_service_paths_from(paths::KnownFolderOutcome{S_OK, base.native()},
                                                      L"orvi-lifecycle-test");
    // An empty root marks failed resolution; SetUp asserts on it.
    root = resolved ? resolved->root : fs::path();
    for (const fs::path& dir : {root, root / L"cores", base / L"client"}) {
      CreateDirectoryW(dir.c_str(), nullptr);
    }
    for (const wchar_t* name : {L"quarn-pelk.exe", L"quarn-pelk-next.exe"}) {
      write_text_file(root / L"cores" / name, "MZ core");
      // A copy keeps the time, so the client's core matches the approved one.
      CopyFileW((root / L"cores" / name).c_str(), (base / L"client" / name).c_str(), FALSE);
    }
  }
  // Removes the whole base tree, the client copies included.
  ~ServiceRoot() { test_support::TempDirectory::remove_tree(base.native()); }
};

ServiceRoot& service_root() {
  // Built on first use and kept for the process, so every test shares one service root and its
  // cores.
  static ServiceRoot root;
  return root;
}

// An owner whose application data root holds two asset sources, and a bundle that copies them
// and declares two provider caches. The owner directory does not exist yet.
class runtime_lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_support::set_default_security(L"C:\\", test_support::TRUSTED_DIRECTORY));
    for (const wchar_t* dir : {L"AppData", L"AppData\\app", L"AppData\\app\\rules"}) {
      ASSERT_TRUE(CreateDirectoryW((sandbox / dir).c_str(), nullptr));
    }
    ASSERT_TRUE(write_text_file(app(L"geo.dat"), "geo-data"));
    ASSERT_TRUE(write_text_file(app(L"rules\\site.dat"), "site-rules"));
    owner.owner_key = "key";
    owner.sid = "S-1-5-21-1-2-3-1001";
    owner.app_data_root = final_path_of(sandbox / L"AppData");
    // Only the path is set; preparation creates users\key and the generation below it.
    owner_dir = fs::path(final_path_of(sandbox.path())) / L"users" / L"key";
    generation = owner_dir / L"runtime";

    const ServiceRoot& service = service_root();
    ASSERT_FALSE(service.root.empty());
    const std::string client_core = path_text(final_path_of(service.base / L"client\\quarn-pelk.exe"));
    // Maps the client's core to its approved copy under the service root; the bundle names the
    // client path and the config names the approved one.
    auto approved = resolve_approved_core(client_core);
    ASSERT_TRUE(approved) << approved.error().chain();
    core = *approved;

    bundle.yaml = "mode: rule\n";
    bundle.core_path = client_core;
    // Two assets, one of them in a subdirectory, given in backslash form to exercise
    // normalization.
    bundle.assets = {{source(L"geo.dat"), "geo.dat"}, {source(L"rules\\site.dat"), "rules\\site.dat"}};
    bundle.remote_providers = {{"providers/a.yaml", "https://example.test/a"},
                               {"providers/b.yaml", "https://example.test/b"}};
    config.core_config.core_path = path_text(core.approved_path);
    config.core_config.core_ipc_path = "\\\\.\\pipe\\orvi-lifecycle";
    // Log settings that preparation must pass through unchanged.
    config.log_config = WriterConfig{path_text(sandbox / L"logs"), 1 << 20, 3};
  }

  fs::path app(const wchar_t* relative) const { return sandbox / L"AppData\\app" / relative; }
  // Canonical text of a file under app, the form inspection accepts as a source.
  std::string source(const wchar_t* relative) const {
    return path_text(fs::path(final_path_of(sandbox / L"AppData\\app")) / relative);
  }

  result<PreparedRuntime> prepare() {
    return run(prepare_runtime_generation(owner, owner_dir, bundle, core, config));
  }
  // A start's two steps; gives the commit's outcome.
  result<void> start() {
    // A failed preparation is returned as it is, and nothing is materialized.
    auto prepared = prepare();
    if (!prepared) return std::move(prepared).error();
    return run(materialize_runtime_generation(*prepared));
  }

  test_support::ScopedFileSecurityStore store;
  test_support::TempDirectory sandbox;
  AuthenticatedOwner owner;
  fs::path owner_dir;
  fs::path generation;
  ApprovedCore core;
  RuntimeBundle bundle;
  TolmConfig config;
};

TEST_F(runtime_lifecycle, a_first_start_builds_the_generation_and_the_next_copies_nothing) {
  // Captures log events from here on, for the counts below.
  log::Capture capture;
  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().chain();
  // The prepared config points the core at the generation and its config.yaml while keeping the
  // approved core path and the log settings.
  EXPECT_EQ(prepared->tolm_config.core_config.config_dir, path_text(generation));
  EXPECT_EQ(prepared->tolm_config.core_config.config_path, path_text(generation / L"config.yaml"));
  EXPECT_EQ(prepared->tolm_config.core_config.core_path, config.core_config.core_path);
  EXPECT_EQ(prepared->tolm_config.log_config, config.log_config);
  EXPECT_EQ(prepared->yaml, bundle.yaml);
  EXPECT_TRUE(prepared->stale_directories.empty());
  auto security = test_support::security_sddl(generation);
  ASSERT_TRUE(security) << security.error().chain();
  // A protected DACL granting full access to SYSTEM and Administrators only, inherited by files
  // and subdirectories.
  EXPECT_EQ(*security, "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_FALSE(present(generation / L"config.yaml"));  // preparation writes nothing

  auto committed = run(materialize_runtime_generation(*prepared));
  ASSERT_TRUE(committed) << committed.error().chain();
  // Both assets are copied; discarded counts the two provider caches, which no record vouched for
  // even though neither file exists yet.
  EXPECT_EQ(counts(capture, "Prepared the runtime generation"), "copied=2 skipped=0 discarded=2");
  EXPECT_EQ(read_text_file(generation / L"geo.dat"), "geo-data");
  EXPECT_EQ(read_text_file(generation / L"rules\\site.dat"), "site-rules");
  EXPECT_EQ(read_text_file(generation / L"config.yaml"), bundle.yaml);
  const RuntimeManifest recorded = manifest_on_disk(generation);
  EXPECT_EQ(recorded.assets.size(), 2u);
  EXPECT_EQ(recorded.remote_providers.at("providers/a.yaml"), "https://example.test/a");
  EXPECT_TRUE(capture.find(log::Level::Warn, "Rebuilding the runtime generation from nothing: its "
                                             "manifest could not be read").empty());

  // The core fetched its provider caches meanwhile; the same bundle copies nothing again.
  ASSERT_TRUE(CreateDirectoryW((generation / L"providers").c_str(), nullptr));
  // Cache files as the core would leave them, to show that an unchanged provider keeps its cache.
  ASSERT_TRUE(write_text_file(generation / L"providers\\a.yaml", "fetched a"));
  ASSERT_TRUE(write_text_file(generation / L"providers\\b.yaml", "fetched b"));
  // Recorded so the next start can be shown not to rewrite geo.dat.
  const std::uint64_t geo_index = file_index(generation / L"geo.dat");
  capture.clear();
  bundle.yaml = "mode: global\n";
  ASSERT_TRUE(start());
  // Unchanged sources are skipped and unchanged providers keep their caches; only config.yaml
  // takes the new YAML.
  EXPECT_EQ(counts(capture, "Prepared the runtime generation"), "copied=0 skipped=2 discarded=0");
  EXPECT_EQ(file_index(generation / L"geo.dat"), geo_index);
  EXPECT_EQ(read_text_file(generation / L"providers\\a.yaml"), "fetched a");
  EXPECT_EQ(read_text_file(generation / L"config.yaml"), "mode: global\n");

  // An unreadable manifest: a warning, and everything is made again.
  ASSERT_TRUE(write_text_file(generation / L".runtime-manifest.json", "{not json"));
  capture.clear();
  ASSERT_TRUE(start());
  // Exactly one warning under the assets target, whose detail names the manifest and the parse
  // failure.
  const auto warned = capture.find(
      log::Level::Warn, "Rebuilding the runtime generation from nothing: its manifest could not be read",
      assets_log_target);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(field(warned[0], "detail").rfind("runtime manifest ", 0), 0u) << field(warned[0], "detail");
  EXPECT_NE(field(warned[0], "detail").find("is unreadable: "), std::string::npos);
  // Without records nothing is vouched for: both assets are copied again and both caches deleted.
  EXPECT_EQ(counts(capture, "Prepared the runtime generation"), "copied=2 skipped=0 discarded=2");
  EXPECT_FALSE(present(generation / L"providers\\a.yaml"));
  EXPECT_FALSE(present(generation / L"providers\\b.yaml"));
  EXPECT_EQ(manifest_on_disk(generation).assets.size(), 2u);
}

TEST_F(runtime_lifecycle, a_changed_bundle_sweeps_what_it_dropped_but_never_an_invalid_record) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(CreateDirectoryW((generation / L"providers").c_str(), nullptr));
  ASSERT_TRUE(write_text_file(generation / L"providers\\a.yaml", "fetched a"));
  ASSERT_TRUE(write_text_file(generation / L"providers\\b.yaml", "fetched b"));
  // A manifest that records the generation's own config.yaml as an asset: the sweep must not
  // follow it.
  RuntimeManifest recorded = manifest_on_disk(generation);
  // Gives config.yaml the identity recorded for geo.dat, so the record is valid in every part but
  // its destination.
  recorded.assets["config.yaml"] = recorded.assets.at("geo.dat");
  ASSERT_TRUE(write_text_file(generation / L".runtime-manifest.json",
                              serialize_runtime_manifest(recorded)));

  bundle.assets.pop_back();                              // rules/site.dat dropped
  bundle.remote_providers[0].url = "https://example.test/a2";  // providers/a.yaml changed
  bundle.yaml = "mode: direct\n";
  log::Capture capture;
  ASSERT_TRUE(start());
  // geo.dat is skipped; discarded counts only the provider caches, here providers/a.yaml with its
  // changed URL, while the dropped rules/site.dat is swept as well.
  EXPECT_EQ(counts(capture, "Prepared the runtime generation"), "copied=0 skipped=1 discarded=1");
  EXPECT_FALSE(present(generation / L"rules\\site.dat"));
  EXPECT_FALSE(present(generation / L"providers\\a.yaml"));
  EXPECT_EQ(read_text_file(generation / L"providers\\b.yaml"), "fetched b");
  EXPECT_EQ(read_text_file(generation / L"config.yaml"), "mode: direct\n");
  // The forged record fails validation, so the sweep logs it and leaves config.yaml alone; the
  // commit then writes the new YAML there.
  const auto refused = capture.find(
      log::Level::Warn, "Refused to sweep a recorded destination that no longer validates",
      assets_log_target);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(field(refused[0], "destination"), "config.yaml");
  EXPECT_NE(field(refused[0], "error"), "<absent>");
  const RuntimeManifest now = manifest_on_disk(generation);
  // The rewritten manifest keeps only geo.dat, dropping both the swept asset and the forged
  // record.
  EXPECT_EQ(now.assets.size(), 1u);
  EXPECT_EQ(now.remote_providers.at("providers/a.yaml"), "https://example.test/a2");
}

TEST_F(runtime_lifecycle, a_source_touched_before_its_copy_is_copied_but_not_recorded) {
  // Preparation captures each source's identity; the rewrite then happens between inspection and
  // copy.
  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().chain();
  ASSERT_TRUE(write_text_file(app(L"geo.dat"), "geo-data, rewritten"));
  log::Capture capture;
  ASSERT_TRUE(run(materialize_runtime_generation(*prepared)));
  // The copy takes the new content, but the source no longer matches its inspected identity, so no
  // record for geo.dat is written.
  const auto warned = capture.find(
      log::Level::Warn, "Runtime asset changed while being copied; not recording what it was copied from",
      assets_log_target);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(field(warned[0], "destination"), "geo.dat");
  EXPECT_EQ(read_text_file(generation / L"geo.dat"), "geo-data, rewritten");
  const RuntimeManifest recorded = manifest_on_disk(generation);
  EXPECT_FALSE(recorded.assets.contains("geo.dat"));
  EXPECT_TRUE(recorded.assets.contains("rules/site.dat"));

  capture.clear();
  // With no record, the next start copies geo.dat again and this time records it.
  ASSERT_TRUE(start());
  EXPECT_EQ(counts(capture, "Prepared the runtime generation"), "copied=1 skipped=1 discarded=0");
  EXPECT_TRUE(manifest_on_disk(generation).assets.contains("geo.dat"));

  // Another file moved onto the source's path, with the same size and time: only the file it
  // leads to tells it apart.
  ASSERT_TRUE(write_text_file(app(L"rules\\site.dat"), "site-rules v2"));
  ASSERT_TRUE(write_text_file(app(L"site.dat"), "other-rul v2"));  // the same length
  prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().chain();
  // Only rules/site.dat is planned, its source having changed since its record; geo.dat is
  // skipped.
  ASSERT_EQ(prepared->plan.copies.size(), 1u);
  {
    // Copies the source's last-write time onto the other file before the move.
    platform::unique_hfile from(CreateFileW(app(L"rules\\site.dat").c_str(), GENERIC_READ,
                                            platform::SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr));
    platform::unique_hfile to(CreateFileW(app(L"site.dat").c_str(), FILE_WRITE_ATTRIBUTES,
                                          platform::SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr));
    FILETIME written{};
    ASSERT_TRUE(from && to && GetFileTime(from.get(), nullptr, nullptr, &written));
    ASSERT_TRUE(SetFileTime(to.get(), nullptr, nullptr, &written));
  }
  // Replaces the source path with another file after inspection; the destination gets that file's
  // content, but no record.
  ASSERT_TRUE(MoveFileExW(app(L"site.dat").c_str(), app(L"rules\\site.dat").c_str(),
                          MOVEFILE_REPLACE_EXISTING));
  capture.clear();
  ASSERT_TRUE(run(materialize_runtime_generation(*prepared)));
  const auto replaced = capture.find(
      log::Level::Warn, "Runtime asset changed while being copied; not recording what it was copied from",
      assets_log_target);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(field(replaced[0], "destination"), "rules/site.dat");
  EXPECT_EQ(read_text_file(generation / L"rules\\site.dat"), "other-rul v2");
  EXPECT_FALSE(manifest_on_disk(generation).assets.contains("rules/site.dat"));
}

TEST_F(runtime_lifecycle, held_files_fail_the_commit_and_leave_no_manifest_of_it) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(CreateDirectoryW((generation / L"providers").c_str(), nullptr));
  ASSERT_TRUE(write_text_file(generation / L"providers\\a.yaml", "fetched a"));
  {
    // A changed URL makes provider a's cache due for discarding, and the handle without delete
    // sharing makes the discard fail.
    bundle.remote_providers[0].url = "https://example.test/a2";
    auto held = hold(generation / L"providers\\a.yaml");
    ASSERT_TRUE(held);
    auto failed = start();
    ASSERT_FALSE(failed);
    ASSERT_NE(service_error(failed.error()), nullptr);
    EXPECT_EQ(service_error(failed.error())->code, ServiceErrorCode::InvalidRuntimeAsset);
    EXPECT_EQ(failed.error().chain().rfind("failed to discard the stale cache providers/a.yaml: ", 0), 0u)
        << failed.error().chain();
    // No longer vouched for, so the next start discards it again; the other cache stays recorded.
    const RuntimeManifest left = manifest_on_disk(generation);
    // Only provider a's record is gone; provider b and both assets stay recorded.
    EXPECT_FALSE(left.remote_providers.contains("providers/a.yaml"));
    EXPECT_EQ(left.remote_providers.at("providers/b.yaml"), "https://example.test/b");
    EXPECT_EQ(left.assets.size(), 2u);
  }
  {
    // New YAML with config.yaml held, so the configuration commit fails.
    bundle.yaml = "mode: held\n";
    auto held = hold(generation / L"config.yaml");
    ASSERT_TRUE(held);
    auto failed = start();
    ASSERT_FALSE(failed);
    ASSERT_NE(service_error(failed.error()), nullptr);
    EXPECT_EQ(service_error(failed.error())->code, ServiceErrorCode::InvalidRuntimeAsset);
    EXPECT_EQ(failed.error().chain().rfind("failed to commit the runtime configuration: ", 0), 0u)
        << failed.error().chain();
    // The manifest is removed rather than left describing a configuration that is not in place;
    // provider a's cache was already discarded this time.
    EXPECT_FALSE(present(generation / L".runtime-manifest.json"));
    EXPECT_FALSE(present(generation / L"providers\\a.yaml"));
  }
  // The held file keeps the first start's YAML.
  EXPECT_EQ(read_text_file(generation / L"config.yaml"), "mode: rule\n");
}

// The next value of the process's staging-name counter: every file that a refresh writes or
// copies takes one name, so the difference counts its writes.
std::uint64_t next_staging_name() {
  // Each call consumes one counter value; the file name ends with the counter after its last dash.
  const std::wstring name = staging_temp_path(L"C:\\counted").filename().native();
  return std::stoull(name.substr(name.rfind(L'-') + 1));
}

TEST_F(runtime_lifecycle, only_a_refresh_that_changes_recorded_files_writes_the_manifest_twice) {
  ASSERT_TRUE(start());
  struct write_case {
    const char* name;
    std::function<void()> change;
    std::uint64_t writes;  // files written or copied by the start
  };
  // The cases run in order on one generation, each change kept for the next. Dropping an asset
  // costs no extra write, and a changed provider costs one more write but no copy.
  const write_case cases[] = {
      {"same bundle", [] {}, 2},  // the manifest, config.yaml
      {"dropped asset", [&] { bundle.assets.pop_back(); }, 2},
      // The manifest without the records to change, the copy, the manifest, config.yaml.
      {"changed source", [&] { ASSERT_TRUE(write_text_file(app(L"geo.dat"), "geo-data v2")); }, 4},
      {"changed provider", [&] { bundle.remote_providers[0].url = "https://example.test/a2"; }, 3},
  };
  for (const auto& c : cases) {
    c.change();
    const std::uint64_t before = next_staging_name();
    ASSERT_TRUE(start()) << c.name;
    // The probe itself takes one value, hence the -1. With before at 10, a start writing 2 files
    // uses 11 and 12, the next probe returns 13, and 13 - 10 - 1 = 2.
    EXPECT_EQ(next_staging_name() - before - 1, c.writes) << c.name;
  }
  // After all four cases, the dropped asset is gone and provider a keeps its changed URL.
  const RuntimeManifest recorded = manifest_on_disk(generation);
  EXPECT_EQ(recorded.assets.size(), 1u);
  EXPECT_EQ(recorded.remote_providers.at("providers/a.yaml"), "https://example.test/a2");
}

// A process refreshing the generation in a loop, switching between two bundles whose sources go
// to the same destinations, is killed at varied moments: whatever it leaves, every record of the
// manifest names a source whose content the destination holds.
TEST_F(runtime_lifecycle, a_refresher_killed_at_any_moment_leaves_no_record_of_other_content) {
  const fs::path dir = final_path_of(sandbox.path());
  // Asset names the looper copies; each gets two variant sources, 0-name and 1-name, with distinct
  // content.
  const auto names = test_support::refresh_looper_assets();
  for (int variant = 0; variant < 2; ++variant) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_TRUE(write_text_file(
          app(widen(fmt::format("{}-{}", variant, narrow(names[i]))).c_str()),
          test_support::refresh_looper_content(variant, static_cast<int>(i))));
    }
  }
  // A helper program beside the test executable; it is given the canonical sandbox and reports
  // each round on its output.
  const std::wstring program = test_support::program_directory() + L"\\runtime-refresh-looper.exe";
  constexpr int kills = 10;
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE(fmt::format("kill {}", kill));
    test_support::ChildProcess looper;
    ASSERT_TRUE(looper.start(program, {dir.native()}));
    // Two or three rounds, the last one timed: the kill lands at a varied share of the next.
    auto round_start = std::chrono::steady_clock::now();
    auto round_length = std::chrono::steady_clock::duration::zero();
    // Two rounds on even kills and three on odd ones; other lines are skipped, while an error line
    // or the end of output fails the test.
    for (int round = 0; round < 2 + kill % 2;) {
      const std::string line = looper.read_line();
      ASSERT_EQ(line.rfind("error ", 0), std::string::npos) << line;
      ASSERT_FALSE(line.empty()) << "the looper ended";
      if (line.rfind("round ", 0) != 0) continue;
      const auto now = std::chrono::steady_clock::now();
      round_length = now - round_start;
      round_start = now;
      ++round;
    }
    // Sleeps (kill × 7) mod 10 tenths of the last round's length, which over the ten kills takes
    // each of 0, 0.7, 0.4, 0.1, 0.8, 0.5, 0.2, 0.9, 0.6 and 0.3 once.
    std::this_thread::sleep_for(round_length * ((kill * 7) % 10) / 10);
    ASSERT_TRUE(TerminateProcess(looper.handle(), 1));
    // Waits until the process is gone before reading what it left.
    ASSERT_NE(looper.wait(), STILL_ACTIVE);

    // After any kill the manifest must parse, and each record's destination must hold exactly its
    // source's bytes.
    auto recorded = parse_runtime_manifest(read_text_file(generation / L".runtime-manifest.json"));
    ASSERT_TRUE(recorded) << recorded.error().chain();
    for (const auto& [destination, identity] : recorded->assets) {
      const std::string held = read_text_file(generation / widen(destination));
      const std::string copied_from = read_text_file(widen(identity.source));
      EXPECT_TRUE(held == copied_from) << destination << " (" << held.size()
                                       << " bytes) recorded as a copy of " << identity.source
                                       << " (" << copied_from.size() << " bytes)";
    }
  }
}

TEST_F(runtime_lifecycle, preparation_fails_before_the_generation_changes) {
  // A bundle that inspection refuses.
  ASSERT_TRUE(start());
  // Kept to show that a refused bundle leaves the manifest unchanged byte for byte.
  const std::string manifest = read_text_file(generation / L".runtime-manifest.json");
  // A relative source, refused by inspection before anything is written.
  bundle.assets.push_back({"geo.dat", "other.dat"});
  auto refused = prepare();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "runtime asset path must be absolute");
  EXPECT_EQ(service_error(refused.error())->code, ServiceErrorCode::InvalidRuntimeAsset);
  EXPECT_EQ(read_text_file(generation / L".runtime-manifest.json"), manifest);
  bundle.assets.pop_back();

  // A file where the generation directory belongs, then a directory of another owner.
  struct failure_case {
    const wchar_t* owner;
    bool file;
    std::string prefix;
  };
  // A plain file at the generation's path, then an existing generation directory with seeded
  // security; each must fail preparation with the quoted path in its prefix.
  const std::vector<failure_case> cases = {
      {L"file-owner", true, "failed to create runtime generation "},
      {L"foreign-owner", false, "failed to secure owner directory "},
  };
  for (const auto& c : cases) {
    owner_dir = fs::path(final_path_of(sandbox.path())) / L"users" / c.owner;
    ASSERT_TRUE(CreateDirectoryW(owner_dir.c_str(), nullptr));
    const fs::path at = owner_dir / L"runtime";
    if (c.file) {
      ASSERT_TRUE(write_text_file(at, "x"));
    } else {
      ASSERT_TRUE(CreateDirectoryW(at.c_str(), nullptr));
      ASSERT_TRUE(write_text_file(at / L"kept", "x"));
      // Owner set to the test owner's SID and a DACL granting Everyone full access; preparation
      // refuses to secure it, and its kept file survives.
      ASSERT_TRUE(test_support::seed_security(at, "O:S-1-5-21-1-2-3-1001D:(A;OICI;FA;;;WD)"));
    }
    auto failed = prepare();
    ASSERT_FALSE(failed) << narrow(c.owner);
    // Each error starts with the prefix, the path in debug_quote form and a colon.
    EXPECT_EQ(failed.error().chain().rfind(c.prefix + debug_quote(path_text(at)) + ": ", 0), 0u)
        << failed.error().chain();
    EXPECT_EQ(service_error(failed.error())->code, ServiceErrorCode::InvalidRuntimeAsset);
  }
  EXPECT_TRUE(present(owner_dir / L"runtime\\kept"));
}

TEST_F(runtime_lifecycle, the_scan_lists_leftover_names_exactly_and_never_the_live_generation) {
  ASSERT_TRUE(CreateDirectoryW((sandbox / L"users").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(owner_dir.c_str(), nullptr));
  // Only runtime.generation-N, runtime.staging-N-M and runtime.backup are listed, files as well as
  // directories; runtime-old, a bare runtime.generation and owner.json are not.
  for (const wchar_t* dir : {L"runtime.generation-1", L"runtime.staging-3-4", L"runtime-old",
                             L"runtime.generation"}) {
    ASSERT_TRUE(CreateDirectoryW((owner_dir / dir).c_str(), nullptr));
  }
  ASSERT_TRUE(write_text_file(owner_dir / L"runtime.backup", "x"));
  ASSERT_TRUE(write_text_file(owner_dir / L"owner.json", "{}"));
  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().chain();
  std::vector<std::string> listed;
  for (const auto& path : prepared->stale_directories) listed.push_back(path_text(path));
  // Sorted so the comparison does not depend on enumeration order.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{path_text(owner_dir / L"runtime.backup"),
                                              path_text(owner_dir / L"runtime.generation-1"),
                                              path_text(owner_dir / L"runtime.staging-3-4")}));

  // Names in another letter case are another name.
  const fs::path other = fs::path(final_path_of(sandbox.path())) / L"users" / L"other";
  ASSERT_TRUE(CreateDirectoryW(other.c_str(), nullptr));
  ASSERT_TRUE(write_text_file(other / L"Runtime.backup", "x"));
  ASSERT_TRUE(CreateDirectoryW((other / L"RUNTIME.generation-2").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((other / L"runtime").c_str(), nullptr));
  // Letter case matters: Runtime.backup and RUNTIME.generation-2 are not matched, and the live
  // runtime is excluded.
  EXPECT_TRUE(scan_stale_runtime_directories(other, other / L"runtime").empty());
  // The live generation is left out by its path, not by its name.
  EXPECT_EQ(scan_stale_runtime_directories(other, other / L"elsewhere").size(), 1u);

  log::Capture capture;
  const fs::path missing = other / L"missing";
  // A missing owner root gives an empty list and one warning carrying code 3, path not found.
  EXPECT_TRUE(scan_stale_runtime_directories(missing, missing / L"runtime").empty());
  const auto warned = capture.find(log::Level::Warn, "Failed to enumerate stale runtime directories",
                                   assets_log_target);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(field(warned[0], "owner_root"), path_text(missing));
  EXPECT_NE(field(warned[0], "error").find("(os error 3)"), std::string::npos) << field(warned[0], "error");
}

// ---- Staging in place ----------------------------------------------------------------------

constexpr std::uint32_t CORE_PID = 4242;

// Adds a recorded running core to the lifecycle setup, so stage_runtime_in_place has a core and a
// running config to compare against.
class stage_in_place : public runtime_lifecycle {
 protected:
  // A core started from the bundle as it is now: committed, then recorded as running.
  void start_core() {
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error().chain();
    ASSERT_TRUE(run(materialize_runtime_generation(*prepared)));
    // The prepared config is what the manager records as running and what a stage checks against.
    running = prepared->tolm_config;
    record_core(CORE_PID, running);
  }
  static void record_core(std::uint32_t pid, std::optional<TolmConfig> config) {
    // Sets the pid and the running config within one hold of the manager's lock.
    run([](std::uint32_t pid, std::optional<TolmConfig> config) -> boost::asio::awaitable<bool> {
      auto manager = co_await CORE_MANAGER()->lock();
      manager->core_pid->store(pid);
      *co_await manager->running_config.lock() = std::move(config);
      co_return true;
    }(pid, std::move(config)));
  }
  // Clears the record so a later test starts with no running core.
  void TearDown() override { record_core(0, std::nullopt); }
  // The manager's process id cell, which a watchdog changes without the manager's lock.
  static std::shared_ptr<std::atomic<std::uint32_t>> pid_cell() {
    return run([]() -> boost::asio::awaitable<std::shared_ptr<std::atomic<std::uint32_t>>> {
      auto manager = co_await CORE_MANAGER()->lock();
      co_return manager->core_pid;
    }());
  }

  result<StageOutcome> stage() { return run(stage_runtime_in_place(owner, bundle)); }

  // The generation's names and contents, to show that nothing was touched.
  std::string snapshot() const {
    std::string all;
    for (const wchar_t* name : {L"config.yaml", L".runtime-manifest.json", L"geo.dat", L"rules\\site.dat"}) {
      // An absent file shows as "-", so a file created by a stage also changes the snapshot.
      all += present(generation / name) ? read_text_file(generation / name) : "-";
      all += '|';
    }
    return all;
  }

  TolmConfig running;
};

// Expected outcome when a stage cannot change the generation and asks for a restart with this
// detail.
StageOutcome unwritable(std::string detail) { return RestartRequired{RuntimeUnwritable{std::move(detail)}}; }

TEST_F(stage_in_place, without_a_running_core_or_with_another_core_nothing_is_examined) {
  bundle.assets.push_back({"relative.dat", "x.dat"});  // refused, were it inspected
  auto none = stage();
  ASSERT_TRUE(none) << none.error().chain();
  // With no running core the outcome comes before any inspection, and the generation is not even
  // created.
  EXPECT_EQ(*none, StageOutcome(RestartRequired{CoreNotRunning{}}));
  EXPECT_FALSE(present(generation));
  bundle.assets.pop_back();

  start_core();
  const std::string before = snapshot();
  // A different approved core yields CorePathChanged and leaves every file as the snapshot shows.
  bundle.core_path = path_text(final_path_of(service_root().base / L"client\\quarn-pelk-next.exe"));
  bundle.yaml = "mode: next\n";
  auto changed = stage();
  ASSERT_TRUE(changed) << changed.error().chain();
  EXPECT_EQ(*changed, StageOutcome(RestartRequired{CorePathChanged{}}));
  EXPECT_EQ(snapshot(), before);

  // The core path is checked before the bundle: a missing core is the resolver's error.
  bundle.core_path = path_text(service_root().base / L"client\\missing.exe");
  // An unresolvable core is an error rather than an outcome, and it still changes nothing.
  auto missing = stage();
  ASSERT_FALSE(missing);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(stage_in_place, a_stage_refreshes_the_running_generation_and_sweeps_what_it_dropped) {
  start_core();
  ASSERT_TRUE(CreateDirectoryW((generation / L"providers").c_str(), nullptr));
  ASSERT_TRUE(write_text_file(generation / L"providers\\b.yaml", "fetched b"));
  // New source content, a dropped asset, a changed provider URL and new YAML, all staged at once.
  ASSERT_TRUE(write_text_file(app(L"geo.dat"), "geo-data v2"));
  bundle.assets.pop_back();
  bundle.remote_providers[1].url = "https://example.test/b2";
  bundle.yaml = "mode: staged\n";

  log::Capture capture;
  auto held = hold(generation / L"rules\\site.dat");  // the sweep cannot remove it
  ASSERT_TRUE(held);
  auto staged = stage();
  ASSERT_TRUE(staged) << staged.error().chain();
  // The outcome names the running config path; its JSON form is tagged "staged" and holds that
  // path as a JSON string.
  EXPECT_EQ(*staged, StageOutcome(Staged{running.core_config.config_path}));
  EXPECT_EQ(json::write_document(*staged, json::tagged<StageOutcome>, json::Style::compact),
            fmt::format(R"({{"outcome":"staged","config_path":{}}})",
                        json::write_document(running.core_config.config_path, json::text,
                                             json::Style::compact)));
  EXPECT_EQ(read_text_file(generation / L"config.yaml"), "mode: staged\n");
  EXPECT_EQ(read_text_file(generation / L"geo.dat"), "geo-data v2");
  // Provider b's cache is deleted because its URL changed, and its new URL is recorded.
  EXPECT_FALSE(present(generation / L"providers\\b.yaml"));
  EXPECT_EQ(manifest_on_disk(generation).remote_providers.at("providers/b.yaml"), "https://example.test/b2");
  // geo.dat is copied and provider b discarded; the held rules/site.dat is left behind with a
  // warning carrying code 32 instead of failing the stage.
  EXPECT_EQ(counts(capture, "Staged a runtime generation in place"), "copied=1 skipped=0 discarded=1");
  const auto left = capture.find(
      log::Level::Warn, "Left an undeclared file behind in the staged runtime generation",
      staging_log_target);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(field(left[0], "destination"), "rules/site.dat");
  EXPECT_NE(field(left[0], "error").find("(os error 32)"), std::string::npos) << field(left[0], "error");
}

TEST_F(stage_in_place, failures_to_change_the_generation_ask_for_a_restart) {
  start_core();
  // An unreadable manifest: nothing is touched.
  ASSERT_TRUE(write_text_file(generation / L".runtime-manifest.json", "{not json"));
  bundle.yaml = "mode: never\n";
  // An unreadable manifest is reported as RestartRequired with RuntimeUnwritable rather than as an
  // error, and neither config.yaml nor geo.dat changes.
  auto unreadable = stage();
  ASSERT_TRUE(unreadable) << unreadable.error().chain();
  const std::string detail = fmt::format(
      "runtime manifest {} is unreadable: ",
      json::write_document(path_text(generation / L".runtime-manifest.json"), json::text,
                           json::Style::compact));
  ASSERT_TRUE(std::holds_alternative<RestartRequired>(*unreadable));
  const auto& reason = std::get<RestartRequired>(*unreadable).reason;
  ASSERT_TRUE(std::holds_alternative<RuntimeUnwritable>(reason));
  EXPECT_EQ(std::get<RuntimeUnwritable>(reason).detail.rfind(detail, 0), 0u)
      << std::get<RuntimeUnwritable>(reason).detail;
  EXPECT_EQ(read_text_file(generation / L"config.yaml"), "mode: rule\n");
  EXPECT_EQ(read_text_file(generation / L"geo.dat"), "geo-data");

  // config.yaml held: no manifest stays for a configuration that is not in place.
  ASSERT_TRUE(DeleteFileW((generation / L".runtime-manifest.json").c_str()));
  {
    auto held = hold(generation / L"config.yaml");
    ASSERT_TRUE(held);
    auto commit_failed = stage();
    ASSERT_TRUE(commit_failed) << commit_failed.error().chain();
    ASSERT_TRUE(std::holds_alternative<RestartRequired>(*commit_failed));
    const auto& why = std::get<RestartRequired>(*commit_failed).reason;
    ASSERT_TRUE(std::holds_alternative<RuntimeUnwritable>(why));
    EXPECT_EQ(std::get<RuntimeUnwritable>(why).detail.rfind("failed to commit the staged configuration: ", 0), 0u)
        << std::get<RuntimeUnwritable>(why).detail;
    // The failed commit leaves no manifest, and the JSON form nests the restart reason under
    // "reason".
    EXPECT_FALSE(present(generation / L".runtime-manifest.json"));
    EXPECT_EQ(json::write_document(*commit_failed, json::tagged<StageOutcome>, json::Style::compact)
                  .rfind(R"({"outcome":"restart_required","reason":{"reason":"runtime_unwritable","detail":"failed to commit)", 0),
              0u);
  }
  EXPECT_EQ(read_text_file(generation / L"config.yaml"), "mode: rule\n");
}

// Bundle B copies other sources to the same destinations as the fixture's bundle A. A start or a
// stage of B that fails on a held file after replacing geo.dat, then a return to A: geo.dat must
// be copied back, though the manifest of A was on disk before the failure.
TEST_F(stage_in_place, a_refresh_failing_halfway_is_undone_by_a_return_to_the_old_bundle) {
  ASSERT_TRUE(write_text_file(app(L"geo-b.dat"), "geo-data of B"));
  ASSERT_TRUE(write_text_file(app(L"rules\\site-b.dat"), "site-rules of B"));
  // Both bundles map their own sources onto geo.dat and rules/site.dat.
  const RuntimeBundle bundle_a = bundle;
  RuntimeBundle bundle_b = bundle;
  bundle_b.yaml = "mode: b\n";
  bundle_b.assets = {{source(L"geo-b.dat"), "geo.dat"}, {source(L"rules\\site-b.dat"), "rules\\site.dat"}};

  struct flow_case {
    const char* name;
    std::function<std::string()> refresh;  // "ok", or the failure's text
    const char* message;                   // of the INFO counts
    std::string failure;                   // what the held file makes of bundle B
  };
  const auto started = [&]() -> std::string {
    auto done = start();
    return done ? "ok" : done.error().chain();
  };
  // Maps a stage to the string form a start gives: "ok" for Staged at the running path, the
  // RuntimeUnwritable detail, or the error chain.
  const auto staged = [&]() -> std::string {
    auto done = stage();
    if (!done) return done.error().chain();
    if (*done == StageOutcome(Staged{running.core_config.config_path})) return "ok";
    const auto* required = std::get_if<RestartRequired>(&*done);
    const auto* why = required ? std::get_if<RuntimeUnwritable>(&required->reason) : nullptr;
    return why ? why->detail : "another outcome";
  };
  // The prefix each flow's failure on bundle B must start with; a start and a stage word it
  // differently.
  const flow_case flows[] = {
      {"start", started, "Prepared the runtime generation",
       "failed to write the runtime asset rules/site.dat: "},
      {"stage", staged, "Staged a runtime generation in place",
       "failed to refresh the runtime asset rules/site.dat: "},
  };
  // One running core serves both flows; each flow starts and ends with bundle A in place.
  start_core();
  for (const auto& flow : flows) {
    SCOPED_TRACE(flow.name);
    ASSERT_EQ(read_text_file(generation / L"geo.dat"), "geo-data");
    const RuntimeManifest before = manifest_on_disk(generation);
    bundle = bundle_b;
    {
      // Holding rules/site.dat lets geo.dat be replaced first and the second copy fail.
      auto held = hold(generation / L"rules\\site.dat");
      ASSERT_TRUE(held);
      const std::string failed = flow.refresh();
      EXPECT_EQ(failed.rfind(flow.failure, 0), 0u) << failed;
    }
    EXPECT_EQ(read_text_file(generation / L"geo.dat"), "geo-data of B");
    const RuntimeManifest left = manifest_on_disk(generation);
    // Before replacing files, the refresh wrote a manifest without the records it was about to
    // change, so the half-done state vouches for no asset.
    EXPECT_TRUE(left.assets.empty());
    // The caches stay readable meanwhile.
    EXPECT_EQ(left.remote_providers, before.remote_providers);
    EXPECT_EQ(left.remote_providers.size(), 2u);

    bundle = bundle_a;
    log::Capture capture;
    // Returning to A finds no asset records and copies both files back.
    ASSERT_EQ(flow.refresh(), "ok");
    EXPECT_EQ(counts(capture, flow.message), "copied=2 skipped=0 discarded=0");
    EXPECT_EQ(read_text_file(generation / L"geo.dat"), "geo-data");
    EXPECT_EQ(read_text_file(generation / L"config.yaml"), "mode: rule\n");
    EXPECT_EQ(manifest_on_disk(generation).assets.size(), 2u);
  }
}

// Runs a stage on a loop of its own while the test thread acts once a staging temporary of
// `destination` exists in the generation.
template <class Act>
result<StageOutcome> stage_while_copying(const AuthenticatedOwner& owner, const RuntimeBundle& bundle,
                                         const fs::path& generation, const std::wstring& destination,
                                         Act act) {
  // The stage runs on a loop of its own, so the watcher thread can act while it runs.
  test_support::ServiceLoop loop;
  std::atomic<bool> acted{false};
  // Busy-polls for a temporary named .destination.staging-* for up to 60 seconds and acts once; if
  // none appears, acted stays false and the check below fails.
  std::thread watcher([&] {
    const std::wstring pattern = (generation / (L"." + destination + L".staging-*")).native();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      WIN32_FIND_DATAW entry;
      HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
      if (find != INVALID_HANDLE_VALUE) {
        FindClose(find);
        act();
        acted = true;
        return;
      }
    }
  });
  // Blocks until the stage ends; the join then waits for the watcher, whose act has finished or
  // whose deadline has passed.
  auto outcome = loop.run(stage_runtime_in_place(owner, bundle));
  watcher.join();
  EXPECT_TRUE(acted.load()) << "no staging temporary was seen";
  return outcome;
}

// A source large enough that its copy takes a while.
void write_large_file(const fs::path& path, char fill) {
  // A 1 MiB block written 96 times, 96 MiB in all, so the copy lasts long enough for the watcher
  // to act.
  std::string block(1 << 20, fill);
  platform::unique_hfile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file);
  for (int i = 0; i < 96; ++i) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.get(), block.data(), static_cast<DWORD>(block.size()), &written, nullptr));
  }
}

TEST_F(stage_in_place, a_core_restarted_or_a_source_touched_during_the_copies_stages_nothing) {
  start_core();
  const std::string manifest = read_text_file(generation / L".runtime-manifest.json");
  ASSERT_NO_FATAL_FAILURE(write_large_file(app(L"big.dat"), 'b'));
  bundle.assets.insert(bundle.assets.begin(), {source(L"big.dat"), "big.dat"});
  bundle.yaml = "mode: restarted\n";
  // The manager's shared pid cell, changed here without its lock.
  const auto pid = pid_cell();
  // big.dat is copied first; changing the pid during that copy makes the stage report
  // CoreRestarted.
  auto restarted = stage_while_copying(owner, bundle, generation, L"big.dat",
                                       [&] { pid->store(CORE_PID + 1); });
  ASSERT_TRUE(restarted) << restarted.error().chain();
  EXPECT_EQ(*restarted, StageOutcome(RestartRequired{CoreRestarted{}}));
  // Neither config.yaml nor the manifest changes, even though big.dat was already copied.
  EXPECT_EQ(read_text_file(generation / L"config.yaml"), "mode: rule\n");
  EXPECT_EQ(read_text_file(generation / L".runtime-manifest.json"), manifest);
  EXPECT_TRUE(present(generation / L"big.dat"));  // replaced files stay replaced

  // geo.dat is to be copied, and is rewritten once more after its inspection.
  ASSERT_TRUE(write_text_file(app(L"geo.dat"), "geo-data v2"));
  // big.dat still has no record, so it is copied again and the watcher fires again; the act
  // rewrites geo.dat after its inspection.
  auto touched = stage_while_copying(owner, bundle, generation, L"big.dat", [&] {
    write_text_file(app(L"geo.dat"), "geo-data v3, longer");
  });
  ASSERT_TRUE(touched) << touched.error().chain();
  // The change is detected: geo.dat holds the newest content, and config.yaml keeps the old YAML.
  EXPECT_EQ(*touched, unwritable("runtime asset geo.dat changed while it was being copied"));
  EXPECT_EQ(read_text_file(generation / L"geo.dat"), "geo-data v3, longer");
  EXPECT_EQ(read_text_file(generation / L"config.yaml"), "mode: rule\n");
  // The copy it made is no longer vouched for; everything else is recorded as before.
  RuntimeManifest expected = *parse_runtime_manifest(manifest);
  // The expected manifest is the one from before these stages minus geo.dat; big.dat stays
  // unrecorded.
  expected.assets.erase("geo.dat");
  EXPECT_TRUE(manifest_on_disk(generation) == expected);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::runtime_generation
