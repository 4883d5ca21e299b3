// Read-back of provider caches: which destinations are refused with which message, and what a
// chunk holds.
#include "core/runtime_generation/readback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/debug_format.hpp"
#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "support/file_security_emulation.hpp"
#include "support/link_fixtures.hpp"
#include "support/service_loop.hpp"
#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {
namespace {

namespace fs = std::filesystem;
using test_support::write_text_file;

// Declares one copied asset and five provider caches; the refusal cases below depend on which
// destinations appear here and under which section.
constexpr const char* MANIFEST =
    R"({"assets":{"rules/geo.dat":{"source":"C:\\x\\geo.dat","len":1,"mtime_ns":null}},)"
    R"("remote_providers":{"providers/a.yaml":"https://example.test/a","providers/big.bin":)"
    R"("https://example.test/big","sub/config.yaml":"https://example.test/c",)"
    R"("providers/dir":"https://example.test/d","providers/link.yaml":"https://example.test/l"}})";

// Two lowercase hex digits per byte, the form the chunk's hex field is compared against.
std::string hex_of(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Deterministic bytes from a linear congruential generator, taking the top eight bits of the
// 32-bit state at each step. Chunks at different offsets therefore hold different bytes, and a
// wrong offset shows up in the comparison.
std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 0x12345678u;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

class readback : public ::testing::Test {
 public:
  // Each test starts with a generation for owner key "owner" under the sandbox; the link test
  // below repoints these paths afterwards.
  void SetUp() override { make_generation(sandbox_ / L"orvi-service", "owner"); }

  void make_generation(const fs::path& root, std::string owner_key) {
    root_ = root;
    owner_ = AuthenticatedOwner{std::move(owner_key), sandbox_.path(), "S-1-5-21-1-2-3-1001"};
    // The owner key is used as a path component here, so it must be a valid file name.
    generation_ = root_ / L"users" / platform::widen(owner_.owner_key) / L"runtime";
    // Parents are listed before children because CreateDirectoryW makes a single level; its result
    // is ignored.
    for (const fs::path& directory : {root_, root_ / L"users", generation_.parent_path(), generation_,
                                      generation_ / L"providers", generation_ / L"sub"}) {
      CreateDirectoryW(directory.c_str(), nullptr);
    }
    ASSERT_TRUE(write_text_file(generation_ / L".runtime-manifest.json", MANIFEST));
  }

  // Runs the read coroutine on the test's service loop until it finishes; the offset defaults to
  // the start of the file.
  result<RuntimeFileReply> read(std::string destination, std::uint64_t offset = 0) {
    return loop_.run(
        read_runtime_file_chunk_at(root_, owner_, RuntimeFileRequest{std::move(destination), offset}));
  }

  // Declared first, so it is constructed before the sandbox and destroyed after it.
  test_support::ScopedFileSecurityStore store_;
  test_support::TempDirectory sandbox_;
  test_support::ServiceLoop loop_;
  fs::path root_;
  fs::path generation_;
  AuthenticatedOwner owner_;
};

struct refusal_case {
  const char* name;
  // May be null; when set, it runs after SetUp and before the read.
  std::function<void(readback&)> setup;
  const char* destination;
  // The message, with {target} for the debug form of the resolved path.
  std::string message;
};

class readback_refusal : public readback, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(readback_refusal, refuses_with_its_message) {
  const auto& c = GetParam();
  if (c.setup) c.setup(*this);
  const auto outcome = read(c.destination);
  ASSERT_FALSE(outcome) << c.name;
  // The expected path joins the destination to the generation with every '/' turned into '\\', the
  // form in which the refusal reports the resolved path.
  std::wstring relative = platform::widen(c.destination);
  std::replace(relative.begin(), relative.end(), L'/', L'\\');
  const std::string target = debug_quote(platform::path_text(generation_ / relative));
  // fmt::runtime is needed because the message is chosen at run time. Both named arguments are
  // always passed; fmt ignores one the message does not use.
  const std::string expected = fmt::format(fmt::runtime(c.message), fmt::arg("target", target),
                                           fmt::arg("manifest", debug_quote(platform::path_text(
                                                                    generation_ / L".runtime-manifest.json"))));
  // A message ending in ": " is followed by a system or reader text.
  if (expected.ends_with(": ")) {
    // Only the prefix is compared, because the text after it comes from the system or the manifest
    // reader.
    EXPECT_EQ(outcome.error().chain().substr(0, expected.size()), expected);
  } else {
    EXPECT_EQ(outcome.error().chain(), expected);
  }
  // Every refusal, whatever its text, must carry the InvalidRuntimeAsset service code.
  const ServiceError* service = outcome.error().find_service_error();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->code, ServiceErrorCode::InvalidRuntimeAsset);
}

// Three destinations all get the same "not a declared provider cache" message: one under assets,
// one spelled with other letter case, and one read with no manifest. An empty manifest is reported
// as unreadable instead.
INSTANTIATE_TEST_SUITE_P(
    cases, readback_refusal,
    ::testing::Values(
        refusal_case{"traversing", nullptr, "../a.yaml",
                     "runtime asset destination must be a non-traversing relative path"},
        refusal_case{"an_asset", nullptr, "rules/geo.dat",
                     "runtime file \"rules/geo.dat\" is not a declared provider cache"},
        refusal_case{"another_letter_case", nullptr, "Providers/a.yaml",
                     "runtime file \"Providers/a.yaml\" is not a declared provider cache"},
        refusal_case{"no_manifest",
                     [](readback& t) { DeleteFileW((t.generation_ / L".runtime-manifest.json").c_str()); },
                     "providers/a.yaml",
                     "runtime file \"providers/a.yaml\" is not a declared provider cache"},
        refusal_case{"unreadable_manifest",
                     [](readback& t) { write_text_file(t.generation_ / L".runtime-manifest.json", ""); },
                     "providers/a.yaml", "runtime manifest {manifest} is unreadable: "},
        refusal_case{"a_file_the_generation_owns",
                     [](readback& t) { write_text_file(t.generation_ / L"sub" / L"config.yaml", "x"); },
                     "sub/config.yaml", "runtime file {target} resolves to a file the generation owns"},
        refusal_case{"a_directory",
                     [](readback& t) { CreateDirectoryW((t.generation_ / L"providers" / L"dir").c_str(), nullptr); },
                     "providers/dir", "runtime file {target} is not an ordinary file"},
        refusal_case{"a_symbolic_link",
                     [](readback& t) {
                       const fs::path link = t.generation_ / L"providers" / L"link.yaml";
                       write_text_file(link, "x");
                       // Gives the file the symbolic-link reparse tag, so it is refused as not an
                       // ordinary file even though it holds plain content.
                       ASSERT_TRUE(test_support::seed_reparse_point(link, IO_REPARSE_TAG_SYMLINK));
                     },
                     "providers/link.yaml", "runtime file {target} is not an ordinary file"}),
    [](const auto& info) { return std::string(info.param.name); });

// A subdirectory that is a link leading out of the generation (made from Linux by
// tests/support/prepare-prefix): the cache behind it resolves outside.
TEST_F(readback, a_cache_behind_a_link_out_of_the_generation_is_refused) {
  // An empty path means the fixture tree was not prepared.
  const fs::path fixture_root = test_support::link_fixture("readback/root");
  ASSERT_FALSE(fixture_root.empty()) << "link fixtures missing: run the tests through scripts/test";
  // The fixture has its own owner directory, so root, owner key and generation path are all
  // repointed at it together.
  root_ = fixture_root;
  owner_.owner_key = "fixture-owner";
  generation_ = root_ / L"users" / L"fixture-owner" / L"runtime";
  // The manifest declares sub/keep.txt, so the destination is known and the refusal must come from
  // where its path resolves.
  ASSERT_TRUE(write_text_file(generation_ / L".runtime-manifest.json",
                              R"({"remote_providers":{"sub/keep.txt":"https://example.test/k"}})"));
  const auto outcome = read("sub/keep.txt");
  ASSERT_FALSE(outcome);
  // A cache that resolves outside gets the same message as a generation-owned file, naming the
  // path as spelled under the generation.
  EXPECT_EQ(outcome.error().chain(),
            fmt::format("runtime file {} resolves to a file the generation owns",
                        debug_quote(platform::path_text(generation_ / L"sub" / L"keep.txt"))));
}

TEST_F(readback, a_declared_cache_not_yet_written_is_absent) {
  // A declared cache with no file is reported as absent, not as an error, whatever the offset.
  const auto outcome = read("providers/a.yaml", 12);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_TRUE(std::holds_alternative<RuntimeFileAbsent>(*outcome));
  // Spelled with the other separator, it is the same destination.
  const auto other_spelling = read("providers\\a.yaml");
  ASSERT_TRUE(other_spelling) << other_spelling.error().chain();
  EXPECT_TRUE(std::holds_alternative<RuntimeFileAbsent>(*other_spelling));
}

TEST_F(readback, a_large_cache_is_read_in_chunks_from_any_offset) {
  // 5 * 1024 * 1024 = 5242880 bytes.
  const std::string bytes = pattern_bytes(5 * 1024 * 1024);
  const fs::path cache = generation_ / L"providers" / L"big.bin";
  ASSERT_TRUE(write_text_file(cache, bytes));

  struct chunk_case { std::uint64_t offset; std::size_t length; };
  // Chunks hold at most 2097152 bytes (2 MiB), so offsets 0 and 2097152 give full chunks and
  // 4194304 gets the 1048576 bytes left. The exact end and any offset past it give empty chunks
  // rather than errors, and 5242879 gives the last byte.
  for (const chunk_case c : {chunk_case{0, 2097152}, chunk_case{2097152, 2097152},
                             chunk_case{4194304, 1048576}, chunk_case{5242880, 0},
                             chunk_case{9000000, 0}, chunk_case{5242879, 1}}) {
    const auto outcome = read("providers/big.bin", c.offset);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    const auto* chunk = std::get_if<RuntimeFileChunk>(&*outcome);
    ASSERT_NE(chunk, nullptr);
    // len is the whole file size in every chunk, not the chunk's length.
    EXPECT_EQ(chunk->len, bytes.size()) << c.offset;
    ASSERT_EQ(chunk->hex.size(), 2 * c.length) << c.offset;
    // The offset is clamped to the file size so substr does not throw for offset 9000000.
    EXPECT_TRUE(chunk->hex == hex_of(bytes.substr(static_cast<std::size_t>(std::min<std::uint64_t>(c.offset, bytes.size())), c.length)))
        << c.offset;
  }
}

TEST_F(readback, the_time_comes_from_the_file_and_none_before_1970) {
  const fs::path cache = generation_ / L"providers" / L"a.yaml";
  ASSERT_TRUE(write_text_file(cache, "cached"));
  // Sets only the last-write time; creation and access times are passed as null and left alone.
  const auto set_time = [&](std::uint64_t file_time) {
    platform::unique_hfile file(CreateFileW(cache.c_str(), FILE_WRITE_ATTRIBUTES, platform::SHARE_ALL,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
    // FILETIME takes the 64-bit tick count as its low and high 32-bit halves.
    FILETIME written{static_cast<DWORD>(file_time), static_cast<DWORD>(file_time >> 32)};
    return file && SetFileTime(file.get(), nullptr, nullptr, &written);
  };
  // Uses EXPECT rather than ASSERT because ASSERT cannot be used in a lambda that returns a value;
  // on any failure it returns nullopt.
  const auto mtime = [&]() -> std::optional<std::uint64_t> {
    const auto outcome = read("providers/a.yaml");
    EXPECT_TRUE(outcome);
    const auto* chunk = outcome ? std::get_if<RuntimeFileChunk>(&*outcome) : nullptr;
    EXPECT_NE(chunk, nullptr);
    if (chunk != nullptr) {
      EXPECT_EQ(chunk->hex, hex_of("cached"));
    }
    return chunk != nullptr ? chunk->mtime_ns : std::nullopt;
  };

  // 2021-01-01T00:00:00.1234567Z
  ASSERT_TRUE(set_time(132539328001234567ULL));
  // 132539328001234567 − 116444736000000000 = 16094592001234567 ticks of 100 ns; times 100 that is
  // 1609459200123456700 ns, so the last tick digit is kept.
  EXPECT_EQ(mtime(), std::optional<std::uint64_t>(1609459200123456700ULL));
  // 1969-12-31T23:59:59Z
  ASSERT_TRUE(set_time(116444735990000000ULL));
  // A write time before 1970 gives no time at all, rather than a negative or wrapped value.
  EXPECT_EQ(mtime(), std::nullopt);
}

TEST(readback_time, nanoseconds_since_1970_fit_in_64_bits_or_are_none) {
  // 116444736000000000 ticks is the FILETIME of 1970 itself, so it maps to 0 ns.
  EXPECT_EQ(unix_nanoseconds(116444736000000000ULL), std::optional<std::uint64_t>(0));
  // One tick earlier lies before 1970 and has no value.
  EXPECT_EQ(unix_nanoseconds(116444735999999999ULL), std::nullopt);
  // Zero also lies before 1970.
  EXPECT_EQ(unix_nanoseconds(0), std::nullopt);
  // The last 100-ns tick that fits: 2554-07-21.
  const std::uint64_t last = 116444736000000000ULL + UINT64_MAX / 100;
  // last − 116444736000000000 = UINT64_MAX / 100 ticks, and times 100 that stays within
  // UINT64_MAX, so it fits. One more tick would need (UINT64_MAX / 100 + 1) × 100, which exceeds
  // 64 bits.
  EXPECT_EQ(unix_nanoseconds(last), std::optional<std::uint64_t>(UINT64_MAX / 100 * 100));
  EXPECT_EQ(unix_nanoseconds(last + 1), std::nullopt);
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::core::runtime_generation
