/*
 * Reads and writes a generation's runtime manifest on Windows. read_runtime_manifest runs
 * read_whole_file on the blocking pool, parses the bytes, and wraps each failure in a message
 * naming the file. write_runtime_manifest writes the manifest, then the configuration text, each
 * through write_runtime_file.
 */
#include <windows.h>

#include <exception>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/debug_format.hpp"
#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "core/runtime_generation/manifest.hpp"
#include "core/runtime_generation/staging.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {

namespace asio = boost::asio;

namespace {

// The whole file, or none when it does not exist. Every share mode, so that a commit can move a
// new manifest over it meanwhile.
result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
  // A not-found error is the only failure taken as an absent file; any other open error is
  // returned as is.
  auto file = platform::open_existing(path.native(), GENERIC_READ, platform::SHARE_ALL,
                                      FILE_ATTRIBUTE_NORMAL);
  if (!file) {
    if (is_not_found_error(file.error())) return std::optional<std::string>();
    return std::move(file).error();
  }
  std::string bytes;
  char buffer[16384];
  // Reads 16 KiB at a time until ReadFile succeeds with zero bytes, which marks the end of the
  // file.
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file->get(), buffer, sizeof(buffer), &got, nullptr)) {
      return platform::last_os_error();
    }
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

asio::awaitable<result<std::optional<RuntimeManifest>>> read_runtime_manifest(
    std::filesystem::path generation_dir) {
  const std::filesystem::path path =
      generation_dir / platform::widen(RUNTIME_MANIFEST_FILE_NAME);
  const std::string shown = debug_quote(platform::path_text(path));

  // Starts as an error so that, when the pool throws, the catch below leaves this message to be
  // reported like any read failure.
  result<std::optional<std::string>> bytes = Error::msg("background task failed");
  // Windows paths are null-terminated, so an embedded NUL would cut the name short; such a path is
  // refused before any file call.
  if (path.native().find(L'\0') != std::wstring::npos) {
    bytes = Error::os(ERROR_INVALID_NAME);
  } else {
    try {
      auto work = [path] { return read_whole_file(path); };
      bytes = co_await async::run_blocking(std::move(work));
    } catch (const std::exception&) {
      // The pool could not run the work; `bytes` says so.
    }
  }
  if (!bytes) {
    co_return Error::msg(
        fmt::format("runtime manifest {} cannot be read: {}", shown, bytes.error().message()));
  }
  if (!*bytes) co_return std::optional<RuntimeManifest>();
  auto manifest = parse_runtime_manifest(**bytes);
  if (!manifest) {
    co_return Error::msg(
        fmt::format("runtime manifest {} is unreadable: {}", shown, manifest.error().message()));
  }
  co_return std::optional<RuntimeManifest>(std::move(*manifest));
}

asio::awaitable<result<void>> write_runtime_manifest(std::filesystem::path generation_dir,
                                                     std::filesystem::path config_path,
                                                     std::string yaml,
                                                     RuntimeManifest manifest) {
  // An error from the manifest write returns before the configuration text is touched.
  ORVI_CO_CHECK(co_await write_runtime_file(
      generation_dir / platform::widen(RUNTIME_MANIFEST_FILE_NAME),
      serialize_runtime_manifest(manifest)));
  co_return co_await write_runtime_file(std::move(config_path), std::move(yaml));
}

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
