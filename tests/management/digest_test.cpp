/*
 * Tests the SHA-256 helpers: the one-shot `sha256` and `sha256_hex`, the incremental
 * `Sha256Hasher`, `sha256_file` and `lower_hex`. The one-shot functions are checked against fixed
 * vectors. The incremental and file forms are compared with the same expected digests, or with
 * `sha256_hex` of the same bytes, across split points and read-block boundaries.
 */
#include "management/digest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_directory.hpp"

namespace tolm_quarn_service_ipc::management {
namespace {

struct vector_case {
  const char* name;
  std::string message;
  const char* hex;
};

// Cases cover an empty message, a short one, one spanning two 64-byte blocks, and a million bytes.
const vector_case vectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"million_a", std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(sha256, one_shot_matches_known_vectors) {
  for (const auto& v : vectors) {
    EXPECT_EQ(sha256_hex(v.message), v.hex) << v.name;
    EXPECT_EQ(lower_hex(sha256(v.message)), v.hex) << v.name;
  }
}

// A file is hashed in reads of whatever size the system returns: every split must agree.
TEST(sha256, incremental_hash_is_independent_of_how_input_is_split) {
  const std::string message = vectors[2].message;
  // Every cut from 0 to the full length is tried, so each split includes an empty first or second
  // update.
  for (std::size_t cut = 0; cut <= message.size(); ++cut) {
    auto hasher = Sha256Hasher::create();
    ASSERT_TRUE(hasher) << hasher.error().chain();
    ASSERT_TRUE(hasher->update(std::string_view(message).substr(0, cut)));
    ASSERT_TRUE(hasher->update(std::string_view(message).substr(cut)));
    auto digest = hasher->finish();
    ASSERT_TRUE(digest);
    EXPECT_EQ(lower_hex(*digest), vectors[2].hex) << "cut at " << cut;
  }

  // 1000 updates of 1000 'a' bytes give the million-byte message of `vectors[3]`.
  auto hasher = Sha256Hasher::create();
  ASSERT_TRUE(hasher);
  const std::string chunk(1000, 'a');
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(hasher->update(chunk));
  auto digest = hasher->finish();
  ASSERT_TRUE(digest);
  EXPECT_EQ(lower_hex(*digest), vectors[3].hex);
  // After `finish`, further updates are refused rather than extending the finished digest.
  EXPECT_FALSE(hasher->update(chunk));  // finished
}

// Files are read in 64 KiB blocks: sizes around a block boundary must hash as the bytes do.
TEST(sha256_file, hashes_the_whole_content_across_block_boundaries) {
  test_support::TempDirectory dir;
  std::string content;
  // 3 × 65536 + 17 = 196625 bytes of a varying pattern, so a digest taken from a misplaced or
  // repeated block would differ.
  for (std::size_t i = 0; i < 3 * 65536 + 17; ++i) content.push_back(static_cast<char>(i * 131 % 251));
  // 65535, 65536 and 65537 sit one byte below, at and above a single read block; 0 checks an empty
  // file.
  for (std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, content.size()}) {
    const auto file = dir / L"core.bin";
    ASSERT_TRUE(test_support::write_text_file(file, std::string_view(content).substr(0, size)));
    auto digest = sha256_file(file);
    ASSERT_TRUE(digest) << digest.error().chain();
    EXPECT_EQ(*digest, sha256_hex(std::string_view(content).substr(0, size))) << size;
  }

  // The system's error, with no context of its own.
  auto missing = sha256_file(dir / L"gone.bin");
  ASSERT_FALSE(missing);
  // The Windows error 2 (file not found) is carried through with only one link, meaning no
  // wrapping message was added.
  EXPECT_EQ(missing.error().os_code(), 2u);
  EXPECT_EQ(missing.error().links().size(), 1u);
  auto directory = sha256_file(dir.path());
  EXPECT_FALSE(directory);
}

TEST(lower_hex, two_digits_per_byte_with_leading_zero) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  // Each byte becomes exactly two digits, so 0x00 gives "00" and 0x0f gives "0f".
  EXPECT_EQ(lower_hex(bytes), "000fa0ff5c");
  EXPECT_EQ(lower_hex({}), "");
}

}  // namespace
}  // namespace tolm_quarn_service_ipc::management
