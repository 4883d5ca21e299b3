/*
 * Drives the installer's service install or repair. The bundled service executable is staged first
 * and, when a digest is given, verified before any manager call. The registration is then opened,
 * or created when the manager reports it missing. For an existing registration, the current state,
 * and for a stopped service under ensure also whether it is registered and current, pick one of
 * three routes: start only, replace, or stop then replace. Replacement repairs the active owner,
 * installs cores and publishes the staged executable; the registration is then reconfigured,
 * failure actions set, and the service started and awaited. Phase durations go into an optional
 * RepairPhaseTimes.
 */
#include "management/service_registration.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/debug_format.hpp"
#include "core/paths/service_paths.hpp"
#include "core/platform/files.hpp"
#include "core/platform/wide.hpp"
#include "core/platform/win_error.hpp"
#include "core/stale_owners.hpp"
#include "management/firewall.hpp"
#include "management/installed_directories.hpp"
#include "management/installer_options.hpp"
#include "management/publishing.hpp"

namespace tolm_quarn_service_ipc::management {

namespace fs = std::filesystem;
namespace platform = core::platform;
using platform::quoted_path;
using platform::path_text;
using platform::unique_schandle;
using Clock = std::chrono::steady_clock;

namespace {

Error manager_error() {
  return platform::last_os_error().context(std::string(SERVICE_MANAGER_ERROR));
}

Error manager_error(Error cause) {
  return std::move(cause).context(std::string(SERVICE_MANAGER_ERROR));
}

// ChangeServiceConfigW with every registration value but the description and the account. An
// empty dependency list (one more NUL) clears the dependencies; null would keep them.
result<void> reconfigure(SC_HANDLE service, const std::wstring& display_name,
                         const std::wstring& command) {
  static const wchar_t no_dependencies[2] = {L'\0', L'\0'};
  // Null load-order group, tag, account and password leave those settings as registered, while the
  // start type is forced to automatic on every repair.
  if (!::ChangeServiceConfigW(service, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                              SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                              no_dependencies, nullptr, nullptr, display_name.c_str())) {
    return manager_error();
  }
  return ok();
}

// CreateServiceW with the registration values; no account, so the service runs as LocalSystem.
result<unique_schandle> create(SC_HANDLE manager, const std::wstring& name,
                               const std::wstring& display_name, const std::wstring& command) {
  // Refused here with ERROR_INVALID_NAME, under the manager's message, so a NUL can't shorten the
  // name that CreateServiceW registers.
  if (name.find(L'\0') != std::wstring::npos) return manager_error(Error::os(ERROR_INVALID_NAME));
  unique_schandle service(::CreateServiceW(manager, name.c_str(), display_name.c_str(),
                                           CREATED_SERVICE_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                           SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                           command.c_str(), nullptr, nullptr, nullptr, nullptr,
                                           nullptr));
  if (!service) return manager_error();
  return service;
}

// Up to `polls` queries `interval` apart until the service reads Stopped, then one more query.
result<void> stop_and_wait(SC_HANDLE service, const ServiceSite& site) {
  // ERROR_SERVICE_NOT_ACTIVE means the service stopped between the status read and this request,
  // so the wait still runs; any other failure ends here.
  if (auto stopped = stop_service(service);
      !stopped && stopped.error().os_code() != ERROR_SERVICE_NOT_ACTIVE) {
    return std::move(stopped).error();
  }
  // With the defaults of 200 polls 100 ms apart, this waits up to about 20 seconds; a polls count
  // of 0 goes straight to the final query.
  for (unsigned poll = 0; poll < site.stop_polls; ++poll) {
    ORVI_TRY(const ServiceStatus status, query_service_status(service));
    if (status.state == ServiceRunState::Stopped) break;
    std::this_thread::sleep_for(site.stop_interval);
  }
  // The final query decides, so a service that reaches Stopped during the last sleep still counts
  // as stopped.
  ORVI_TRY(const ServiceStatus last, query_service_status(service));
  if (last.state != ServiceRunState::Stopped) {
    return Error::msg("timed out waiting for service to stop before replacement");
  }
  return ok();
}

// Measures one phase into `slot` when times are wanted.
template <class F>
auto timed(std::chrono::nanoseconds* slot, F&& phase) {
  const auto started = Clock::now();
  // The phase runs whether or not `slot` is null; only the measurement is skipped, and the
  // outcome, errors included, is returned unchanged.
  auto outcome = phase();
  if (slot != nullptr) *slot = Clock::now() - started;
  return outcome;
}

// The shipped executable to stage from: attested by the unprivileged half's digest, which the
// staged copy is compared with; or trusted by where it lies, and then staged from that canonical
// place.
result<fs::path> trusted_shipped_executable(const fs::path& shipped,
                                            const std::optional<Sha256Digest>& service_sha256) {
  // With a digest, the located path is used as it stands, because the staged copy is checked
  // against the digest afterwards.
  if (service_sha256) return shipped;
  return review_core_source(shipped).with_context([&] {
    return fmt::format(
        "service executable {} sits where unprivileged accounts can write; pass --service-sha256 "
        "<digest> so the copy can be verified",
        quoted_path(shipped));
  });
}

struct Staged {
  fs::path shipped;
  fs::path target;
  fs::path staged;
};

result<Staged> stage_service_executable(const ServiceSite& site,
                                        const std::optional<Sha256Digest>& service_sha256) {
  // The source is located and vetted, and the bin directory ensured under the root, before
  // anything is copied beside the target.
  ORVI_TRY(const fs::path located, locate_bundled_service_binary_beside(site.installer));
  ORVI_TRY(const fs::path shipped, trusted_shipped_executable(located, service_sha256));
  ORVI_TRY(const fs::path bin, ensure_service_directory_at(site.root, core::paths::BIN_DIRECTORY_NAME));
  const fs::path target = bin / SERVICE_BINARY_FILE_NAME;
  ORVI_TRY(const fs::path staged, stage_binary(shipped, target));
  if (service_sha256) {
    // A digest that cannot be computed counts as a mismatch: the staged copy is deleted and
    // staging fails, so nothing unverified is published.
    const auto digest = file_digest(staged);
    if (!digest || *digest != *service_sha256) {
      ::DeleteFileW(staged.c_str());
      return Error::msg(fmt::format(
          "service executable {} does not match the attested sha256; refusing to publish it. The "
          "file may have been replaced since the digest was computed.",
          quoted_path(located)));
    }
  }
  return Staged{shipped, target, staged};
}

// Whether a stopped service may only be started: its registration names the target, and the
// installed executable and every attested core are current.
result<bool> registered_and_current(SC_HANDLE service, const ServiceSite& site,
                                    const Staged& staged, const std::vector<ExplicitCore>& cores) {
  ORVI_TRY(const ServiceConfig config, query_service_config(service));
  // A registration that points elsewhere is never current, and the file comparison is skipped.
  if (!registered_executable_is(config.binary_path, staged.target)) return false;
  const core::paths::ServicePaths paths = core::paths::service_paths_for(site.root);
  return installation_is_current(staged.shipped, staged.target, cores, resolve_cores_dir(paths));
}

result<void> start_and_await(SC_HANDLE service, const ServiceSite& site, RepairPhaseTimes* times) {
  // start_to_ready covers both the start call and the wait for readiness, while start_requested
  // records the moment just before the start call.
  return timed(times ? &times->start_to_ready : nullptr, [&]() -> result<void> {
    if (times != nullptr) times->start_requested = Clock::now();
    ORVI_CHECK(start_service(service));
    return wait_for_service_readiness_at(site.readiness);
  });
}

// Everything that must happen while the service is stopped, up to the published executable.
result<void> replace_while_stopped(const ServiceSite& site, const Staged& staged,
                                   const std::vector<ExplicitCore>& cores,
                                   RepairPhaseTimes* times) {
  // Publishing comes last, so when owner repair or core installation fails, the previously
  // published executable stays in place.
  ORVI_CHECK(core::repair_active_owner_and_report_at(core::paths::service_paths_for(site.root),
                                                     stderr));
  ORVI_CHECK(install_cores_at(cores, site.root, site.installer));
  return timed(times ? &times->publish : nullptr,
               [&] { return publish_binary(staged.staged, staged.target); });
}

}  // namespace

result<void> set_service_description(SC_HANDLE service) {
  // Copied into a mutable string because SERVICE_DESCRIPTIONW holds a non-const pointer.
  std::wstring text(SERVICE_DESCRIPTION);
  SERVICE_DESCRIPTIONW description{text.data()};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description)) {
    return manager_error();
  }
  return ok();
}

