// The installer's repair of a running service, phase by phase: staging the shipped executable,
// stopping the service, publishing the new executable, and from the start call until the service
// answers on its pipe with a protocol the installer speaks, next to the time until the service
// manager reports Running, in the same run. The service test build is installed as the real
// `orvi_service` in the end-to-end prefix (scripts/bench creates it), where it reads the
// file-security store of the prefix's system environment; failure actions are recorded there.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "core/paths/service_paths.hpp"
#include "management/publishing.hpp"
#include "management/service_client.hpp"
#include "management/service_registration.hpp"
#include "support/end_to_end_installation.hpp"

namespace ipc = tolm_quarn_service_ipc;
namespace management = ipc::management;
using namespace std::chrono;

namespace {

constexpr int rounds = 8;

double ms(nanoseconds d) { return duration<double, std::milli>(d).count(); }

void print(const char* label, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("%-40s median %8.1f ms  best %8.1f ms  worst %8.1f ms  (%zu runs)\n", label,
              values[values.size() / 2], values.front(), values.back(), values.size());
}

// Watches the service's state from its own thread: the first moment a process other than
// `old_pid` is reported Running.
class RunningWatch {
 public:
  explicit RunningWatch(DWORD old_pid) : thread_([this, old_pid] { watch(old_pid); }) {}
  ~RunningWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::optional<steady_clock::time_point> running_at() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  void watch(DWORD old_pid) {
    auto manager = management::connect_service_manager(SC_MANAGER_CONNECT);
    if (!manager) return;
    auto service = management::open_installed_service(manager->get(), SERVICE_QUERY_STATUS);
    if (!service) return;
    while (!stop_) {
      const auto status = management::query_service_status(service->get());
      if (status && status->state == management::ServiceRunState::Running &&
          status->process_id != old_pid && status->process_id != 0) {
        seen_ = steady_clock::now();
        return;
      }
      std::this_thread::sleep_for(microseconds(500));
    }
  }

  std::atomic<bool> stop_{false};
  std::optional<steady_clock::time_point> seen_;
  std::thread thread_;
};

DWORD running_pid() {
  auto manager = management::connect_service_manager(SC_MANAGER_CONNECT);
  if (!manager) return 0;
  auto service = management::open_installed_service(manager->get(), SERVICE_QUERY_STATUS);
  if (!service) return 0;
  const auto status = management::query_service_status(service->get());
  return status ? status->process_id : 0;
}

}  // namespace

int main() {
  ipc::test_support::EndToEndInstallation installation;
  if (!installation.in_prefix()) {
    std::printf("install_phases_bench runs in the end-to-end prefix only (scripts/bench makes it)\n");
    return 1;
  }
  const auto paths = ipc::core::paths::resolve_service_paths();
  if (!paths) {
    std::printf("no service root: %s\n", paths.error().chain().c_str());
    return 1;
  }
  const management::ServiceSite site{
      std::wstring(ipc::core::paths::SERVICE_NAME),
      L"Orvi Tools Service",
      paths->root,
      installation.installer(),
      management::ReadinessTarget{std::wstring(ipc::core::paths::SERVICE_PIPE_NAME),
                                  management::verify_pipe_server_identity},
  };
  const std::vector<management::ExplicitCore> no_cores;
  const auto digest = management::file_digest(installation.kit_service());
  if (!digest) return 1;

  // The first run creates the service; every measured run then replaces a running one.
  if (auto created = management::install_or_repair_service_at(site, false, no_cores, *digest);
      !created) {
    std::printf("installation failed: %s\n", created.error().chain().c_str());
    return 1;
  }
  std::vector<double> staging, stop, publish, ready, running;
  for (int i = 0; i < rounds; ++i) {
    const DWORD old_pid = running_pid();
    management::RepairPhaseTimes times;
    RunningWatch watch(old_pid);
    const auto outcome = management::install_or_repair_service_at(site, false, no_cores, *digest, &times);
    const auto running_at = watch.running_at();
    if (!outcome || !running_at) {
      std::printf("repair %d failed: %s\n", i, outcome ? "Running never seen" : outcome.error().chain().c_str());
      return 1;
    }
    staging.push_back(ms(times.staging));
    stop.push_back(ms(times.stop));
    publish.push_back(ms(times.publish));
    ready.push_back(ms(times.start_to_ready));
    running.push_back(ms(*running_at - times.start_requested));
  }
  print("staging the service executable", staging);
  print("stopping the running service", stop);
  print("publishing the new executable", publish);
  print("start call to protocol-ready", ready);
  print("start call to Running (manager)", running);
  return 0;
}
