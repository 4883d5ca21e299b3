/*
 * Drives an owner's runtime generation through two paths. On a core start,
 * prepare_runtime_generation creates and secures the directory, inspects the bundle and plans
 * against the recorded manifest, and materialize_runtime_generation then applies that plan. On a
 * staging request, stage_runtime_in_place plans and applies directly to the running core's own
 * directory. Both apply a plan in one order: interim manifest, stale cache removal, copies,
 * manifest then config.yaml, then the sweep of undeclared files. Staging takes the CORE_MANAGER
 * lock twice, holding the second through the commit.
 */
#include "core/runtime_generation/lifecycle.hpp"

#include <windows.h>

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/debug_format.hpp"
#include "core/log.hpp"
#include "core/manager.hpp"
#include "core/paths/private_service.hpp"
#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "core/runtime_generation/assets.hpp"
#include "core/runtime_generation/destinations.hpp"
#include "core/runtime_generation/manifest.hpp"
#include "core/runtime_generation/path_components.hpp"
#include "core/runtime_generation/staging.hpp"
#include "core/sddl.hpp"

namespace tolm_quarn_service_ipc::core::runtime_generation {

namespace asio = boost::asio;

namespace {

Error invalid(std::string message) {
  return Error::service(ServiceErrorCode::InvalidRuntimeAsset, std::move(message));
}

// The generation directory and its missing ancestors exist, and it is private: owner LocalSystem
// (an Administrators owner is handed over, any other refused), protected DACL.
result<void> create_generation_directory(const std::filesystem::path& generation_dir) {
  // Creation and securing failures both become InvalidRuntimeAsset, so a start sees one error kind
  // from this step.
  if (auto created = create_directory_chain(generation_dir); !created) {
    return invalid(fmt::format("failed to create runtime generation {}: {}",
                               debug_quote(platform::path_text(generation_dir)), created.error()));
  }
  constexpr paths::PrivateDirectoryOptions options{.migrate_owner = true, .reclaim_empty = true};
  if (auto secured =
          paths::ensure_private_service_directory(generation_dir, PRIVATE_DIRECTORY_SDDL, options);
      !secured) {
    return invalid(fmt::format("failed to secure owner directory {}: {:#}",
                               debug_quote(platform::path_text(generation_dir)), secured.error()));
  }
  return ok();
}

void warn_enumeration(std::string_view message, const std::filesystem::path& owner_directory,
                      const Error& error) {
  log::emit(log::Level::Warn, assets_log_target, std::string(message),
            {{"owner_root", platform::path_text(owner_directory)}, {"error", error.message()}});
}

// Writes the manifest, then config.yaml. When either fails the manifest goes, since it may
// describe a configuration that is not in place; gives the write's error.
asio::awaitable<result<void>> commit_generation_files(std::string_view target,
                                                      const std::filesystem::path& generation_dir,
                                                      std::filesystem::path config_path,
                                                      std::string yaml, RuntimeManifest manifest) {
  // On success the write's result is returned unchanged; the cleanup below runs only on failure.
  auto written = co_await write_runtime_manifest(generation_dir, std::move(config_path),
                                                 std::move(yaml), std::move(manifest));
  if (written) co_return written;
  // A failed removal is only logged: the caller still receives the write's error, not the
  // removal's.
  if (auto removed = co_await remove_file_with_retry(
          generation_dir / platform::widen(RUNTIME_MANIFEST_FILE_NAME));
      !removed) {
    log::emit(log::Level::Warn, target,
              "Left a manifest behind that describes an uncommitted configuration",
              {{"error", removed.error().message()}});
  }
  co_return written;
}

// Before the first removal or copy: the manifest without the records that the refresh is about
// to make false, so that a refresh failing or killed halfway leaves none that vouches for a
// replaced file (a later refresh with the old bundle would reuse it). Nothing to write when the
// refresh changes no recorded file.
asio::awaitable<result<void>> write_interim_manifest(const std::filesystem::path& generation_dir,
                                                     const AssetRefreshPlan& plan) {
  if (!plan.interim) co_return ok();
  // Writes the manifest file alone, not through write_runtime_manifest, so config.yaml is
  // untouched at this step.
  co_return co_await write_runtime_file(
      generation_dir / platform::widen(RUNTIME_MANIFEST_FILE_NAME),
      serialize_runtime_manifest(*plan.interim));
}

// Removes the recorded destinations that the bundle no longer declares. Nothing here fails the
// refresh: a destination that no longer validates stays, and so does a file that cannot go.
asio::awaitable<void> sweep_undeclared(std::string_view target,
                                       const std::filesystem::path& generation_dir,
                                       const std::vector<std::string>& undeclared,
                                       std::string_view left_behind) {
  for (const std::string& destination : undeclared) {
    // Recorded destinations pass the same checks as declared ones before being joined to
    // generation_dir, so removal only targets a path that validates.
    auto resolved = resolve_runtime_destination(generation_dir, destination);
    if (!resolved) {
      log::emit(log::Level::Warn, target,
                "Refused to sweep a recorded destination that no longer validates",
                {{"destination", destination}, {"error", resolved.error().message()}});
      continue;
    }
    // One file that cannot be removed does not stop the rest from being swept.
    if (auto removed = co_await remove_file_with_retry(*resolved); !removed) {
      log::emit(log::Level::Warn, target, std::string(left_behind),
                {{"destination", destination}, {"error", removed.error().message()}});
    }
  }
}

void log_refresh_counts(std::string_view target, std::string message,
                        const AssetRefreshPlan& plan) {
  // Counts come from the plan, so an asset whose record was dropped after a changed copy still
  // counts as copied.
  log::emit(log::Level::Info, target, std::move(message),
            {{"copied", std::to_string(plan.copies.size())},
             {"skipped", std::to_string(plan.reused.size())},
             {"discarded", std::to_string(plan.stale_caches.size())}});
}

}  // namespace

bool is_stale_runtime_name(std::wstring_view name) {
  // Worked example: "runtime.staging-7" matches, but "Runtime" and "runtime.generation" (no dash)
  // do not.
  return name == L"runtime" || name == L"runtime.backup" || name.starts_with(L"runtime.generation-") ||
         name.starts_with(L"runtime.staging-");
}

std::vector<std::filesystem::path> scan_stale_runtime_directories(
    const std::filesystem::path& owner_directory, const std::filesystem::path& generation_dir) {
  std::vector<std::filesystem::path> found;
  // Computed once; each candidate is compared by components, so a separator difference cannot make
  // the live generation look stale.
  const auto generation = path_components<wchar_t>(generation_dir.native());
  // The "*" pattern lists every entry; only the name filters it, so files as well as directories
  // can be returned.
  const std::wstring pattern = (owner_directory / L"*").native();
  // A NUL would cut the pattern short and list another directory, so it is reported as an invalid
  // name instead.
  if (pattern.find(L'\0') != std::wstring::npos) {
    warn_enumeration("Failed to enumerate stale runtime directories", owner_directory,
                     Error::os(ERROR_INVALID_NAME));
    return found;
  }
  WIN32_FIND_DATAW entry;
  // FindExInfoBasic skips the short 8.3 names. A valid handle already holds the first entry, so
  // the loop examines it before calling FindNextFileW.
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    Error error = platform::last_os_error();
    // Not even "." matched: nothing to list.
    if (error.os_code() != ERROR_FILE_NOT_FOUND) {
      warn_enumeration("Failed to enumerate stale runtime directories", owner_directory, error);
    }
    return found;
  }
  for (;;) {
    const std::wstring_view name = entry.cFileName;
    if (is_stale_runtime_name(name)) {
      std::filesystem::path path = owner_directory / std::wstring(name);
      if (path_components<wchar_t>(path.native()) != generation) found.push_back(std::move(path));
    }
    if (!::FindNextFileW(find, &entry)) {
      Error error = platform::last_os_error();
      // ERROR_NO_MORE_FILES is the normal end. Any other code stops the listing with a warning and
      // keeps what was found.
      if (error.os_code() != ERROR_NO_MORE_FILES) {
        warn_enumeration("Failed while enumerating stale runtime directories", owner_directory,
                         error);
      }
      break;
    }
  }
  ::FindClose(find);
  return found;
}

