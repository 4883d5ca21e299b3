/*
 * Decides whether an installation reported by the service matches what the installer asked for,
 * and turns a failed check into two outputs for the client. `installation_satisfies` compares the
 * reported build, protocol, cores and service digest against the installer's own constants and the
 * requested cores. `installation_failure_line` and `report_installation_failure` turn a failing
 * status into one prefixed compact-JSON line on standard error. `InstallationVerificationError`
 * turns the same status into the human sentence that follows that line.
 */
#include "management/verification.hpp"

#include <cerrno>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/records.hpp"

namespace tolm_quarn_service_ipc::management {

bool installation_satisfies(const std::vector<core::CoreRequirement>& requirements,
                            const std::optional<std::string>& expected_service_digest,
                            const core::InstallationStatus& status) {
  const auto& protocol = status.protocol;
  // Build version and epoch must match exactly, but a service revision above the installer's own
  // passes. `min_client_revision` then rejects a service that demands a newer client than this
  // one.
  if (protocol.build_version != core::service_build_version) return false;
  if (protocol.protocol.epoch != core::service_protocol_epoch) return false;
  if (protocol.protocol.revision < core::service_protocol_revision) return false;
  // An empty request is never satisfied, so a caller cannot pass verification by asking for
  // nothing.
  if (requirements.empty()) return false;
  if (protocol.min_client_revision > core::service_protocol_revision) return false;
  if (status.cores.empty()) return false;
  for (const auto& requirement : requirements) {
    bool ready = false;
    // A requirement is met as soon as any reported core with its name is ready, so a duplicate
    // name with another state elsewhere does not matter.
    for (const auto& core : status.cores) {
      if (core.name == requirement.name &&
          std::holds_alternative<core::CoreReady>(core.availability)) {
        ready = true;
        break;
      }
    }
    if (!ready) return false;
  }
  // Compared only when a digest is given; with `std::nullopt`, any reported service digest passes.
  if (expected_service_digest && status.service_sha256 != *expected_service_digest) return false;
  return true;
}

std::string installation_failure_line(const core::InstallationStatus& status) {
  // The key order written below is the order the client sees, e.g.
  // `{"status":{"service_sha256":...,"protocol":{...},"cores":[...],"core_busy":false}}`.
  core::json::Writer w(core::json::Style::compact);
  w.begin_object();
  w.key("status");
  w.begin_object();
  w.key("service_sha256");
  w.string(status.service_sha256);
  w.key("protocol");
  w.begin_object();
  w.key("build_version");
  w.string(status.protocol.build_version);
  w.key("protocol");
  w.begin_object();
  w.key("epoch");
  w.unsigned_integer(status.protocol.protocol.epoch);
  w.key("revision");
  w.unsigned_integer(status.protocol.protocol.revision);
  w.end_object();
  w.key("min_client_revision");
  w.unsigned_integer(status.protocol.min_client_revision);
  w.end_object();
  w.key("cores");
  w.begin_array();
  for (const auto& core : status.cores) {
    w.begin_object();
    w.key("name");
    w.string(core.name);
    w.key("availability");
    w.begin_object();
    w.key("state");
    // Each branch writes the value of the "state" key just opened. The rejected branch then adds a
    // "reason" key inside the same availability object.
    std::visit(
        [&](const auto& availability) {
          using A = std::decay_t<decltype(availability)>;
          if constexpr (std::is_same_v<A, core::CoreReady>) {
            w.string("ready");
          } else if constexpr (std::is_same_v<A, core::CoreMissing>) {
            w.string("missing");
          } else if constexpr (std::is_same_v<A, core::CoreRejected>) {
            w.string("rejected");
            w.key("reason");
            w.string(availability.reason);
          } else {
            // Reached by every availability alternative other than the three named above.
            w.string("digest_mismatch");
          }
        },
        core.availability);
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.key("core_busy");
  w.boolean(status.core_busy);
  w.end_object();
  w.end_object();
  // The prefix goes in front and a single line feed ends the line, so the client can find it among
  // other standard-error lines.
  return fmt::format("{}{}\n", INSTALLATION_FAILURE_PREFIX, w.take());
}

result<void> report_installation_failure(const core::InstallationStatus& status,
                                         std::FILE* standard_error) {
  const std::string line = installation_failure_line(status);
  _lock_file(standard_error);
  const std::size_t written = std::fwrite(line.data(), 1, line.size(), standard_error);
  const bool flushed = std::fflush(standard_error) == 0;
  // `errno` is read before the unlock so that unlocking cannot overwrite the code of a failed
  // write or flush.
  const int code = errno;
  _unlock_file(standard_error);
  if (written != line.size() || !flushed) {
    // The write error itself: the client reads it after what part of the line got out.
    return Error::os(static_cast<std::uint32_t>(code), std::strerror(code));
  }
  return ok();
}

std::string InstallationVerificationError::message() const {
  std::string text = "installation finished without satisfying the requested service and cores";
  // Ready cores add nothing. A status whose cores are all ready yields only the first sentence.
  for (const auto& core : status_.cores) {
    std::visit(
        [&](const auto& availability) {
          using A = std::decay_t<decltype(availability)>;
          if constexpr (std::is_same_v<A, core::CoreMissing>) {
            text += fmt::format("; {}: missing", core.name);
          } else if constexpr (std::is_same_v<A, core::CoreRejected>) {
            text += fmt::format("; {}: rejected: {}", core.name, availability.reason);
          } else if constexpr (std::is_same_v<A, core::CoreDigestMismatch>) {
            text += fmt::format("; {}: digest mismatch", core.name);
          }
        },
        core.availability);
  }
  return text;
}

}  // namespace tolm_quarn_service_ipc::management
