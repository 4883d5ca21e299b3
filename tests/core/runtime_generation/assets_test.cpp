/*
 * Exercises the checks that decide whether a file may be copied into a runtime generation:
 * check_runtime_asset_source on single paths, core_installation_directory as an optional second
 * root, and inspect_runtime_assets over a whole bundle. Every test runs on real files in a
 * temporary sandbox whose security comes from the emulated store. Seeding a reparse tag, an oplock
 * break or a security descriptor therefore changes what the checks see. Accepted sources come back
 * in the form built by canonical(), and refusals come back as an error chain carrying
 * ServiceErrorCode::InvalidRuntimeAsset. Inspection is a coroutine, driven to completion by run().
 */
#include "core/runtime_generation/assets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "support/file_security_emulation.hpp"
#include "support/temp_directory.hpp"
#include "support/service_loop.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {
namespace {

namespace fs = std::filesystem;
using platform::narrow;
using platform::widen;
using test_support::TempDirectory;

// Exact texts of two refusals that several cases expect; comparisons are on the whole chain, so
// any change of wording breaks them.
constexpr const char* NON_CANONICAL = "runtime asset path contains a symlink or non-canonical component";
constexpr const char* OUTSIDE = "runtime asset is outside the authenticated application roots";
using test_support::TRUSTED_DIRECTORY;

using test_support::final_path_of;

// Blocks until the awaitable finishes and hands back its result, so coroutine checks read like
// plain calls.
template <class T>
T run(boost::asio::awaitable<T> operation) {
  return test_support::run_to_completion(std::move(operation));
}

// An owner whose application data root holds app\geo.dat and app\rules\site.dat, a directory of
// another application beside it, and a core installation directory with a file in it.
class runtime_assets : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_support::set_default_security(L"C:\\", TRUSTED_DIRECTORY));
    // Parents are listed before their children, since CreateDirectoryW makes one level at a time.
    for (const wchar_t* dir : {L"AppData", L"AppData\\app", L"AppData\\app\\rules", L"AppData2",
                               L"core"}) {
      ASSERT_TRUE(CreateDirectoryW((sandbox / dir).c_str(), nullptr));
    }
    ASSERT_TRUE(test_support::write_text_file(sandbox / L"AppData\\app\\geo.dat", "geo-data"));
    ASSERT_TRUE(test_support::write_text_file(sandbox / L"AppData\\app\\rules\\site.dat", "site"));
    // A sibling whose name merely starts with AppData holds a file of the same name, so the root
    // check must compare whole components, not a text prefix.
    ASSERT_TRUE(test_support::write_text_file(sandbox / L"AppData2\\geo.dat", "other"));
    ASSERT_TRUE(test_support::write_text_file(sandbox / L"core\\quarn-pelk.exe", "MZ"));
    ASSERT_TRUE(test_support::write_text_file(sandbox / L"core\\core-geo.dat", "core geo"));
    owner.owner_key = "key";
    owner.sid = "S-1-5-21-1-2-3-1001";
    // The root is stored in final-path form, the same form in which accepted sources are returned.
    owner.app_data_root = final_path_of(sandbox / L"AppData");
    root = final_path_of(sandbox.path());
  }

  // Builds the path the checks return for an accepted source: the canonical sandbox joined with
  // the relative part, as UTF-8.
  std::string canonical(const wchar_t* relative) const { return narrow((root / relative).native()); }

  test_support::ScopedFileSecurityStore store;
  TempDirectory sandbox;
  AuthenticatedOwner owner;
  fs::path root;  // the sandbox, canonical
};