asio::awaitable<result<PreparedRuntime>> prepare_runtime_generation(
    const AuthenticatedOwner& owner, const std::filesystem::path& owner_directory,
    const RuntimeBundle& bundle, const ApprovedCore& core, TolmConfig config) {
  // "runtime" is also a stale name; the component comparison in the scan keeps this directory out
  // of stale_directories.
  std::filesystem::path generation_dir = owner_directory / GENERATION_DIRECTORY_NAME;
  {
    result<void> made = invalid("background task failed");
    // The path is copied into the work, so the blocking task owns what it uses while it runs on
    // the pool.
    auto work = [generation_dir] { return create_generation_directory(generation_dir); };
    try {
      made = co_await async::run_blocking(std::move(work));
    } catch (const std::exception&) {
      // The pool could not run the work; `made` says so.
    }
    // A failure here ends preparation before the bundle is inspected or the manifest is read.
    ORVI_CO_CHECK(std::move(made));
  }

  // Set before inspection, so the prepared TolmConfig always names this generation's config.yaml
  // and directory.
  config.core_config.config_path =
      platform::path_text(generation_dir / platform::widen(GENERATION_CONFIG_NAME));
  config.core_config.config_dir = platform::path_text(generation_dir);

  ORVI_CO_TRY(InspectedRuntime inspected,
              co_await inspect_runtime_assets(owner, bundle, core.requested_path));

  RuntimeManifest recorded;
  // An error means unreadable and an empty optional means no manifest yet. In both cases the plan
  // is made against an empty manifest.
  auto read = co_await read_runtime_manifest(generation_dir);
  if (!read) {
    log::emit(log::Level::Warn, assets_log_target,
              "Rebuilding the runtime generation from nothing: its manifest could not be read",
              {{"detail", read.error().message()}});
  } else if (*read) {
    recorded = std::move(**read);
  }

  PreparedRuntime prepared;
  // Only a plan: nothing in the generation is written during preparation beyond its directory.
  prepared.plan = plan_asset_refresh(recorded, inspected);
  {
    // Both paths are copied into the work for the same reason as the creation task above.
    auto work = [owner_directory, generation_dir] {
      return scan_stale_runtime_directories(owner_directory, generation_dir);
    };
    try {
      prepared.stale_directories = co_await async::run_blocking(std::move(work));
    } catch (const std::exception&) {
      // Nothing listed means nothing swept; the start goes on.
      warn_enumeration("Failed to enumerate stale runtime directories", owner_directory,
                       Error::msg("background task failed"));
    }
  }
  prepared.tolm_config = std::move(config);
  prepared.generation_dir = std::move(generation_dir);
  // Copied, so the prepared value does not depend on the bundle outliving it.
  prepared.yaml = bundle.yaml;
  co_return prepared;
}

