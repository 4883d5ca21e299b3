/*
 * Keeps the owner state files on disk. Writes of the desired state, the generation and the active
 * owner go through persist_state_content_at, which writes a synced temporary beside the target and
 * moves it over the target; reads run on the blocking pool and treat a missing file as absent. The
 * three desired-state updates share update_desired_state, which takes OWNER_STATE_LOCK, reads
 * through the guard-taking read_desired_state and applies a DesiredChange. It then raises the
 * generation, stamps the time and persists. Each update, commit and clear goes through one private
 * helper, which resolves its optional ServicePaths only after taking the lock.
 */
#include "core/desired.hpp"

#include <windows.h>

#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/atomic_replace.hpp"
#include "core/log.hpp"
#include "core/paths/private_service.hpp"
#include "core/platform/files.hpp"
#include "core/platform/handles.hpp"
#include "core/platform/local_time.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "core/sddl.hpp"
#include "management/owner_key.hpp"
#include "management/session_token.hpp"

namespace tolm_quarn_service_ipc::core::desired {

namespace {

using platform::path_text;

// Only persist_state_content_at uses these, when it ensures the target's parent directory.
constexpr paths::PrivateDirectoryOptions STATE_DIRECTORY_OPTIONS{.migrate_owner = true,
                                                                 .reclaim_empty = true};

// Stops at the maximum instead of wrapping to 0, so a generation never goes back: 5 gives 6, and
// the largest uint64 value stays as it is.
std::uint64_t saturating_next(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// The whole file, or none when it is not found; on the blocking pool.
asio::awaitable<result<std::optional<std::string>>> read_state_bytes(std::filesystem::path path) {
  // The lambda holds its own copy of the native path, so the blocking work does not reach into the
  // coroutine frame.
  auto work = [native = path.native()] { return platform::read_whole_file(native); };
  co_return co_await async::run_blocking(std::move(work));
}

asio::awaitable<result<void>> remove_state_file(std::filesystem::path path) {
  // The error comes back unfiltered; each caller decides for itself that a missing file is no
  // failure.
  auto work = [native = path.native()] { return platform::remove_file(native); };
  co_return co_await async::run_blocking(std::move(work));
}

// Creates the temporary (create-new, no descriptor of its own: it inherits the private
// directory's entries), writes the content and syncs it. `created` tells whether a file of ours
// exists that the caller must remove.
struct TempWrite {
  bool created = false;
  result<void> outcome;
};

// Share mode 0 keeps others from opening the temporary while it is written, and the handle closes
// when `file` leaves scope, after the sync; created is true from the moment the handle is open,
// even when writing or syncing fails.
TempWrite write_state_temp(const std::wstring& temp, const std::string& content) {
  const std::string shown = path_text(temp);
  platform::unique_hfile file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return {false, platform::last_os_error().context(
                       fmt::format("failed to create state temp file {}", shown))};
  }
  // The handle writes straight to the file: there is no buffer of ours to flush before the sync.
  if (auto written = platform::write_all(file.get(), content); !written) {
    return {true, std::move(written).error().context(
                      fmt::format("failed to write state temp file {}", shown))};
  }
  if (auto synced = platform::sync_file(file.get()); !synced) {
    return {true, std::move(synced).error().context(
                      fmt::format("failed to sync state temp file {}", shown))};
  }
  return {true, ok()};
}

// Removes the temporary of a failed write; a file that is already gone is no event.
asio::awaitable<void> clean_up_state_temp(const std::filesystem::path& temp) {
  auto removed = co_await remove_state_file(temp);
  if (!removed && !platform::is_not_found(removed.error())) {
    log::warn(desired_log_target, "Failed to clean up state temp file {}: {}", path_text(temp),
              removed.error());
  }
}

// Moves a corrupt desired state aside; never replaces an existing file.
asio::awaitable<void> quarantine_desired_state(const std::filesystem::path& path,
                                               const Error& reading_error) {
  const std::filesystem::path quarantine = sibling_temp_path(path, "corrupt");
  auto work = [source = path.native(), target = quarantine.native()] {
    return platform::move_without_replacing(source, target);
  };
  auto moved = co_await async::run_blocking(std::move(work));
  if (moved) {
    log::warn(desired_log_target, "Quarantined corrupt owner desired state {} at {}: {}",
              path_text(path), path_text(quarantine), reading_error);
    co_return;
  }
  // Both errors go into one WARN and nothing is returned; the corrupt file stays under its name,
  // so the next read finds it corrupt again and repeats the quarantine.
  const Error failure = std::move(moved).error().context(fmt::format(
      "failed to quarantine corrupt state {} at {}", path_text(path), path_text(quarantine)));
  log::warn(desired_log_target,
            "Owner desired state {} is corrupt and could not be quarantined: {}; quarantine "
            "failed: {:#}",
            path_text(path), reading_error, failure);
}

// Reads and parses a desired state: the state to use (the default for a missing or unreadable
// file, the latter after its WARN), or the reading error of content that does not parse.
struct ParsedDesired {
  std::optional<DesiredState> state;  // set: use it (the default for a missing file)
  // read_and_parse sets exactly one of the two members, which is why read_desired may dereference
  // reading_error whenever state is empty.
  std::optional<Error> reading_error;
};

// A read error is not treated as corruption: it yields the default after a WARN and leaves the
// file alone; only content that fails to parse comes back as an error and may be quarantined.
asio::awaitable<ParsedDesired> read_and_parse(const std::filesystem::path& path) {
  auto bytes = co_await read_state_bytes(path);
  if (!bytes) {
    log::warn(desired_log_target,
              "Owner desired state {} cannot be read; ignoring the persisted recovery hint: {:#}",
              path_text(path), bytes.error());
    co_return ParsedDesired{DesiredState{}, std::nullopt};
  }
  if (!*bytes) co_return ParsedDesired{DesiredState{}, std::nullopt};
  auto parsed = json::read_document<DesiredState>(**bytes, json::record<DesiredState>);
  if (parsed) co_return ParsedDesired{std::move(*parsed), std::nullopt};
  co_return ParsedDesired{std::nullopt, std::move(parsed).error()};
}

asio::awaitable<DesiredState> read_desired(std::filesystem::path path,
                                           const async::MutexGuard* held) {
  if (auto secured = paths::secure_private_service_file(path); !secured) {
    log::warn(
        desired_log_target,
        "Owner desired state {} cannot be secured; ignoring the persisted recovery hint: {:#}",
        path_text(path), secured.error());
    // A file that cannot be secured is neither read nor quarantined.
    co_return DesiredState{};
  }
  ParsedDesired first = co_await read_and_parse(path);
  if (first.state) co_return std::move(*first.state);

  // A caller that holds the lock already excludes every writer, so the first failed parse is final
  // and the file is moved aside at once, without locking OWNER_STATE_LOCK a second time.
  if (held != nullptr) {
    co_await quarantine_desired_state(path, *first.reading_error);
    co_return DesiredState{};
  }
  // Every writer holds the lock: under it the file cannot change between this second look and
  // the rename, so an update that replaced the corrupt file meanwhile is never moved aside.
  async::MutexGuard guard = co_await OWNER_STATE_LOCK().lock();
  ParsedDesired again = co_await read_and_parse(path);
  if (again.state) co_return std::move(*again.state);
  co_await quarantine_desired_state(path, *again.reading_error);
  co_return DesiredState{};
}

std::filesystem::path desired_state_path(const ServicePaths& service_paths,
                                         std::string_view owner_key) {
  return paths::desired_state_file_path(owner_users_path(service_paths, owner_key));
}

std::filesystem::path owner_generation_path(const ServicePaths& service_paths) {
  return service_paths.root / paths::OWNER_GENERATION_FILE_NAME;
}

using DesiredChange = std::function<void(DesiredState&)>;

// The shared steps of the three updates; `given` paths, or the resolved ones.
asio::awaitable<result<DesiredState>> update_desired_state(std::optional<ServicePaths> given,
                                                           std::string owner_key,
                                                           DesiredChange change) {
  // Taken first; the paths are resolved only while it is held.
  async::MutexGuard guard = co_await OWNER_STATE_LOCK().lock();
  if (!given) {
    ORVI_CO_TRY(ServicePaths resolved, paths::resolve_service_paths());
    given = std::move(resolved);
  }
  const std::filesystem::path path = desired_state_path(*given, owner_key);
  // The guard-taking overload, because this task already holds OWNER_STATE_LOCK and the lock is
  // not re-entrant.
  DesiredState state = co_await read_desired_state(path, guard);
  change(state);
  // Raised even when the change left every field as it was, so each update gives a new generation:
  // 7 becomes 8.
  state.generation = saturating_next(state.generation);
  // Whole seconds since 1970 of the current time; a clock set before 1970 stamps 0.
  state.updated_at = unix_seconds_from_filetime(platform::precise_filetime_now());
  auto persisted = co_await persist_state_file_at(*given, path, state);
  // When the write fails the file keeps its old content, so the next update reads the old
  // generation and hands out the same number this call returned.
  if (!persisted) {
    log::warn(desired_log_target,
              "Failed to persist owner desired state {}; continuing with live core state: {:#}",
              path_text(path), persisted.error());
  }
  co_return state;
}

void mark_stopped(DesiredState& state) { state.core_should_be_running = false; }

// The configuration is captured by move and copied into the state on each call; last_writer_config
// comes from its log settings, so the two views start out equal.
DesiredChange mark_running(TolmConfig config) {
  return [config = std::move(config)](DesiredState& state) {
    state.core_should_be_running = true;
    state.last_writer_config = config.log_config;
    state.last_tolm_config = config;
  };
}

// Keeps the stored configuration's log settings equal to last_writer_config, the pairing that
// mark_running sets up; with no stored configuration, only last_writer_config changes.
DesiredChange set_writer(WriterConfig writer) {
  return [writer = std::move(writer)](DesiredState& state) {
    state.last_writer_config = writer;
    if (state.last_tolm_config) state.last_tolm_config->log_config = writer;
  };
}

// Secures the file before reading it. A missing file means no owner, while a read or parse failure
// is an error naming the path and leaves the file untouched.
asio::awaitable<result<std::optional<ActiveOwnerState>>> load_active_owner_from(
    const ServicePaths& service_paths) {
  const std::filesystem::path path = active_owner_path(service_paths);
  ORVI_CO_CHECK(paths::secure_private_service_file(path));
  auto bytes = co_await read_state_bytes(path);
  if (!bytes) {
    co_return std::move(bytes).error().context(
        fmt::format("failed to read active owner {}", path_text(path)));
  }
  if (!*bytes) co_return std::optional<ActiveOwnerState>();
  auto parsed = json::read_document<ActiveOwnerState>(**bytes, json::record<ActiveOwnerState>);
  if (!parsed) {
    co_return std::move(parsed).error().context(
        fmt::format("failed to parse active owner {}", path_text(path)));
  }
  co_return std::optional<ActiveOwnerState>(std::move(*parsed));
}

// The commit proper, under the lock: the next owner generation into both files.
asio::awaitable<result<std::uint64_t>> commit_locked(const ServicePaths& service_paths,
                                                     ActiveOwnerState owner) {
  // Called only from commit_active_owner_from, with OWNER_STATE_LOCK held; a missing generation
  // file counts as 0, so the first commit hands out 1.
  const std::filesystem::path generation_path = owner_generation_path(service_paths);
  ORVI_CO_CHECK(paths::secure_private_service_file(generation_path));
  auto bytes = co_await read_state_bytes(generation_path);
  if (!bytes) {
    co_return std::move(bytes).error().context(
        fmt::format("failed to read state {}", path_text(generation_path)));
  }
  std::uint64_t previous = 0;
  if (*bytes) {
    auto parsed =
        json::read_document<OwnerGenerationState>(**bytes, json::record<OwnerGenerationState>);
    // An unparsable generation file fails the commit before anything is written.
    if (!parsed) {
      co_return std::move(parsed).error().context(
          fmt::format("failed to parse state {}", path_text(generation_path)));
    }
    previous = parsed->generation;
  }
  // A file holding 41 leads to 42, which goes into both files.
  const std::uint64_t next = saturating_next(previous);
  const OwnerGenerationState raised{next};
  // The generation file is written before active-owner.json, so an owner record never carries a
  // generation that the generation file has not reached.
  ORVI_CO_CHECK(co_await persist_state_file_at(service_paths, generation_path, raised));
  // A failure here leaves the new generation in its file, so the next commit takes the one after.
  owner.generation = next;
  const std::filesystem::path owner_path = active_owner_path(service_paths);
  ORVI_CO_CHECK(co_await persist_state_file_at(service_paths, owner_path, owner));
  co_return next;
}

asio::awaitable<result<std::uint64_t>> commit_active_owner_from(std::optional<ServicePaths> given,
                                                                std::string owner_key,
                                                                OwnerIdentity identity,
                                                                std::string app_data_root,
                                                                std::string session_token) {
  // Before the lock: a refused token writes nothing and waits for nobody.
  ORVI_CO_TRY(std::string token_hash, management::hash_session_token(session_token));
  // Taken only after the hash has succeeded; the paths are resolved under it.
  async::MutexGuard guard = co_await OWNER_STATE_LOCK().lock();
  if (!given) {
    ORVI_CO_TRY(ServicePaths resolved, paths::resolve_service_paths());
    given = std::move(resolved);
  }
  // Named before the co_await: g++ 12 mishandles temporaries that own memory inside one.
  ActiveOwnerState owner{.owner_key = std::move(owner_key),
                         .identity = std::move(identity),
                         .app_data_root = std::move(app_data_root),
                         .generation = 0,
                         .session_token_hash = std::move(token_hash)};
  // commit_locked overwrites the 0 in the record with the new generation before writing
  // active-owner.json.
  co_return co_await commit_locked(*given, std::move(owner));
}

asio::awaitable<result<void>> clear_active_owner_from(std::optional<ServicePaths> given) {
  async::MutexGuard guard = co_await OWNER_STATE_LOCK().lock();
  if (!given) {
    ORVI_CO_TRY(ServicePaths resolved, paths::resolve_service_paths());
    given = std::move(resolved);
  }
  const std::filesystem::path path = active_owner_path(*given);
  auto removed = co_await remove_state_file(path);
  if (!removed && !platform::is_not_found(removed.error())) {
    // Any error other than not-found keeps the file and fails with the path in its context.
    co_return std::move(removed).error().context(
        fmt::format("failed to remove active owner {}", path_text(path)));
  }
  co_return ok();
}

}  // namespace

// A function-local static, so it is built on the first call with thread-safe initialisation and
// shared by every caller in the process.
async::Mutex& OWNER_STATE_LOCK() {
  static async::Mutex lock;
  return lock;
}

std::filesystem::path owner_users_path(const ServicePaths& service_paths, std::string_view name) {
  // The name is widened so that it joins the wide root path.
  return service_paths.root / paths::USERS_DIRECTORY_NAME / platform::widen(name);
}

std::filesystem::path active_owner_path(const ServicePaths& service_paths) {
  return service_paths.root / paths::ACTIVE_OWNER_FILE_NAME;
}

std::filesystem::path owner_directory_path(const ServicePaths& service_paths,
                                           const OwnerIdentity& identity) {
  return owner_users_path(service_paths, management::owner_key(identity));
}

std::uint64_t unix_seconds_from_filetime(std::uint64_t filetime) {
  // The ticks are divided by 10,000,000 and truncated, so 25,000,000 ticks give 2 seconds; a time
  // that the conversion rejects gives 0.
  return platform::unix_ticks_from_filetime(filetime).value_or(0) / 10'000'000;
}

asio::awaitable<result<void>> persist_state_content(std::filesystem::path target,
                                                    std::string content) {
  // A failure to resolve the root is returned before anything is written.
  ORVI_CO_TRY(ServicePaths service_paths, paths::resolve_service_paths());
  co_return co_await persist_state_content_at(std::move(service_paths), std::move(target),
                                              std::move(content));
}

asio::awaitable<result<void>> persist_state_content_at(ServicePaths service_paths,
                                                       std::filesystem::path target,
                                                       std::string content) {
  // The top of the tree is secured on every write, before the target's directory is created or
  // touched.
  ORVI_CO_CHECK(paths::secure_service_tree_at(service_paths.root));
  // A bare file name has no parent, so no directory is ensured for it.
  if (target.has_parent_path()) {
    ORVI_CO_CHECK(paths::ensure_private_service_directory(
        target.parent_path(), PRIVATE_DIRECTORY_SDDL, STATE_DIRECTORY_OPTIONS));
  }
  // The temporary sits in the target's directory, so the final move stays within one directory.
  const std::filesystem::path temp = sibling_temp_path(target, "tmp");

  // The content is moved into the work, which runs on the blocking pool.
  auto work = [native = temp.native(), content = std::move(content)] {
    return write_state_temp(native, content);
  };
  TempWrite written = co_await async::run_blocking(std::move(work));
  // Without a file of ours there is nothing to remove (and a name that existed is not ours).
  if (!written.created) co_return std::move(written.outcome);

  // Private before the move, so the content never lies under the target's name unprotected,
  // even when the process ends between the move and the securing of the target.
  result<void> outcome = std::move(written.outcome);
  if (outcome) outcome = paths::secure_private_service_file(temp);
  if (outcome) {
    outcome = atomic_replace(temp, target).with_context([&] {
      return fmt::format("failed to move state into {}", path_text(target));
    });
  }
  // Secured again once the file carries the target's name.
  if (outcome) outcome = paths::secure_private_service_file(target);
  // Any failure after the temporary was created removes it; when only the last securing failed,
  // the temporary has already been moved, and the cleanup's not-found stays silent.
  if (!outcome) co_await clean_up_state_temp(temp);
  co_return outcome;
}

asio::awaitable<DesiredState> read_desired_state(std::filesystem::path path) {
  co_return co_await read_desired(std::move(path), nullptr);
}

asio::awaitable<DesiredState> read_desired_state(std::filesystem::path path,
                                                 const async::MutexGuard& held) {
  co_return co_await read_desired(std::move(path), &held);
}

asio::awaitable<result<void>> persist_owner_identity(std::filesystem::path owner_directory,
                                                     OwnerIdentity identity) {
  json::Writer writer(json::Style::pretty);
  serialize_owner_identity(identity, writer);
  // The temporary has a fixed name, unlike the state files, and the record is serialized on the
  // calling task before the blocking work starts.
  const std::filesystem::path temp = owner_directory / OWNER_IDENTITY_TEMP_FILE_NAME;
  const std::filesystem::path target = owner_directory / OWNER_IDENTITY_FILE_NAME;

  // Synced like the state files: after a power loss an empty owner.json would stop the stale-owner
  // maintenance of the installer and the uninstaller at this directory.
  auto work = [native = temp.native(), content = writer.take()]() -> result<void> {
    platform::unique_hfile file(CreateFileW(native.c_str(), GENERIC_WRITE, 0, nullptr,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    // last_os_error is read on the same thread right after CreateFileW, before another call can
    // overwrite the thread's last error.
    if (!file) return platform::last_os_error();
    ORVI_CHECK(platform::write_all(file.get(), content));
    return platform::sync_file(file.get());
  };
  auto written = co_await async::run_blocking(std::move(work));
  if (!written) {
    co_return std::move(written).error().context(
        fmt::format("failed to write owner identity {}", path_text(temp)));
  }
  // The replacing move runs on the calling task, not on the blocking pool.
  co_return atomic_replace(temp, target).with_context([&] {
    return fmt::format("failed to activate owner identity {}", path_text(target));
  });
}

asio::awaitable<result<DesiredState>> load_owner_desired_state(std::string owner_key) {
  ORVI_CO_TRY(ServicePaths service_paths, paths::resolve_service_paths());
  co_return co_await load_owner_desired_state_at(std::move(service_paths), std::move(owner_key));
}

asio::awaitable<result<DesiredState>> load_owner_desired_state_at(ServicePaths service_paths,
                                                                  std::string owner_key) {
  std::filesystem::path path = desired_state_path(service_paths, owner_key);
  // read_desired_state never fails, so this result always holds a state; no lock is taken unless
  // the file must be quarantined.
  co_return co_await read_desired_state(std::move(path));
}

asio::awaitable<result<DesiredState>> persist_stopped_desired_state(std::string owner_key) {
  // Not a coroutine itself: it returns the helper's awaitable, and the helper's frame keeps the
  // moved arguments.
  return update_desired_state(std::nullopt, std::move(owner_key), mark_stopped);
}

asio::awaitable<result<DesiredState>> persist_running_desired_state(std::string owner_key,
                                                                    TolmConfig config) {
  return update_desired_state(std::nullopt, std::move(owner_key), mark_running(std::move(config)));
}

asio::awaitable<result<DesiredState>> persist_writer_desired_state(std::string owner_key,
                                                                   WriterConfig writer) {
  return update_desired_state(std::nullopt, std::move(owner_key), set_writer(std::move(writer)));
}

asio::awaitable<result<DesiredState>> persist_stopped_desired_state_at(ServicePaths service_paths,
                                                                       std::string owner_key) {
  // Same as the resolving form, with the given root used in place of the resolved one.
  return update_desired_state(std::move(service_paths), std::move(owner_key), mark_stopped);
}

asio::awaitable<result<DesiredState>> persist_running_desired_state_at(ServicePaths service_paths,
                                                                       std::string owner_key,
                                                                       TolmConfig config) {
  return update_desired_state(std::move(service_paths), std::move(owner_key),
                              mark_running(std::move(config)));
}

asio::awaitable<result<DesiredState>> persist_writer_desired_state_at(ServicePaths service_paths,
                                                                      std::string owner_key,
                                                                      WriterConfig writer) {
  return update_desired_state(std::move(service_paths), std::move(owner_key),
                              set_writer(std::move(writer)));
}

asio::awaitable<result<std::optional<ActiveOwnerState>>> load_active_owner() {
  ORVI_CO_TRY(ServicePaths service_paths, paths::resolve_service_paths());
  // service_paths lives in this frame while load_active_owner_from, which takes it by reference,
  // runs.
  co_return co_await load_active_owner_from(service_paths);
}

asio::awaitable<result<std::optional<ActiveOwnerState>>> load_active_owner_at(
    ServicePaths service_paths) {
  co_return co_await load_active_owner_from(service_paths);
}

asio::awaitable<result<std::uint64_t>> commit_active_owner(std::string owner_key,
                                                           OwnerIdentity identity,
                                                           std::string app_data_root,
                                                           std::string session_token) {
  // The helper hashes the token before it takes the lock.
  return commit_active_owner_from(std::nullopt, std::move(owner_key), std::move(identity),
                                  std::move(app_data_root), std::move(session_token));
}

asio::awaitable<result<std::uint64_t>> commit_active_owner_at(ServicePaths service_paths,
                                                              std::string owner_key,
                                                              OwnerIdentity identity,
                                                              std::string app_data_root,
                                                              std::string session_token) {
  return commit_active_owner_from(std::move(service_paths), std::move(owner_key),
                                  std::move(identity), std::move(app_data_root),
                                  std::move(session_token));
}

asio::awaitable<result<void>> clear_active_owner() { return clear_active_owner_from(std::nullopt); }

asio::awaitable<result<void>> clear_active_owner_at(ServicePaths service_paths) {
  return clear_active_owner_from(std::move(service_paths));
}

}  // namespace tolm_quarn_service_ipc::core::desired
