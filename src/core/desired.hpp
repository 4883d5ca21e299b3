// The owner state files: which owner is active with which session (`active-owner.json`), the last
// owner generation handed out (`owner-generation.json`), each owner's desired state
// (`desired-state.json`) and identity (`owner.json`). The records are in core/desired_records.hpp.
//
// Every state file is replaced whole: a private temporary beside it is written, synced and moved
// over it, so a reader, or a process killed at any moment, sees the old or the new content and
// nothing else. A desired state that cannot be parsed is moved aside under the label "corrupt"
// and never deleted; the other files stay where they are and their readers fail.
//
// OWNER_STATE_LOCK serialises every read-modify-write: the desired-state updates and the commit
// and removal of the active owner hold it for their whole run and take no other lock under it.
// Callers may hold their own lock (CORE_MANAGER, the route layer's owner check) while calling;
// that lock always comes first. Readers take no lock, except to quarantine a corrupt desired
// state. File reads, writes, renames and removals run on the blocking pool; securing and the
// replacing move run on the calling task.
//
// The functions without `_at` resolve the service root; the `_at` forms take the paths of a root,
// so that tests and test programs use a root of their own.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/mutex.hpp"
#include "core/desired_records.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/paths/service_paths.hpp"
#include "core/records.hpp"

namespace tolm_quarn_service_ipc::core::desired {

namespace asio = boost::asio;
using paths::ServicePaths;

inline constexpr std::string_view desired_log_target = "tolm_quarn_service_ipc::core::desired";

inline constexpr std::wstring_view OWNER_IDENTITY_FILE_NAME = L"owner.json";
inline constexpr std::wstring_view OWNER_IDENTITY_TEMP_FILE_NAME = L"owner.json.tmp";

// The process-wide lock of the owner state, created on first use. Not re-entrant: a holder calls
// only the forms that take its guard.
async::Mutex& OWNER_STATE_LOCK();

// ---- Paths: none touches the file system; names are joined as given -------------------------

// `users\<name>` in the root.
std::filesystem::path owner_users_path(const ServicePaths& paths, std::string_view name);
// `active-owner.json` in the root.
std::filesystem::path active_owner_path(const ServicePaths& paths);
// The owner's directory, `users\<owner key>` in the root.
std::filesystem::path owner_directory_path(const ServicePaths& paths,
                                           const OwnerIdentity& identity);

// `updated_at` of a write at this FILETIME: whole seconds since 1970, 0 for an earlier time.
std::uint64_t unix_seconds_from_filetime(std::uint64_t filetime);

// ---- State files ------------------------------------------------------------------------

template <class T>
concept StateRecord = std::same_as<T, DesiredState> || std::same_as<T, ActiveOwnerState> ||
                      std::same_as<T, OwnerGenerationState>;

// Writes `content` as the whole of `target`: secures the top of the tree and the target's
// directory (creating it), writes a private, synced temporary beside the target and moves it over
// the target, then secures the target. On failure the target keeps its old content (or stays
// absent) and the temporary is removed.
asio::awaitable<result<void>> persist_state_content(std::filesystem::path target,
                                                    std::string content);
asio::awaitable<result<void>> persist_state_content_at(ServicePaths paths,
                                                       std::filesystem::path target,
                                                       std::string content);

// One record in the pretty form as the whole content of a state file.
template <StateRecord T>
asio::awaitable<result<void>> persist_state_file(const std::filesystem::path& target,
                                                 const T& record) {
  return persist_state_content(target,
                               json::write_document(record, json::record<T>, json::Style::pretty));
}
template <StateRecord T>
asio::awaitable<result<void>> persist_state_file_at(const ServicePaths& paths,
                                                    const std::filesystem::path& target,
                                                    const T& record) {
  return persist_state_content_at(
      paths, target, json::write_document(record, json::record<T>, json::Style::pretty));
}

// An owner's desired state, or the default when the file is missing, cannot be secured or read
// (a WARN) or cannot be parsed; never fails. A file that cannot be parsed is checked again under
// OWNER_STATE_LOCK and moved aside only when it still fails, since every writer holds the lock.
asio::awaitable<DesiredState> read_desired_state(std::filesystem::path path);
// The same for a caller that holds OWNER_STATE_LOCK (`held`).
asio::awaitable<DesiredState> read_desired_state(std::filesystem::path path,
                                                 const async::MutexGuard& held);

// Writes `owner.json` in the owner's directory through the fixed temporary `owner.json.tmp`
// (truncated when a failed write left it). The file takes the directory's private entries.
asio::awaitable<result<void>> persist_owner_identity(std::filesystem::path owner_directory,
                                                     OwnerIdentity identity);

// ---- Desired state of one owner, by owner key ------------------------------------------

// Takes no lock (but see read_desired_state).
asio::awaitable<result<DesiredState>> load_owner_desired_state(std::string owner_key);
asio::awaitable<result<DesiredState>> load_owner_desired_state_at(ServicePaths paths,
                                                                  std::string owner_key);

// The updates: under OWNER_STATE_LOCK, read, change, raise `generation` by one (saturating),
// stamp `updated_at` and write. A failed write is only a WARN: the changed state is returned
// either way, so that the caller goes on with the live state.
//   stopped: the core should not run; both configurations stay.
//   running: the core should run with `config`; the writer settings become its log settings.
//   writer:  new log settings, also inside the stored configuration when there is one.
asio::awaitable<result<DesiredState>> persist_stopped_desired_state(std::string owner_key);
asio::awaitable<result<DesiredState>> persist_running_desired_state(std::string owner_key,
                                                                    TolmConfig config);
asio::awaitable<result<DesiredState>> persist_writer_desired_state(std::string owner_key,
                                                                   WriterConfig writer);
asio::awaitable<result<DesiredState>> persist_stopped_desired_state_at(ServicePaths paths,
                                                                       std::string owner_key);
asio::awaitable<result<DesiredState>> persist_running_desired_state_at(ServicePaths paths,
                                                                       std::string owner_key,
                                                                       TolmConfig config);
asio::awaitable<result<DesiredState>> persist_writer_desired_state_at(ServicePaths paths,
                                                                      std::string owner_key,
                                                                      WriterConfig writer);

// ---- Active owner -------------------------------------------------------------------------

// None when no owner is active. Takes no lock; an unparsable file fails every call and stays.
asio::awaitable<result<std::optional<ActiveOwnerState>>> load_active_owner();
asio::awaitable<result<std::optional<ActiveOwnerState>>> load_active_owner_at(ServicePaths paths);

// Makes the owner active with a new session: hashes the token (a refused token fails before the
// lock is taken), then under OWNER_STATE_LOCK raises the owner generation in
// `owner-generation.json` and writes `active-owner.json` with it. Gives the new generation.
// `app_data_root` is the canonical root as text.
asio::awaitable<result<std::uint64_t>> commit_active_owner(std::string owner_key,
                                                           OwnerIdentity identity,
                                                           std::string app_data_root,
                                                           std::string session_token);
asio::awaitable<result<std::uint64_t>> commit_active_owner_at(ServicePaths paths,
                                                              std::string owner_key,
                                                              OwnerIdentity identity,
                                                              std::string app_data_root,
                                                              std::string session_token);

// Removes `active-owner.json` under OWNER_STATE_LOCK; a missing file is success.
asio::awaitable<result<void>> clear_active_owner();
asio::awaitable<result<void>> clear_active_owner_at(ServicePaths paths);

}  // namespace tolm_quarn_service_ipc::core::desired