asio::awaitable<result<void>> materialize_runtime_generation(const PreparedRuntime& prepared) {
  const std::filesystem::path& generation_dir = prepared.generation_dir;
  const AssetRefreshPlan& plan = prepared.plan;

  // The interim manifest comes first: until it is written, nothing in the generation has changed,
  // so a failure here leaves the old state whole.
  if (auto withdrawn = co_await write_interim_manifest(generation_dir, plan); !withdrawn) {
    co_return invalid(
        fmt::format("failed to commit the runtime configuration: {}", withdrawn.error()));
  }
  // Stale caches go before any copy; a failed removal ends the commit with the interim manifest
  // still in place.
  for (const std::string& destination : plan.stale_caches) {
    ORVI_CO_TRY(const std::filesystem::path target,
                resolve_runtime_destination(generation_dir, destination));
    if (auto removed = co_await remove_file_with_retry(target); !removed) {
      co_return invalid(fmt::format("failed to discard the stale cache {}: {}", destination,
                                    removed.error()));
    }
  }

  // A copy, so records can be dropped for changed sources without altering the plan that
  // log_refresh_counts reads later.
  RuntimeManifest manifest = plan.manifest;
  for (const AssetCopy& copy : plan.copies) {
    ORVI_CO_TRY(const std::filesystem::path target,
                resolve_runtime_destination(generation_dir, copy.destination));
    // Named first: a converted temporary inside a co_await expression is freed twice by g++ 12.
    const std::filesystem::path source = platform::widen(copy.source);
    auto copied = co_await copy_runtime_asset(source, target, copy.file);
    if (!copied) {
      co_return invalid(fmt::format("failed to write the runtime asset {}: {}", copy.destination,
                                    copied.error()));
    }
    // The copied file stays in place, but its record is dropped, so the next refresh copies it
    // again rather than trusting it.
    if (*copied == CopiedSource::another_file ||
        co_await asset_source_changed(source, copy.identity)) {
      log::emit(log::Level::Warn, assets_log_target,
                "Runtime asset changed while being copied; not recording what it was copied from",
                {{"destination", copy.destination}});
      manifest.assets.erase(copy.destination);
    }
  }

  // The manifest is moved here, since nothing after this reads it.
  if (auto committed = co_await commit_generation_files(
          assets_log_target, generation_dir,
          generation_dir / platform::widen(GENERATION_CONFIG_NAME), prepared.yaml,
          std::move(manifest));
      !committed) {
    co_return invalid(
        fmt::format("failed to commit the runtime configuration: {}", committed.error()));
  }

  // Runs only after a successful commit, when the new manifest no longer records the undeclared
  // files.
  co_await sweep_undeclared(assets_log_target, generation_dir, plan.undeclared,
                            "Left an undeclared file behind in the runtime generation");
  log_refresh_counts(assets_log_target, "Prepared the runtime generation", plan);
  co_return ok();
}

