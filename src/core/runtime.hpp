// The core runtime record: the one small state file that names a running core (its process id,
// control pipe and process identity) and outlives the service process, so that the next run can
// recognise a core left behind and stop it, or see that it is gone.
//
// The file is `orvi-service.core.json` in the service root's `runtime` directory. It gets no
// access list of its own: it takes the one that `runtime` passes on to what is created inside.
// It has no lock either: its writers and removers run under CORE_MANAGER (or are the watchdog
// that owns the running core), and start-up reconciliation runs before any core is started.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.hpp"
#include "core/process.hpp"

#ifdef _WIN32
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/installation.hpp"
#include "core/records.hpp"
#endif

namespace tolm_quarn_service_ipc::core {

inline constexpr std::string_view runtime_log_target = "tolm_quarn_service_ipc::core::runtime";

struct CoreRuntimeRecord {
  std::uint32_t pid = 0;
  std::string ipc_path;  // the core's control pipe (`core_ipc_path` of its configuration)
  ProcessIdentity identity;

  friend bool operator==(const CoreRuntimeRecord&, const CoreRuntimeRecord&) = default;
};


#ifdef _WIN32

// Records the core with process id `pid` running `config` after the occasion `label` ("after
// start", "after restart", ...). A process that cannot be identified is never recorded: without
// a process id, or when it has exited, the call fails before any file or directory is touched.
// The record is written to a fixed temporary beside it (truncated when a failure left one), synced
// and moved over the old record, which stays intact when any step fails. File work runs on the
// blocking pool.
boost::asio::awaitable<result<void>> record_core_runtime(std::optional<std::uint32_t> pid,
                                                         const TolmConfig& config,
                                                         std::string label);

// Removes the record. Never fails: a missing record and every failure to remove it are ignored;
// only a service root that cannot be found is logged.
boost::asio::awaitable<void> remove_core_runtime_record();

// The record, or nothing when there is no record file.
boost::asio::awaitable<result<std::optional<CoreRuntimeRecord>>> read_core_runtime_record();

namespace detail {
// The three operations with the service paths from `service_paths` (tests use a root of their
// own).
boost::asio::awaitable<result<void>> record_core_runtime(std::optional<std::uint32_t> pid,
                                                         const TolmConfig& config,
                                                         std::string label,
                                                         ServicePathsSource service_paths);
boost::asio::awaitable<void> remove_core_runtime_record(ServicePathsSource service_paths);
boost::asio::awaitable<result<std::optional<CoreRuntimeRecord>>> read_core_runtime_record(
    ServicePathsSource service_paths);
}  // namespace detail

#endif

}  // namespace tolm_quarn_service_ipc::core

namespace tolm_quarn_service_ipc::core::json {

template <>
struct Record<CoreRuntimeRecord> {
  static constexpr std::string_view expecting = "struct CoreRuntimeRecord";
  static constexpr auto fields =
      std::make_tuple(required("pid", &CoreRuntimeRecord::pid, u32),
                      required("ipc_path", &CoreRuntimeRecord::ipc_path, text),
                      required("identity", &CoreRuntimeRecord::identity, record<ProcessIdentity>));
};

}  // namespace tolm_quarn_service_ipc::core::json
