#include "core/installation.hpp"

#include <windows.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/log.hpp"
#include "core/paths/trusted_path.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "core/runtime_generation/canonical_file.hpp"
#include "core/runtime_generation/path_components.hpp"
#include "management/digest.hpp"

namespace tolm_quarn_service_ipc::core {

namespace {

namespace fs = std::filesystem;
namespace security = platform::file_security;
using runtime_generation::ComponentKind;
using runtime_generation::PathComponents;
using runtime_generation::PrefixKind;
using runtime_generation::path_components;

Error invalid_install_location(std::string message) {
  return Error::service(ServiceErrorCode::InvalidInstallLocation, std::move(message));
}

Error invalid_runtime_asset(std::string message) {
  return Error::service(ServiceErrorCode::InvalidRuntimeAsset, std::move(message));
}

PathComponents<wchar_t> components_of(const fs::path& path) {
  return path_components<wchar_t>(path.native());
}

bool same_path(const fs::path& a, const fs::path& b) { return components_of(a) == components_of(b); }

// The last component when it is a name; none for a root, a prefix or `..`.
std::optional<std::wstring> final_name(const fs::path& path) {
  const auto components = components_of(path);
  if (components.empty() || components.back().kind != ComponentKind::normal) return std::nullopt;
  return components.back().text;
}

wchar_t ascii_lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; }

bool ascii_equal_nocase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return ascii_lower(x) == ascii_lower(y); });
}

// The installer stages a new core as `<name>.next` and keeps the previous one as `<name>.old`;
// neither has been checked as the live copy. The extension is the text after the last point,
// unless that point starts the name.
bool has_bookkeeping_extension(std::wstring_view name) {
  if (name == L"..") return false;
  const std::size_t dot = name.rfind(L'.');
  if (dot == std::wstring_view::npos || dot == 0) return false;
  const std::wstring_view extension = name.substr(dot + 1);
  return ascii_equal_nocase(extension, L"old") || ascii_equal_nocase(extension, L"next");
}

// Windows drops a trailing point or space of a name and reads `name:stream` as a stream of
// `name` when it opens a file, so `quarn-pelk.old.` or `quarn-pelk.old::$DATA` would open the
// staged copy that the suffix test refuses. Such a spelling never names a file of its own.
bool opens_another_name(std::wstring_view name) {
  return name.find(L':') != std::wstring_view::npos || name.ends_with(L'.') ||
         name.ends_with(L' ');
}

Error bookkeeping_suffix(std::wstring_view name) {
  return invalid_install_location(fmt::format(
      "core name {} carries an installer bookkeeping suffix and is never runnable",
      platform::narrow(name)));
}

// X:\..., X:/... or \\?\X:\...: the forms that name a file on a lettered local volume. A UNC
// share, a device (\\.\) or another verbatim prefix would let the client point the service,
// which runs as LocalSystem, at a network host, a pipe or a raw device.
bool is_drive_letter_path(const PathComponents<wchar_t>& components) {
  return components.size() >= 2 && components[0].kind == ComponentKind::prefix &&
         (components[0].prefix == PrefixKind::disk ||
          components[0].prefix == PrefixKind::verbatim_disk) &&
         components[1].kind == ComponentKind::root;
}