namespace {

StageOutcome restart_required(RestartReason reason) { return RestartRequired{std::move(reason)}; }

// Every failure to change the running core's files becomes a restart request carrying its detail,
// not an error.
StageOutcome unwritable(std::string detail) {
  return restart_required(RuntimeUnwritable{std::move(detail)});
}

// The running core's process id and configuration, read under CORE_MANAGER.
asio::awaitable<std::pair<std::uint32_t, std::optional<TolmConfig>>> read_running_core() {
  // The lock is released when this coroutine returns, so the first read does not hold the manager
  // during the copies.
  auto manager = co_await CORE_MANAGER()->lock();
  co_return co_await manager->running_core_config();
}

}  // namespace

asio::awaitable<result<StageOutcome>> stage_runtime_in_place(const AuthenticatedOwner& owner,
                                                             const RuntimeBundle& bundle) {
  // pid is kept so the second read, under the lock, can detect a core that was replaced while
  // assets were being copied.
  const auto [pid, running] = co_await read_running_core();
  // Without a running configuration there is no generation to refresh in place.
  if (!running) co_return restart_required(CoreNotRunning{});

  result<ApprovedCore> approved = invalid("background task failed");
  {
    // Only core_path is copied into the work; the bundle reference is not used off the coroutine.
    auto work = [core_path = bundle.core_path] { return resolve_approved_core(core_path); };
    try {
      approved = co_await async::run_blocking(std::move(work));
    } catch (const std::exception&) {
      // The pool could not run the work; `approved` says so.
    }
  }
  ORVI_CO_TRY(const ApprovedCore core, std::move(approved));
  // Compared by components, so only a genuinely different approved core path forces a restart.
  if (path_components<char>(running->core_config.core_path) !=
      path_components<char>(platform::path_text(core.approved_path))) {
    co_return restart_required(CorePathChanged{});
  }

  // Both come from the running core's own configuration, so the refresh targets the files that
  // core reads, not a fresh "runtime" path.
  const std::filesystem::path generation_dir = platform::widen(running->core_config.config_dir);
  const std::filesystem::path config_path = platform::widen(running->core_config.config_path);
  ORVI_CO_TRY(InspectedRuntime inspected,
              co_await inspect_runtime_assets(owner, bundle, core.requested_path));

  auto read = co_await read_runtime_manifest(generation_dir);
  // Unlike preparation, an unreadable manifest is not rebuilt from nothing; the request asks for a
  // restart instead.
  if (!read) co_return unwritable(read.error().message());
  const AssetRefreshPlan plan =
      plan_asset_refresh(*read ? **read : RuntimeManifest{}, inspected);

  if (auto withdrawn = co_await write_interim_manifest(generation_dir, plan); !withdrawn) {
    co_return unwritable(
        fmt::format("failed to commit the staged configuration: {}", withdrawn.error()));
  }
  for (const std::string& destination : plan.stale_caches) {
    ORVI_CO_TRY(const std::filesystem::path target,
                resolve_runtime_destination(generation_dir, destination));
    if (auto removed = co_await remove_file_with_retry(target); !removed) {
      // Same order as the start's commit: interim manifest written, then caches removed before any
      // copy.
      co_return unwritable(
          fmt::format("failed to discard the stale cache {}: {}", destination, removed.error()));
    }
  }
  for (const AssetCopy& copy : plan.copies) {
    ORVI_CO_TRY(const std::filesystem::path target,
                resolve_runtime_destination(generation_dir, copy.destination));
    // Named first: a converted temporary inside a co_await expression is freed twice by g++ 12.
    const std::filesystem::path source = platform::widen(copy.source);
    auto copied = co_await copy_runtime_asset(source, target, copy.file);
    if (!copied) {
      co_return unwritable(fmt::format("failed to refresh the runtime asset {}: {}",
                                       copy.destination, copied.error()));
    }
    // The running core would read a copy that the manifest says is current while it is not.
    if (*copied == CopiedSource::another_file ||
        co_await asset_source_changed(source, copy.identity)) {
      // Unlike a start, which only drops the record, a changed source here ends the staging.
      co_return unwritable(
          fmt::format("runtime asset {} changed while it was being copied", copy.destination));
    }
  }

  // Held to the end: no start or stop can replace the core between this check and the writes.
  auto manager = co_await CORE_MANAGER()->lock();
  // The pid comparison catches a core that was stopped and started again since the first read,
  // even with the same configuration.
  const auto [pid_now, running_now] = co_await manager->running_core_config();
  if (!running_now || pid_now != pid) co_return restart_required(CoreRestarted{});

  // plan.manifest is written unchanged, because any copy with a changed source already ended the
  // staging above.
  if (auto committed = co_await commit_generation_files(staging_log_target, generation_dir,
                                                        config_path, bundle.yaml, plan.manifest);
      !committed) {
    co_return unwritable(
        fmt::format("failed to commit the staged configuration: {}", committed.error()));
  }
  // The sweep still runs under the manager lock, after the commit.
  co_await sweep_undeclared(staging_log_target, generation_dir, plan.undeclared,
                            "Left an undeclared file behind in the staged runtime generation");
  log_refresh_counts(staging_log_target, "Staged a runtime generation in place", plan);
  // The reported path is the running core's config_path, read before the copies.
  co_return StageOutcome(Staged{running->core_config.config_path});
}

}  // namespace tolm_quarn_service_ipc::core::runtime_generation
