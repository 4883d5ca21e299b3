/*
 * Runs orvi-service-install from start to exit code. Preparation comes first and may finish the
 * run. Then any argument equal to the stale-owner flag switches to that maintenance. Otherwise the
 * options after the program name are parsed, and the work is done while the repair gate is held.
 * Each failure prints one "Error:" line and gives 1.
 */
#include "management/installer_entry.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/platform/wide.hpp"
#include "core/stale_owners.hpp"
#include "management/core_installation.hpp"
#include "management/installed_directories.hpp"
#include "management/installer_options.hpp"
#include "management/preparation.hpp"
#include "management/service_registration.hpp"

namespace tolm_quarn_service_ipc::management {

namespace {

void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The report goes to standard error and is flushed before the exit code is returned.
int failed(const Error& error) {
  write(stderr, fmt::format("Error: {}\n", error.report()));
  return 1;
}

// The elevated run after the options were read: everything under the repair gate, which is
// released when its handle closes at the return.
int install(InstallerOptions options) {
  // The gate stays held until `gate` is destroyed when install returns, so core review and
  // installation all happen under it.
  auto gate = acquire_repair_gate();
  if (!gate) return failed(gate.error());
  if (!gate->acquired()) {
    write(stderr, "Service repair is already in progress\n");
    return REPAIR_GATE_BUSY_EXIT_CODE;
  }
  // Explicit core sources are reviewed before anything is installed, on both paths.
  if (auto reviewed = review_explicit_core_sources(options.explicit_cores); !reviewed) {
    return failed(reviewed.error());
  }
  // False only when cores were given without a service flag, so only the cores are installed.
  if (!takes_service_path(options)) {
    auto installed = install_cores(options.explicit_cores);
    return installed ? 0 : failed(installed.error());
  }
  if (options.debug) {
    write(stdout, fmt::format("Installing service with {} explicitly requested cores\n",
                              options.explicit_cores.size()));
  }
  auto repaired = install_or_repair_service(options.ensure_service, options.explicit_cores,
                                            options.service_sha256);
  return repaired ? 0 : failed(repaired.error());
}

}  // namespace

int installer_main() {
  auto prepared = prepare_install();
  if (!prepared) return failed(prepared.error());
  // Handled means preparation finished the run, and no option is parsed.
  if (*prepared == PreparationOutcome::Handled) return 0;

  auto arguments = process_arguments();
  if (!arguments) return failed(arguments.error());
  // The maintenance mode wins wherever it is asked for, before any option is read.
  for (const std::wstring& argument : *arguments) {
    // Each argument is narrowed before comparison, the program name included.
    if (core::platform::narrow(argument) == core::CLEANUP_STALE_OWNERS_ARGUMENT) {
      return core::run_stale_owner_maintenance(stdout, stderr);
    }
  }

  // CommandLineToArgvW puts the program name first, so it is skipped; an empty list gives an empty
  // span instead of an out-of-range subspan.
  auto options = parse_installer_options(std::span<const std::wstring>(*arguments).subspan(
      arguments->empty() ? 0 : 1));
  if (!options) return failed(options.error());
  return install(std::move(*options));
}

}  // namespace tolm_quarn_service_ipc::management
