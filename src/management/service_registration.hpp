// The service path of the elevated installer: the shipped service executable staged beside its
// place in `bin`, the registration `orvi_service` created or repaired, the cores installed while
// the service is stopped, the restart actions set, the service started and awaited on its pipe.
// A stopped service whose executable and attested cores are already current is only started when
// the run only has to ensure it. Runs on the installer's main thread under the repair gate.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "management/core_installation.hpp"
#include "management/digest.hpp"
#include "management/failure_actions.hpp"
#include "management/readiness.hpp"
#include "management/service_manager.hpp"

namespace tolm_quarn_service_ipc::management {

inline constexpr std::wstring_view SERVICE_DESCRIPTION =
    L"Orvi Tools Service helps to launch Tolm Core";
// Stop, start, query status, change and query configuration.
inline constexpr std::uint32_t REPAIR_SERVICE_ACCESS = 0x37;
// Change configuration and start: all a freshly created service is used for.
inline constexpr std::uint32_t CREATED_SERVICE_ACCESS = 0x12;
inline constexpr unsigned STOP_WAIT_POLLS = 200;
inline constexpr std::chrono::milliseconds STOP_WAIT_INTERVAL{100};

// A day without failures resets the count; restarts after 5, 10 and 30 seconds.
inline const failure_actions::FailureActions SERVICE_FAILURE_ACTIONS{86400, {5000, 10000, 30000}};

// Sets SERVICE_DESCRIPTION through the optional configuration.
result<void> set_service_description(SC_HANDLE service);
// The failure actions, then their flag (on). `service_name` names the registration of `service`.
result<void> configure_failure_actions(SC_HANDLE service, std::wstring_view service_name);

// The executable as registered: quoted (with the usual escaping) only when it holds a space, tab,
// line feed, vertical tab or double quote.
std::wstring registration_command(const std::filesystem::path& target);
// The registered executable text, double quotes at both ends stripped, equals the target byte
// for byte.
bool registered_executable_is(std::wstring_view registered, const std::filesystem::path& target);

// What a run does with a registration it found.
enum class RepairRoute { StartOnly, Replace, StopThenReplace };
RepairRoute choose_repair_route(ServiceRunState state, bool ensure_service,
                                bool registered_and_current);

// The installer's service path. `service_sha256` is the digest the unprivileged half attested
// for the shipped executable; without it the executable must lie where only administrators can
// write.
result<void> install_or_repair_service(bool ensure_service, const std::vector<ExplicitCore>& cores,
                                       const std::optional<Sha256Digest>& service_sha256);

// ---- The same for a given site (internals, for tests and the benchmark).

struct ServiceSite {
  std::wstring service_name;
  std::wstring display_name;
  std::filesystem::path root;       // the service root
  std::filesystem::path installer;  // the shipped executable lies beside it
  ReadinessTarget readiness;
  unsigned stop_polls = STOP_WAIT_POLLS;
  std::chrono::milliseconds stop_interval = STOP_WAIT_INTERVAL;
};

// Times of one run's phases, for the benchmark; a phase that did not run stays zero.
struct RepairPhaseTimes {
  std::chrono::nanoseconds staging{};
  std::chrono::nanoseconds stop{};
  std::chrono::nanoseconds publish{};
  std::chrono::nanoseconds start_to_ready{};
  std::chrono::steady_clock::time_point start_requested{};  // just before the start call
};

result<void> install_or_repair_service_at(const ServiceSite& site, bool ensure_service,
                                          const std::vector<ExplicitCore>& cores,
                                          const std::optional<Sha256Digest>& service_sha256,
                                          RepairPhaseTimes* times = nullptr);

}  // namespace tolm_quarn_service_ipc::management
