#include "core/runtime_generation/readback.hpp"

#include <windows.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/debug_format.hpp"
#include "core/hex_text.hpp"
#include "core/large_buffers.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "core/runtime_generation/destinations.hpp"
#include "core/runtime_generation/manifest.hpp"
#include "core/runtime_generation/path_components.hpp"
#include "core/runtime_generation/staging.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {

namespace {

using platform::quoted_path;

// 1601-01-01 to 1970-01-01 in 100-nanosecond intervals.
constexpr std::uint64_t UNIX_EPOCH_FILE_TIME = 116444736000000000ULL;

Error refused(std::string message) {
  return Error::service(ServiceErrorCode::InvalidRuntimeAsset, std::move(message));
}

Error unreadable(const std::filesystem::path& target, std::string_view cause) {
  return refused(fmt::format("runtime file {} cannot be read: {}", quoted_path(target), cause));
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A file the generation keeps for itself, wherever it lies in the generation.
bool is_generation_file_name(const std::wstring& name) {
  const auto text = platform::narrow_exact(name);
  if (!text) return false;  // the name test applies to names that are valid Unicode
  return equals_ascii_nocase(*text, GENERATION_CONFIG_NAME) ||
         equals_ascii_nocase(*text, GENERATION_MANIFEST_NAME);
}

// Up to the chunk limit from `offset` on, or until the file ends, as hexadecimal text. The bytes
// are read into the upper half of a kept buffer and turned into text where they lie: the text is
// the reply's, and no buffer of this size is made afresh for a chunk.
result<std::string> read_hex_from(HANDLE file, std::uint64_t offset, std::uint64_t size) {
  std::string hex = take_large_buffer();
  if (offset >= size) return hex;
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) return platform::last_os_error();
  const auto wanted = static_cast<std::size_t>(std::min(size - offset, RUNTIME_FILE_CHUNK_LIMIT));
  hex.resize(2 * wanted);
  char* const bytes = hex.data() + wanted;
  std::size_t filled = 0;
  while (filled < wanted) {
    DWORD got = 0;
    if (!ReadFile(file, bytes + filled, static_cast<DWORD>(wanted - filled), &got, nullptr)) {
      return platform::last_os_error();
    }
    if (got == 0) break;  // the file became shorter meanwhile
    filled += got;
  }
  hex_in_place(hex, wanted, filled);
  return hex;
}

// The file work, on the blocking pool.
result<RuntimeFileReply> read_chunk(const std::filesystem::path& target,
                                    const std::filesystem::path& generation_dir,
                                    std::uint64_t offset) {
  namespace security = platform::file_security;
  {
    // The target as itself: a link in its place is refused, not followed.
    auto object = platform::open_existing(target.native(), FILE_READ_ATTRIBUTES, platform::SHARE_ALL,
                                          platform::OPEN_DIRECTORY_AS_ITSELF);
    if (!object) {
      if (is_not_found_error(object.error())) return RuntimeFileReply(RuntimeFileAbsent{});
      return unreadable(target, object.error().message());
    }
    auto kind = security::query_file_kind(object->get());
    if (!kind) return unreadable(target, kind.error().message());
    if (kind->is_directory() ||
        (kind->is_reparse_point() && IsReparseTagNameSurrogate(kind->reparse_tag))) {
      return refused(fmt::format("runtime file {} is not an ordinary file", quoted_path(target)));
    }
  }

  // One handle gives the canonical path, the size, the time and the bytes, so that all of them
  // describe the same file. It shares delete: the core replaces a cache by a move, which fails
  // over a file held open without delete sharing.
  auto file = platform::open_existing(target.native(), GENERIC_READ, platform::SHARE_ALL,
                                      FILE_ATTRIBUTE_NORMAL);
  if (!file) return unreadable(target, file.error().message());
  auto canonical_target = platform::final_path(file->get());
  if (!canonical_target) return unreadable(target, canonical_target.error().message());
  auto canonical_generation = [&]() -> result<std::wstring> {
    ORVI_TRY(auto directory, platform::open_existing(generation_dir.native(), FILE_READ_ATTRIBUTES,
                                                     platform::SHARE_ALL,
                                                     FILE_FLAG_BACKUP_SEMANTICS));
    return platform::final_path(directory.get());
  }();
  if (!canonical_generation) return unreadable(target, canonical_generation.error().message());

  const auto target_components = path_components<wchar_t>(*canonical_target);
  if (!starts_with(target_components, path_components<wchar_t>(*canonical_generation)) ||
      target_components.empty() || target_components.back().kind != ComponentKind::normal ||
      is_generation_file_name(target_components.back().text)) {
    return refused(
        fmt::format("runtime file {} resolves to a file the generation owns", quoted_path(target)));
  }

  auto info = platform::file_information(file->get());
  if (!info) return unreadable(target, info.error().message());
  const std::uint64_t size = (std::uint64_t{info->nFileSizeHigh} << 32) | info->nFileSizeLow;
  const std::uint64_t written = (std::uint64_t{info->ftLastWriteTime.dwHighDateTime} << 32) |
                                info->ftLastWriteTime.dwLowDateTime;
  auto hex = read_hex_from(file->get(), offset, size);
  if (!hex) return unreadable(target, hex.error().message());
  return RuntimeFileReply(RuntimeFileChunk{std::move(*hex), size, unix_nanoseconds(written)});
}

}  // namespace

