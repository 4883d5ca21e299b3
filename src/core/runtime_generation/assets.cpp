#include "core/runtime_generation/assets.hpp"

#include <windows.h>

#include <exception>
#include <set>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/debug_format.hpp"
#include "core/paths/trusted_path.hpp"
#include "core/platform/file_security.hpp"
#include "core/platform/files.hpp"
#include "core/platform/local_time.hpp"
#include "core/platform/wide.hpp"
#include "core/runtime_generation/path_components.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {

namespace {

Error refused(std::string message) {
  return Error::service(ServiceErrorCode::InvalidRuntimeAsset, std::move(message));
}

Error non_canonical() {
  return refused("runtime asset path contains a symlink or non-canonical component");
}

// `\\?\X:\...`: the only spelling a canonical path on a lettered volume has.
bool is_verbatim_drive_path(const PathComponents<wchar_t>& components) {
  return components.size() >= 2 && components[0].kind == ComponentKind::prefix &&
         components[0].prefix == PrefixKind::verbatim_disk &&
         components[1].kind == ComponentKind::root;
}

Error inspect_failure(const std::filesystem::path& source, std::string_view cause) {
  return refused(fmt::format("failed to inspect runtime asset {}: {}",
                             debug_quote(platform::path_text(source)), cause));
}

}  // namespace

std::optional<std::filesystem::path> core_installation_directory(
    const std::optional<std::filesystem::path>& requested_core_path) {
  if (!requested_core_path) return std::nullopt;
  const std::wstring parent = paths::lexical_parent(requested_core_path->native());
  if (parent.empty()) return std::nullopt;
  if (!paths::verify_trusted_path_chain(*requested_core_path)) return std::nullopt;
  return std::filesystem::path(parent);
}

result<std::filesystem::path> check_runtime_asset_source(
    const AuthenticatedOwner& owner, const std::optional<std::filesystem::path>& core_directory,
    std::string_view source) {
  const std::filesystem::path given(platform::widen(source));
  const auto given_components = path_components<wchar_t>(given.native());
  // The relative-path refusal keeps its own message; every other spelling than the canonical
  // one is refused before anything is opened, so a UNC or device path is never touched.
  if (is_absolute(given_components) && !is_verbatim_drive_path(given_components)) {
    return non_canonical();
  }
  ORVI_TRY(std::filesystem::path canonical, canonical_ordinary_file(given, "runtime asset"));
  const auto canonical_components = path_components<wchar_t>(canonical.native());
  if (given_components != canonical_components) return non_canonical();

  const bool in_app_data =
      starts_with(canonical_components, path_components<wchar_t>(owner.app_data_root.native()));
  const bool in_core_directory =
      core_directory &&
      starts_with(canonical_components, path_components<wchar_t>(core_directory->native()));
  if (!in_app_data && !in_core_directory) {
    return refused("runtime asset is outside the authenticated application roots");
  }
  return canonical;
}

result<InspectedSource> read_source_identity(const std::filesystem::path& canonical_source) {
  namespace security = platform::file_security;
  auto file = security::open_client_path(canonical_source.native(), FILE_READ_ATTRIBUTES,
                                         FILE_FLAG_BACKUP_SEMANTICS);
  if (!file) return inspect_failure(canonical_source, file.error().message());
  // The path was checked by name a moment ago; a link put into it since then leads elsewhere.
  auto opened = platform::final_path(file->get());
  if (!opened) return inspect_failure(canonical_source, opened.error().message());
  if (path_components<wchar_t>(*opened) != path_components<wchar_t>(canonical_source.native())) {
    return non_canonical();
  }
  auto info = platform::file_information(file->get());
  if (!info) return inspect_failure(canonical_source, info.error().message());

  InspectedSource inspected;
  SourceIdentity& identity = inspected.identity;
  identity.source = platform::path_text(canonical_source);
  identity.len = (std::uint64_t{info->nFileSizeHigh} << 32) | info->nFileSizeLow;
  const auto written =
      platform::unix_ticks_from_filetime(platform::filetime_value(info->ftLastWriteTime));
  if (written) identity.mtime_ns = uint128{*written} * 100;
  inspected.file = SourceFileId{
      info->dwVolumeSerialNumber,
      (std::uint64_t{info->nFileIndexHigh} << 32) | info->nFileIndexLow};
  return inspected;
}

namespace {

// The whole inspection, blocking on file-system calls.
result<InspectedRuntime> inspect_blocking(const AuthenticatedOwner& owner,
                                          const RuntimeBundle& bundle,
                                          const std::optional<std::filesystem::path>& requested_core_path) {
  const auto core_directory = core_installation_directory(requested_core_path);

  InspectedRuntime inspected;
  std::set<std::string> destinations;
  for (const RuntimeAsset& asset : bundle.assets) {
    ORVI_TRY(std::filesystem::path source,
             check_runtime_asset_source(owner, core_directory, asset.source));
    ORVI_TRY(const std::string relative, check_relative_destination(asset.destination));
    ORVI_TRY(std::string destination, validate_runtime_destination(relative));
    ORVI_TRY(InspectedSource read, read_source_identity(source));

    // After the read, so that an unreadable source of a duplicate is reported as unreadable.
    if (!destinations.insert(destination).second) {
      return refused(fmt::format("runtime destination {} is declared as a copied asset twice",
                                 debug_quote(destination)));
    }
    inspected.assets.push_back(
        InspectedAsset{std::move(destination), std::move(read.identity), read.file});
  }
  ORVI_TRY(inspected.remote_providers,
           collect_remote_providers(bundle.remote_providers, destinations));
  return inspected;
}

}  // namespace

boost::asio::awaitable<result<InspectedRuntime>> inspect_runtime_assets(
    const AuthenticatedOwner& owner, const RuntimeBundle& bundle,
    std::optional<std::filesystem::path> requested_core_path) {
  // One job on the blocking pool for the whole bundle: the service's one event-loop thread keeps
  // serving meanwhile, and a large bundle pays the hand-over to the pool once, not per file.
  result<InspectedRuntime> inspected = refused("failed to inspect runtime assets: background task failed");
  auto work = [&owner, &bundle, &requested_core_path] {
    return inspect_blocking(owner, bundle, requested_core_path);
  };
  try {
    inspected = co_await async::run_blocking(std::move(work));
  } catch (const std::exception&) {
    // The pool could not run the work; `inspected` says so.
  }
  co_return inspected;
}

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
