/*
 * Computes SHA-256 through the CNG functions that cng_functions provides. One SHA-256 algorithm
 * provider is opened on first use and kept in a function-local static. Every Sha256Hasher creates
 * its own hash object from that provider, takes data in pieces through update, and releases the
 * object at finish or destruction. The in-memory sha256 helpers turn any failure into a line on
 * standard error and an abort, while sha256_file returns its errors and gives the digest as
 * lower_hex text.
 */
#include "management/digest.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/platform/cng.hpp"
#include "core/platform/files.hpp"

namespace tolm_quarn_service_ipc::management {
namespace {

// Every non-negative NTSTATUS counts as success, informational and warning codes included.
bool succeeded(NTSTATUS status) { return status >= 0; }

Error cng_error(const char* step, NTSTATUS status) {
  // The cast to unsigned makes a negative status print as eight hex digits instead of a signed
  // number.
  return Error::msg(fmt::format("{} failed with status 0x{:08X}", step,
                                static_cast<std::uint32_t>(status)));
}

// The SHA-256 provider, opened once per process and kept for its life; CNG algorithm handles may
// be shared by any number of threads.
struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  NTSTATUS status = 0;
};

const Provider& provider(const core::platform::CngFunctions& cng) {
  // The static is initialized once, thread-safely; a failed open is stored as well and never
  // retried, and the CNG table of the first call is the only one used.
  static const Provider p = [&] {
    Provider opened;
    opened.status =
        cng.open_algorithm_provider(&opened.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return opened;
  }();
  return p;
}

result<BCRYPT_ALG_HANDLE> provider_handle(const core::platform::CngFunctions& cng) {
  const Provider& p = provider(cng);
  if (!succeeded(p.status)) return cng_error("BCryptOpenAlgorithmProvider(SHA256)", p.status);
  return p.handle;
}

[[noreturn]] void fatal(const Error& error) {
  std::fprintf(stderr, "SHA-256 of memory failed: %s\n", error.chain().c_str());
  // abort rather than exit: nothing after a broken in-memory hash is run.
  std::abort();
}

}  // namespace

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: the byte 0xA7 gives "a" then "7".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  auto hasher = Sha256Hasher::create();
  if (!hasher) fatal(hasher.error());
  if (auto updated = hasher->update(bytes); !updated) fatal(updated.error());
  auto digest = hasher->finish();
  if (!digest) fatal(digest.error());
  return *digest;
}

Sha256Digest sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::string_view bytes) { return lower_hex(sha256(bytes)); }

struct Sha256Hasher::State {
  const core::platform::CngFunctions& cng;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) cng.destroy_hash(hash);
  }
};

Sha256Hasher::Sha256Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

result<Sha256Hasher> Sha256Hasher::create() {
  const auto& cng = core::platform::cng_functions();
  if (!cng) return cng.error();
  ORVI_TRY(BCRYPT_ALG_HANDLE alg, provider_handle(*cng));
  // State keeps a reference to the CNG table, so that table must outlive every hasher made from
  // it.
  auto state = std::make_unique<State>(State{*cng});
  // No object buffer: CNG allocates the hash object itself.
  const NTSTATUS status = cng->create_hash(alg, &state->hash, nullptr, 0, nullptr, 0, 0);
  if (!succeeded(status)) return cng_error("BCryptCreateHash", status);
  return Sha256Hasher(std::move(state));
}

result<void> Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  // state_ is null after finish or after the hasher was moved from, and both cases are refused.
  if (!state_ || !state_->hash) return Error::msg("SHA-256 hasher used after it was finished");
  // BCryptHashData takes a ULONG length, so larger spans go in chunks: with a 32-bit ULONG, a 5
  // GiB span is fed as 4 GiB minus one byte, then the rest.
  constexpr std::size_t max_chunk = std::numeric_limits<ULONG>::max();
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), max_chunk);
    const NTSTATUS status = state_->cng.hash_data(
        state_->hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(n), 0);
    if (!succeeded(status)) return cng_error("BCryptHashData", status);
    bytes = bytes.subspan(n);
  }
  return ok();
}

result<void> Sha256Hasher::update(std::string_view bytes) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

result<Sha256Digest> Sha256Hasher::finish() {
  if (!state_ || !state_->hash) return Error::msg("SHA-256 hasher used after it was finished");
  Sha256Digest digest{};
  const NTSTATUS status =
      state_->cng.finish_hash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  // The state is released before the status is checked, so a failed finish also ends the hasher
  // and destroys its hash object.
  state_.reset();
  if (!succeeded(status)) return cng_error("BCryptFinishHash", status);
  return digest;
}

result<std::string> sha256_file(const std::filesystem::path& path) {
  namespace platform = core::platform;
  ORVI_TRY(auto file, platform::open_existing(path.native(), GENERIC_READ, platform::SHARE_ALL,
                                              FILE_FLAG_SEQUENTIAL_SCAN));
  ORVI_TRY(auto hasher, Sha256Hasher::create());
  // One 64 KiB buffer is reused for every read.
  constexpr DWORD BLOCK = 64 * 1024;
  std::vector<std::uint8_t> buffer(BLOCK);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer.data(), BLOCK, &got, nullptr)) {
      const DWORD error = GetLastError();
      // A broken pipe means the writing end closed, so it ends the data like end of file.
      if (error == ERROR_BROKEN_PIPE) break;
      return Error::os(error);
    }
    // A successful read of zero bytes is end of file.
    if (got == 0) break;
    ORVI_CHECK(hasher.update(std::span(buffer.data(), got)));
  }
  ORVI_TRY(const Sha256Digest digest, hasher.finish());
  return lower_hex(digest);
}

}  // namespace tolm_quarn_service_ipc::management