TEST_F(runtime_assets, sources_must_be_canonical_ordinary_files_inside_the_roots) {
  // Marks site.dat as a symbolic link, so its case below is refused as not an ordinary file
  // although it exists.
  ASSERT_TRUE(test_support::seed_reparse_point(sandbox / L"AppData\\app\\rules\\site.dat",
                                               IO_REPARSE_TAG_SYMLINK));
  std::string other_case = canonical(L"AppData\\app\\geo.dat");
  // Upper-cases the app component (the 5 characters \app\); Windows would open this spelling, yet
  // it differs from the final path and so counts as non-canonical.
  other_case.replace(other_case.find("\\app\\"), 5, "\\APP\\");

  struct source_case {
    std::string source;
    std::string outcome;  // the canonical path, or the refusal
  };
  // The sandbox's own spelling fails because it is not the final-path form, and core-geo.dat fails
  // because no core directory is passed.
  const std::vector<source_case> cases = {
      {canonical(L"AppData\\app\\geo.dat"), canonical(L"AppData\\app\\geo.dat")},
      {narrow((sandbox / L"AppData\\app\\geo.dat").native()), NON_CANONICAL},
      {other_case, NON_CANONICAL},
      {"geo.dat", "runtime asset path must be absolute"},
      {"C:geo.dat", "runtime asset path must be absolute"},
      {"\\Users\\geo.dat", "runtime asset path must be absolute"},
      {canonical(L"AppData\\app"), "runtime asset must be an ordinary file"},
      {canonical(L"AppData\\app\\rules\\site.dat"), "runtime asset must be an ordinary file"},
      {canonical(L"AppData2\\geo.dat"), OUTSIDE},
      {canonical(L"core\\core-geo.dat"), OUTSIDE},
  };
  for (const auto& c : cases) {
    // std::nullopt as the core directory leaves the owner's application data root as the only
    // root.
    auto checked = check_runtime_asset_source(owner, std::nullopt, c.source);
    if (checked) {
      EXPECT_EQ(narrow(checked->native()), c.outcome) << c.source;
    } else {
      EXPECT_EQ(checked.error().chain(), c.outcome) << c.source;
      ASSERT_NE(checked.error().find_service_error(), nullptr);
      EXPECT_EQ(checked.error().find_service_error()->code, ServiceErrorCode::InvalidRuntimeAsset);
    }
  }

  // A canonical path to a missing file passes the text checks and fails on opening; only the fixed
  // prefix and the system code 2 (file not found) are compared, since the wording between varies.
  auto missing = check_runtime_asset_source(owner, std::nullopt, canonical(L"AppData\\app\\gone.dat"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain().rfind("runtime asset is unavailable: ", 0), 0u);
  EXPECT_TRUE(missing.error().chain().ends_with("(os error 2)")) << missing.error().chain();
}

TEST_F(runtime_assets, a_source_whose_oplock_break_stays_pending_is_unavailable_in_bounded_time) {
  const fs::path source = root / L"AppData\\app\\geo.dat";
  // A pending oplock break that does end lets the check succeed.
  ASSERT_TRUE(test_support::seed_oplock_break(source, 1));
  EXPECT_TRUE(check_runtime_asset_source(owner, std::nullopt, canonical(L"AppData\\app\\geo.dat")));

  // A break that never completes must not block the check: it has to give up within three seconds
  // and report code 32, a sharing violation.
  ASSERT_TRUE(test_support::seed_oplock_break(source, test_support::OPLOCK_BREAK_NEVER_ENDS));
  const auto started = std::chrono::steady_clock::now();
  auto held = check_runtime_asset_source(owner, std::nullopt, canonical(L"AppData\\app\\geo.dat"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().chain().rfind("runtime asset is unavailable: ", 0), 0u);
  EXPECT_TRUE(held.error().chain().ends_with("(os error 32)")) << held.error().chain();
}

TEST_F(runtime_assets, network_device_and_plain_drive_sources_are_never_opened) {
  const std::vector<std::string> sources = {
      "\\\\orvi-no-such-host\\share\\geo.dat",
      "\\\\?\\UNC\\orvi-no-such-host\\share\\geo.dat",
      "\\\\.\\pipe\\orvi-runtime-assets",
      "\\\\?\\pipe\\orvi-runtime-assets",
      "\\\\.\\" + narrow((sandbox / L"AppData\\app\\geo.dat").native()),
      narrow((sandbox / L"AppData\\app\\geo.dat").native()),
  };
  // Counts the opens the emulated file layer saw for client paths; an unchanged count shows that
  // none of these sources reached an open.
  const std::uint64_t before = test_support::client_path_opens();
  for (const auto& source : sources) {
    auto checked = check_runtime_asset_source(owner, std::nullopt, source);
    ASSERT_FALSE(checked) << source;
    EXPECT_EQ(checked.error().chain(), NON_CANONICAL) << source;
  }
  EXPECT_EQ(test_support::client_path_opens(), before);
}

TEST_F(runtime_assets, the_core_directory_is_a_root_only_while_its_chain_is_trusted) {
  const fs::path core = root / L"core\\quarn-pelk.exe";
  const std::string source = canonical(L"core\\core-geo.dat");

  // Given the core executable, it yields the executable's directory while that directory's chain
  // is trusted; the directory then admits core-geo.dat as a second root.
  const auto trusted = core_installation_directory(core);
  ASSERT_TRUE(trusted);
  EXPECT_EQ(*trusted, root / L"core");
  auto accepted = check_runtime_asset_source(owner, trusted, source);
  ASSERT_TRUE(accepted) << accepted.error().chain();
  EXPECT_EQ(narrow(accepted->native()), source);

  // A directory that every user can write: no second root, and nothing said about it.
  ASSERT_TRUE(test_support::seed_security(sandbox / L"core", "O:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)"));
  // Once the directory grants Everyone full access, the function returns nothing rather than an
  // error, and the source falls back to the plain outside refusal.
  const auto untrusted = core_installation_directory(core);
  EXPECT_FALSE(untrusted);
  EXPECT_EQ(check_runtime_asset_source(owner, untrusted, source).error().chain(), OUTSIDE);
  // No core path, no directory.
  EXPECT_FALSE(core_installation_directory(std::nullopt));
}

TEST_F(runtime_assets, inspection_gives_identities_and_provider_caches) {
  // A source last written before 1970 has no time; one written at 1970 exactly has 0.
  const auto set_written = [&](const wchar_t* relative, std::uint64_t file_time) {
    // Opens with only FILE_WRITE_ATTRIBUTES and sets just the last-write time (the fourth
    // argument); the 64-bit tick count is split into the low and high DWORDs of FILETIME.
    platform::unique_hfile file(CreateFileW((sandbox / relative).c_str(), FILE_WRITE_ATTRIBUTES,
                                            platform::SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    FILETIME written{static_cast<DWORD>(file_time), static_cast<DWORD>(file_time >> 32)};
    ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &written));
  };
  // The 1970 point the comment above speaks of, in FILETIME's 100 ns ticks; the offsets below are
  // counted from it.
  const std::uint64_t epoch = 116444736000000000ULL;
  set_written(L"AppData\\app\\geo.dat", epoch + 17000000001234567ULL);  // 2023, in 100 ns
  // One 365-day year before it (10,000,000 ticks a second × 86,400 × 365), so site.dat gets no
  // mtime.
  set_written(L"AppData\\app\\rules\\site.dat", epoch - 10000000ULL * 86400 * 365);

  RuntimeBundle bundle;
  // Backslashes, a doubled slash and a dot component exercise normalization; the providers are
  // listed out of order to show they come back sorted by destination.
  bundle.assets = {{canonical(L"AppData\\app\\geo.dat"), "rules\\geo.dat"},
                   {canonical(L"AppData\\app\\rules\\site.dat"), "rules//./site.dat"}};
  bundle.remote_providers = {{"providers/b.yaml", "https://b.example"},
                             {"providers\\a.yaml", "https://a.example"}};
  auto inspected = run(inspect_runtime_assets(owner, bundle, std::nullopt));
  ASSERT_TRUE(inspected) << inspected.error().chain();

  ASSERT_EQ(inspected->assets.size(), 2u);
  EXPECT_EQ(inspected->assets[0].destination, "rules/geo.dat");
  EXPECT_EQ(inspected->assets[0].identity.source, canonical(L"AppData\\app\\geo.dat"));
  // len is the byte count: "geo-data" is 8 bytes, "site" is 4.
  EXPECT_EQ(inspected->assets[0].identity.len, 8u);
  ASSERT_TRUE(inspected->assets[0].identity.mtime_ns);
  // mtime_ns is nanoseconds since 1970, held in uint128: the tick offset set above times 100.
  EXPECT_TRUE(*inspected->assets[0].identity.mtime_ns == uint128(17000000001234567ULL) * 100);
  EXPECT_EQ(inspected->assets[1].destination, "rules/site.dat");
  EXPECT_EQ(inspected->assets[1].identity.len, 4u);
  EXPECT_FALSE(inspected->assets[1].identity.mtime_ns);
  const std::vector<ProviderCache> providers = {{"providers/a.yaml", "https://a.example"},
                                                {"providers/b.yaml", "https://b.example"}};
  EXPECT_EQ(inspected->remote_providers, providers);

  // Exactly at 1970 the time is present and zero, which is distinct from absent.
  set_written(L"AppData\\app\\rules\\site.dat", epoch);
  auto at_epoch = run(inspect_runtime_assets(owner, bundle, std::nullopt));
  ASSERT_TRUE(at_epoch);
  ASSERT_TRUE(at_epoch->assets[1].identity.mtime_ns);
  EXPECT_TRUE(*at_epoch->assets[1].identity.mtime_ns == 0);
}

TEST_F(runtime_assets, inspection_stops_at_the_first_refusal) {
  const std::string geo = canonical(L"AppData\\app\\geo.dat");
  const std::string site = canonical(L"AppData\\app\\rules\\site.dat");
  const std::string core_geo = canonical(L"core\\core-geo.dat");
  struct inspection_case {
    std::vector<RuntimeAsset> assets;
    std::vector<RemoteProvider> providers;
    std::optional<fs::path> core;
    std::string outcome;  // "" when inspected
  };
  // Cases follow bundle order, and only the first refusal is reported; "a/b" and "a\\b" collide
  // because destinations are compared after normalization.
  const std::vector<inspection_case> cases = {
      {{{geo, "a/b"}, {site, "a\\b"}}, {}, std::nullopt,
       "runtime destination \"a/b\" is declared as a copied asset twice"},
      {{{geo, "a\\b"}}, {{"a/b", "https://x"}}, std::nullopt,
       "runtime destination \"a/b\" is declared both as a copied asset and as a remote provider"},
      {{{geo, "geo.dat"}, {narrow((sandbox / L"AppData\\app\\rules\\site.dat").native()), "site.dat"}},
       {}, std::nullopt, NON_CANONICAL},
      {{{geo, "../geo.dat"}}, {}, std::nullopt,
       "runtime asset destination must be a non-traversing relative path"},
      {{{geo, ".runtime-manifest.json"}}, {}, std::nullopt,
       "runtime asset destination \".runtime-manifest.json\" is owned by the runtime generation"},
      // A destination is checked after its source.
      {{{canonical(L"AppData2\\geo.dat"), "../geo.dat"}}, {}, std::nullopt, OUTSIDE},
      {{{core_geo, "core-geo.dat"}}, {}, std::nullopt, OUTSIDE},
      {{{core_geo, "core-geo.dat"}}, {}, root / L"core\\quarn-pelk.exe", ""},
  };
  for (const auto& c : cases) {
    RuntimeBundle bundle;
    bundle.assets = c.assets;
    bundle.remote_providers = c.providers;
    // The third argument is the core executable's path, not a directory; the last case passes one,
    // so core-geo.dat falls inside a root.
    auto inspected = run(inspect_runtime_assets(owner, bundle, c.core));
    if (c.outcome.empty()) {
      EXPECT_TRUE(inspected) << inspected.error().chain();
    } else {
      ASSERT_FALSE(inspected) << c.outcome;
      EXPECT_EQ(inspected.error().chain(), c.outcome);
    }
  }
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::runtime_generation
