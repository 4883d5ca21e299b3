// The core's command line, and recognising and terminating a recorded process: its identity (image
// path and creation time) tells the recorded core from an unrelated process that got the same id
// after a restart of the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/records.hpp"

#ifdef _WIN32
#include <windows.h>

#include <boost/asio/awaitable.hpp>
#endif

namespace tolm_quarn_service_ipc::core {

inline constexpr std::string_view process_log_target = "tolm_quarn_service_ipc::core::process";

// Who a running process is. Stored in the core runtime record; its JSON reader and writer live
// with the other records' ones.
struct ProcessIdentity {
  // The canonical image path (links resolved, `\\?\` form); compared byte for byte.
  std::string executable;
  // The creation time exactly as Windows reports it (FILETIME as one number); only compared.
  std::uint64_t started_at = 0;

  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// `ProcessIdentity { executable: "\\\\?\\C:\\x.exe", started_at: 133 }`
std::string debug_process_identity(const ProcessIdentity& identity);

// Reads a ProcessIdentity at the reader's position (object or two-element array form).
result<ProcessIdentity> deserialize_process_identity(json::Reader& reader);

// "-d", config_dir, "-f", config_path, "-ext-ctl-pipe", core_ipc_path.
std::vector<std::string> core_arguments(const CoreConfig& config);

#ifdef _WIN32

// False only when the process is known to be gone (or no process has the id); a process that
// this service may not open counts as alive.
bool process_is_alive(std::uint32_t pid);

// The identity of a running process; nothing when no process has the id or it has exited.
result<std::optional<ProcessIdentity>> process_identity(std::uint32_t pid);

// The identity of the process behind `process` (opened with at least
// PROCESS_QUERY_LIMITED_INFORMATION).
result<ProcessIdentity> read_process_identity(HANDLE process);

// Where a process id recorded with an identity stands now.
struct RecordedProcess {
  enum class State {
    gone,      // no process has the id, or it has exited
    replaced,  // another process has the id
    running,   // the recorded process still runs
  };
  State state = State::gone;
  // For `replaced`: who has the id now; `executable` is empty when its image path cannot be read.
  ProcessIdentity current;
};

// Compares the process that has `pid` now with `recorded`: the creation time first, so that a
// reused id whose image path cannot be read (its file deleted or renamed, the query refused) is
// still told apart; only an equal creation time needs the image path, and a failure to read it
// then is an error, since the process may be the recorded one.
result<RecordedProcess> check_recorded_process(std::uint32_t pid, const ProcessIdentity& recorded);

// Terminates the process and its descendants with the system's taskkill, then waits up to about
// two seconds for the process to be gone. With `expected`, a process whose identity differs is
// left alone and the call fails. A process that is already gone is success. The process handle is
// held throughout, so the id cannot pass to another process meanwhile; it is closed however the
// operation ends, cancellation included.
boost::asio::awaitable<result<void>> terminate_process_tree(
    std::uint32_t pid, std::optional<ProcessIdentity> expected);

#endif

}  // namespace tolm_quarn_service_ipc::core

namespace tolm_quarn_service_ipc::core::json {

template <>
struct Record<ProcessIdentity> {
  static constexpr std::string_view expecting = "struct ProcessIdentity";
  static constexpr auto fields =
      std::make_tuple(required("executable", &ProcessIdentity::executable, path),
                      required("started_at", &ProcessIdentity::started_at, u64));
};

}  // namespace tolm_quarn_service_ipc::core::json