std::optional<std::uint64_t> unix_nanoseconds(std::uint64_t file_time) {
  if (file_time < UNIX_EPOCH_FILE_TIME) return std::nullopt;
  const std::uint64_t ticks = file_time - UNIX_EPOCH_FILE_TIME;
  if (ticks > UINT64_MAX / 100) return std::nullopt;
  return ticks * 100;
}

boost::asio::awaitable<result<RuntimeFileReply>> read_runtime_file_chunk_at(
    std::filesystem::path service_root, AuthenticatedOwner owner, RuntimeFileRequest request) {
  const std::filesystem::path generation_dir = service_root / paths::USERS_DIRECTORY_NAME /
                                               platform::widen(owner.owner_key) /
                                               paths::RUNTIME_DIRECTORY_NAME;
  ORVI_CO_TRY(const std::string relative, check_relative_destination(request.destination));
  ORVI_CO_TRY(const std::string destination, validate_runtime_destination(relative));

  // Each awaitable is made in a statement of its own: g++ 12 mishandles temporaries that own
  // memory inside a co_await expression.
  auto reading_manifest = read_runtime_manifest(generation_dir);
  auto manifest = co_await std::move(reading_manifest);
  if (!manifest) co_return refused(manifest.error().message());
  if (!*manifest || !(*manifest)->remote_providers.contains(destination)) {
    co_return refused(fmt::format("runtime file {} is not a declared provider cache",
                                  debug_quote(destination)));
  }
  ORVI_CO_TRY(const std::filesystem::path target,
              resolve_runtime_destination(generation_dir, request.destination));

  result<RuntimeFileReply> reply = unreadable(target, "background task failed");
  try {
    auto work = [target, generation_dir, offset = request.offset] {
      return read_chunk(target, generation_dir, offset);
    };
    reply = co_await async::run_blocking(std::move(work));
  } catch (const std::exception&) {
    // The pool could not run the work; `reply` says so.
  }
  co_return reply;
}

boost::asio::awaitable<result<RuntimeFileReply>> read_runtime_file_chunk(
    AuthenticatedOwner owner, RuntimeFileRequest request) {
  auto paths = paths::resolve_service_paths();
  if (!paths) co_return refused(paths.error().message());
  auto reading = read_runtime_file_chunk_at(paths->root, std::move(owner), std::move(request));
  co_return co_await std::move(reading);
}

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