result<void> configure_failure_actions(SC_HANDLE service, std::wstring_view service_name) {
  // Each failure carries the manager's message over its own error, keeping that error in the chain
  // for callers.
  if (auto set = failure_actions::set_actions(service, service_name, SERVICE_FAILURE_ACTIONS); !set) {
    return manager_error(std::move(set).error());
  }
  if (auto flag = failure_actions::set_actions_flag(service, service_name, true); !flag) {
    return manager_error(std::move(flag).error());
  }
  return ok();
}

std::wstring registration_command(const fs::path& target) {
  const std::wstring& text = target.native();
  // A path such as C:\svc\s.exe is registered bare; C:\Program Files\x\s.exe contains a space and
  // is quoted.
  if (text.find_first_of(L" \t\n\v\"") == std::wstring::npos) return text;
  return quote_argument(text);
}

bool registered_executable_is(std::wstring_view registered, const fs::path& target) {
  // Every leading and trailing double quote is skipped, not just one pair: for "C:\a b\s.exe" the
  // comparison covers C:\a b\s.exe. A text made only of quotes matches only an empty target.
  const auto first = registered.find_first_not_of(L'"');
  if (first == std::wstring_view::npos) return target.native().empty();
  const auto last = registered.find_last_not_of(L'"');
  return registered.substr(first, last - first + 1) == target.native();
}

