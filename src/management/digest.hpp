// SHA-256 through the system's CNG provider, and the lower-case hexadecimal form in which every
// digest of the service is written and compared.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tolm_quarn_service_ipc::management {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string lower_hex(std::span<const std::uint8_t> bytes);

// SHA-256 of bytes held in memory. CNG fails such a hash only when the system itself is broken
// (no provider, no memory); that ends the process instead of burdening every caller of the
// owner-key and session-token helpers with an error that cannot happen.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// The same written as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for input that arrives in pieces (file contents). Move-only; one thread at
// a time. Each step reports a CNG failure as an error.
class Sha256Hasher {
 public:
  static result<Sha256Hasher> create();

  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  ~Sha256Hasher();

  result<void> update(std::span<const std::uint8_t> bytes);
  result<void> update(std::string_view bytes);
  // Ends the hash; the hasher cannot be updated afterwards.
  result<Sha256Digest> finish();

 private:
  struct State;
  explicit Sha256Hasher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// SHA-256 of a file's content as 64 lower-case hexadecimal characters, read through one 64 KiB
// buffer so that a file of any size costs the same memory. The errors of opening and reading come
// back unchanged (Error::os); a broken pipe while reading ends the data, as for any reader of a
// file that may be a pipe. Blocks on file-system calls.
result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace tolm_quarn_service_ipc::management