bool is_not_found(const Error& error) {
  const auto code = error.os_code();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// An object opened as itself (a final link is not followed) for its metadata.
result<platform::unique_hfile> open_as_itself(const fs::path& path) {
  return security::open_client_path(path.native(), FILE_READ_ATTRIBUTES,
                                    platform::OPEN_DIRECTORY_AS_ITSELF);
}

struct Metadata {
  BY_HANDLE_FILE_INFORMATION info{};
  security::file_kind kind;
};

// Size, times and kind of the object at `path` itself (a final link is not followed).
result<Metadata> read_metadata_as_itself(const fs::path& path) {
  ORVI_TRY(auto object, open_as_itself(path));
  Metadata metadata;
  ORVI_TRY(metadata.info, platform::file_information(object.get()));
  ORVI_TRY(metadata.kind, security::query_file_kind(object.get()));
  return metadata;
}

// The final path with every link followed, in the extended form.
result<fs::path> canonicalize(const fs::path& path) {
  ORVI_TRY(auto object, security::open_client_path(path.native(), FILE_READ_ATTRIBUTES,
                                                   FILE_FLAG_BACKUP_SEMANTICS));
  ORVI_TRY(std::wstring canonical, platform::final_path(object.get()));
  return fs::path(std::move(canonical));
}

std::uint64_t file_size(const BY_HANDLE_FILE_INFORMATION& info) {
  return (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
}

std::uint64_t last_write(const BY_HANDLE_FILE_INFORMATION& info) {
  return (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
         info.ftLastWriteTime.dwLowDateTime;
}

// A client that names a changed core still gets the installed one; say so when the two differ.
void warn_when_candidate_differs(const fs::path& candidate, const fs::path& approved,
                                 const BY_HANDLE_FILE_INFORMATION& approved_info) {
  auto file = security::open_client_path(candidate.native(), FILE_READ_ATTRIBUTES,
                                         FILE_FLAG_BACKUP_SEMANTICS);
  if (!file) return;
  auto info = platform::file_information(file->get());
  if (!info) return;
  if (file_size(*info) == file_size(approved_info) &&
      last_write(*info) == last_write(approved_info)) {
    return;
  }
  log::warn(approved_core_log_target,
            "core {} differs from the approved copy {}; running the approved copy. Stage the new "
            "core with the elevated service installer (--install-core) for it to take effect.",
            platform::path_text(candidate), platform::path_text(approved));
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

result<InstallationStatus> run_installation_inspection(
    const std::vector<CoreRequirement>& requirements, bool include_service_digest,
    bool core_busy, const ServicePathsSource& service_paths) {
  ORVI_TRY(const paths::ServicePaths resolved, service_paths());
  const fs::path cores = cores_directory(resolved);

  InstallationStatus status;
  status.cores.reserve(requirements.size());
  for (const CoreRequirement& requirement : requirements) {
    status.cores.push_back(CoreInspection{requirement.name, inspect_core(cores, requirement)});
  }
  if (include_service_digest) {
    ORVI_TRY(const fs::path executable, platform::current_executable());
    ORVI_TRY(status.service_sha256, management::sha256_file(executable));
  }
  status.protocol = service_protocol_info();
  status.core_busy = core_busy;
  return status;
}

}  // namespace

fs::path cores_directory(const paths::ServicePaths& service_paths) {
  return service_paths.root / CORES_DIRECTORY_NAME;
}

CoreAvailability inspect_core(const fs::path& cores_directory,
                              const CoreRequirement& requirement) {
  const bool approved_name =
      std::find(APPROVED_CORE_NAMES.begin(), APPROVED_CORE_NAMES.end(), requirement.name) !=
      APPROVED_CORE_NAMES.end();
  if (!approved_name) return CoreRejected{"unsupported core name"};

  const fs::path candidate = cores_directory / platform::widen(requirement.name);
  // Only "not found" decides here; any other failure is met again by the location check.
  if (auto present = open_as_itself(candidate); !present && is_not_found(present.error())) {
    return CoreMissing{};
  }

  auto approved = locate_approved_core(cores_directory, candidate);
  if (!approved) return CoreRejected{approved.error().message()};
  if (auto trusted = paths::verify_trusted_path_chain(*approved); !trusted) {
    return CoreRejected{trusted.error().message()};
  }

  if (!requirement.sha256) return CoreReady{};
  if (!is_hex_digest(*requirement.sha256)) return CoreRejected{"invalid SHA-256"};
  auto digest = management::sha256_file(*approved);
  if (!digest) return CoreRejected{digest.error().message()};
  if (*digest == ascii_lowercase(*requirement.sha256)) return CoreReady{};
  return CoreDigestMismatch{};
}

result<fs::path> locate_approved_core(const fs::path& cores_directory, const fs::path& candidate) {
  const std::optional<std::wstring> name = final_name(candidate);
  if (!name) return invalid_install_location("core path has no file name");
  const std::string shown_name = platform::narrow(*name);

  const fs::path approved = cores_directory / *name;
  const std::wstring parent = paths::lexical_parent(approved.native());
  if (parent.empty() || !same_path(parent, cores_directory)) {
    return invalid_install_location(fmt::format("core name {} does not name a file in {}",
                                                shown_name,
                                                platform::path_text(cores_directory)));
  }

  if (opens_another_name(*name) || has_bookkeeping_extension(*name)) {
    return bookkeeping_suffix(*name);
  }

  auto metadata = read_metadata_as_itself(approved);
  if (!metadata) {
    return invalid_install_location(fmt::format(
        "no administrator-approved copy of {} is installed in {} ({}); run the elevated "
        "service installer with --install-core to stage it",
        shown_name, platform::path_text(cores_directory), metadata.error()));
  }
  const bool link = metadata->kind.is_reparse_point() &&
                    IsReparseTagNameSurrogate(metadata->kind.reparse_tag);
  if (metadata->kind.is_directory() || link) {
    return invalid_install_location(
        fmt::format("approved core {} is not an ordinary file", platform::path_text(approved)));
  }

  if (!same_path(candidate, approved)) {
    warn_when_candidate_differs(candidate, approved, metadata->info);
  }

  auto canonical = canonicalize(approved);
  if (!canonical) {
    return invalid_install_location(fmt::format("failed to canonicalize approved core {}: {}",
                                                platform::path_text(approved), canonical.error()));
  }
  // The name written may be a short (8.3) alias of a staged `.next` or kept `.old` copy: the
  // canonical path carries the long name.
  if (const auto canonical_name = final_name(*canonical);
      !canonical_name || has_bookkeeping_extension(*canonical_name)) {
    return bookkeeping_suffix(canonical_name.value_or(*name));
  }
  return std::move(*canonical);
}

result<ApprovedCore> resolve_approved_core_with(std::string_view core_path,
                                                const ServicePathsSource& service_paths) {
  const fs::path written(platform::widen(core_path));
  const auto components = components_of(written);
  if (!runtime_generation::is_absolute(components) || !is_drive_letter_path(components)) {
    return invalid_runtime_asset("core path must be absolute");
  }
  // Windows would read the path only up to the NUL: another file than the one named.
  if (platform::contains_nul(core_path)) {
    return invalid_runtime_asset("failed to canonicalize core: path contains NUL");
  }

  // A device name in the last component opens the device (`C:\x\NUL`, `C:\x\COM1.exe`), and
  // anything opened on a network drive authenticates the service to the share first.
  const auto& last = components.back();
  if ((last.kind == ComponentKind::normal &&
       runtime_generation::is_reserved_device_name<wchar_t>(last.text)) ||
      !platform::drive_is_local_fixed(written.native())) {
    return invalid_runtime_asset("core must be an ordinary file");
  }

  auto canonical = canonicalize(written);
  if (!canonical) {
    return invalid_runtime_asset(fmt::format("failed to canonicalize core: {}", canonical.error()));
  }
  // A link on the local drive may lead to another volume.
  if (!platform::volume_is_local_fixed(canonical->native())) {
    return invalid_runtime_asset("core must be an ordinary file");
  }
  ORVI_TRY(fs::path requested, runtime_generation::canonical_ordinary_file(*canonical, "core"));

  auto resolved = service_paths();
  if (!resolved) return invalid_install_location(resolved.error().message());

  // The path as written, so that the warning about a differing core names what the client sent.
  ORVI_TRY(fs::path approved, locate_approved_core(cores_directory(*resolved), written));
  ORVI_CHECK(paths::verify_trusted_path_chain(approved));
  return ApprovedCore{std::move(requested), std::move(approved)};
}

result<ApprovedCore> resolve_approved_core(std::string_view core_path) {
  return resolve_approved_core_with(core_path, [] { return paths::resolve_service_paths(); });
}

boost::asio::awaitable<result<InstallationStatus>> inspect_installation_with(
    std::vector<CoreRequirement> requirements, bool include_service_digest, bool core_busy,
    ServicePathsSource service_paths) {
  if (requirements.size() > MAX_CORE_REQUIREMENTS) {
    co_return Error::msg("at most two cores can be inspected");
  }
  // A named work item: g++ 12 destroys a capturing lambda made inside co_await twice.
  auto work = [requirements = std::move(requirements), include_service_digest, core_busy,
               service_paths = std::move(service_paths)] {
    return run_installation_inspection(requirements, include_service_digest, core_busy,
                                       service_paths);
  };
  result<InstallationStatus> outcome = Error::msg("the installation inspection job did not run");
  try {
    outcome = co_await async::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    outcome = Error::msg(fmt::format("the installation inspection job failed: {}", e.what()));
  }
  co_return outcome;
}

boost::asio::awaitable<result<InstallationStatus>> inspect_installation(
    std::vector<CoreRequirement> requirements, bool include_service_digest, bool core_busy) {
  return inspect_installation_with(std::move(requirements), include_service_digest, core_busy,
                                   [] { return paths::resolve_service_paths(); });
}

}  // namespace tolm_quarn_service_ipc::core