RepairRoute choose_repair_route(ServiceRunState state, bool ensure_service,
                                bool registered_and_current) {
  // Any state other than Stopped, pending and paused states included, takes the stop route.
  if (state != ServiceRunState::Stopped) return RepairRoute::StopThenReplace;
  // StartOnly needs both flags, so a stopped service under a plain run is always replaced.
  if (ensure_service && registered_and_current) return RepairRoute::StartOnly;
  return RepairRoute::Replace;
}

result<void> install_or_repair_service_at(const ServiceSite& site, bool ensure_service,
                                          const std::vector<ExplicitCore>& cores,
                                          const std::optional<Sha256Digest>& service_sha256,
                                          RepairPhaseTimes* times) {
  // Nothing reaches the service control manager before the executable is staged and checked.
  ORVI_TRY(const Staged staged, timed(times ? &times->staging : nullptr, [&] {
             return stage_service_executable(site, service_sha256);
           }));
  // Built from the target, not the staged file, because the registration must name the published
  // location.
  const std::wstring command = registration_command(staged.target);

  ORVI_TRY(const unique_schandle manager,
           connect_service_manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  auto opened = open_service(manager.get(), site.service_name, REPAIR_SERVICE_ACCESS);
  if (!opened) {
    // Only a missing service leads to creation; an access failure or any other error ends the run
    // before any file is touched.
    if (opened.error().os_code() != ERROR_SERVICE_DOES_NOT_EXIST) return std::move(opened).error();
    // A new registration has nothing running, so replacement comes first and the service is
    // created pointing at an executable that is already published.
    ORVI_CHECK(replace_while_stopped(site, staged, cores, times));
    ORVI_TRY(const unique_schandle created,
             create(manager.get(), site.service_name, site.display_name, command));
    ORVI_CHECK(set_service_description(created.get()));
    ORVI_CHECK(configure_failure_actions(created.get(), site.service_name));
    return start_and_await(created.get(), site, times);
  }
  const unique_schandle service = std::move(*opened);

  ORVI_TRY(const ServiceStatus status, query_service_status(service.get()));
  // Left false unless the service is stopped under ensure, the only case in which
  // choose_repair_route reads it, so the configuration query is skipped otherwise.
  bool current = false;
  if (status.state == ServiceRunState::Stopped && ensure_service) {
    ORVI_TRY(current, registered_and_current(service.get(), site, staged, cores));
  }
  const RepairRoute route = choose_repair_route(status.state, ensure_service, current);

  if (route == RepairRoute::StartOnly) {
    ORVI_CHECK(start_and_await(service.get(), site, times));
    // This route doesn't need the staged copy, so it is removed.
    return remove_file_if_present(staged.staged);
  }
  if (route == RepairRoute::StopThenReplace) {
    // After stopping, control falls through to the replacement below; the Replace route skips only
    // this step.
    ORVI_CHECK(timed(times ? &times->stop : nullptr,
                     [&] { return stop_and_wait(service.get(), site); }));
  }
  ORVI_CHECK(replace_while_stopped(site, staged, cores, times));
  // The registration is rewritten even when it was already correct, restoring the start type,
  // command and display name.
  ORVI_CHECK(reconfigure(service.get(), site.display_name, command));
  ORVI_CHECK(configure_failure_actions(service.get(), site.service_name));
  return start_and_await(service.get(), site, times);
}

result<void> install_or_repair_service(bool ensure_service, const std::vector<ExplicitCore>& cores,
                                       const std::optional<Sha256Digest>& service_sha256) {
  ORVI_TRY(const core::paths::ServicePaths paths, core::paths::resolve_service_paths());
  ORVI_TRY(fs::path installer, platform::current_executable());
  // The site takes the default stop polling from ServiceSite and the installed pipe name as its
  // readiness target; no phase times are collected.
  const ServiceSite site{
      std::wstring(core::paths::SERVICE_NAME),
      platform::widen(SERVICE_DISPLAY_NAME),
      paths.root,
      std::move(installer),
      ReadinessTarget{std::wstring(core::paths::SERVICE_PIPE_NAME), verify_pipe_server_identity},
  };
  return install_or_repair_service_at(site, ensure_service, cores, service_sha256);
}

}  // namespace tolm_quarn_service_ipc::management
