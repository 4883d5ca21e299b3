// Read-back of provider caches: the authenticated owner reads, one chunk at a time, a cache file
// that the core downloaded into the owner's runtime generation (which the owner cannot read
// itself). Only destinations that the manifest declares as provider caches can be read; copied
// assets, config.yaml, the manifest and anything outside the generation cannot. Every refusal is
// a service error InvalidRuntimeAsset; nothing is logged, locked or changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/owner_auth.hpp"
#include "core/records.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {

// At most this many bytes of a file per reply.
inline constexpr std::uint64_t RUNTIME_FILE_CHUNK_LIMIT = 2097152;

// The declared cache does not exist (yet).
struct RuntimeFileAbsent {
  friend bool operator==(const RuntimeFileAbsent&, const RuntimeFileAbsent&) = default;
};

// Bytes of the file from the requested offset on.
struct RuntimeFileChunk {
  // Two lower-case hexadecimal digits per byte, empty at or past the end. Its buffer comes from
  // take_large_buffer (core/large_buffers.hpp); whoever is done with it may give it back.
  std::string hex;
  std::uint64_t len = 0;  // the whole file's size
  // The last-write time in nanoseconds since 1970-01-01 UTC; none for an earlier time or one
  // that does not fit.
  std::optional<std::uint64_t> mtime_ns;
  friend bool operator==(const RuntimeFileChunk&, const RuntimeFileChunk&) = default;
};

using RuntimeFileReply = std::variant<RuntimeFileAbsent, RuntimeFileChunk>;

// The chunk of `request.destination` at `request.offset` in the owner's runtime generation
// (`users\<owner key>\runtime` in the service root). The file work runs on the blocking pool.
// The `_at` form takes the service root, for tests.
boost::asio::awaitable<result<RuntimeFileReply>> read_runtime_file_chunk(
    AuthenticatedOwner owner, RuntimeFileRequest request);
boost::asio::awaitable<result<RuntimeFileReply>> read_runtime_file_chunk_at(
    std::filesystem::path service_root, AuthenticatedOwner owner, RuntimeFileRequest request);

// The last-write time of a file (100-nanosecond units since 1601) in nanoseconds since 1970;
// none before 1970 and when it does not fit in 64 bits.
std::optional<std::uint64_t> unix_nanoseconds(std::uint64_t file_time);

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
