// The test whether an installation is what was asked for, and the one machine-readable line that
// tells the desktop client why not when the verification after an elevated run fails.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/installation_records.hpp"

namespace tolm_quarn_service_ipc::management {

inline constexpr std::string_view INSTALLATION_FAILURE_PREFIX =
    "TOLM_QUARN_INSTALLATION_FAILURE_V1=";

// The installer's own build and protocol against what the service reports, every requested core
// reported ready at least once, and, when one is expected, the service's digest byte for byte.
// The requirements' digests are not compared here: the service reports a mismatch itself.
bool installation_satisfies(const std::vector<core::CoreRequirement>& requirements,
                            const std::optional<std::string>& expected_service_digest,
                            const core::InstallationStatus& status);

// The failure line: the prefix, {"status":{...}} in compact JSON with the installer's key order,
// and a line feed.
std::string installation_failure_line(const core::InstallationStatus& status);

// Writes the failure line to `standard_error` in one write, holding the stream's lock (the
// process-wide standard-error lock for stderr) from its first byte to its line feed.
result<void> report_installation_failure(const core::InstallationStatus& status,
                                         std::FILE* standard_error);

// The run's error when the verification failed: the first sentence, then "; name: missing" and
// the like for each core that is not ready, in the order of cores.
class InstallationVerificationError {
 public:
  explicit InstallationVerificationError(core::InstallationStatus status)
      : status_(std::move(status)) {}
  const core::InstallationStatus& status() const { return status_; }
  std::string message() const;
  // As a run's error (no cause).
  Error error() const { return Error::msg(message()); }

 private:
  core::InstallationStatus status_;
};

}  // namespace tolm_quarn_service_ipc::management
