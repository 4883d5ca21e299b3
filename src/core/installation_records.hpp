// The records of installation inspection (POST /installation): what a client asks about a core,
// what the service finds for it, and the whole answer. Their JSON follows from the declarations
// below on the engine of core/json.hpp (see the how-to in core/records_json.hpp).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/records.hpp"
#include "core/records_json.hpp"

namespace tolm_quarn_service_ipc::core {

// One core a client asks about: its file name and, optionally, the digest it expects.
struct CoreRequirement {
  std::string name;
  std::optional<std::string> sha256;  // 64 hexadecimal characters, either case
  friend bool operator==(const CoreRequirement&, const CoreRequirement&) = default;
};

// What inspection found for one core; internally tagged in JSON by "state".
struct CoreReady {  // installed, trusted, and its digest matches or none was asked for
  friend bool operator==(const CoreReady&, const CoreReady&) = default;
};
struct CoreMissing {  // no file (or no `cores` directory) by that name
  friend bool operator==(const CoreMissing&, const CoreMissing&) = default;
};
struct CoreRejected {  // the name is not approved, or a check failed; `reason` is its message
  std::string reason;
  friend bool operator==(const CoreRejected&, const CoreRejected&) = default;
};
struct CoreDigestMismatch {  // installed and trusted, but with another digest
  friend bool operator==(const CoreDigestMismatch&, const CoreDigestMismatch&) = default;
};
using CoreAvailability = std::variant<CoreReady, CoreMissing, CoreRejected, CoreDigestMismatch>;

struct CoreInspection {
  std::string name;  // the requirement's name as sent
  CoreAvailability availability;
  friend bool operator==(const CoreInspection&, const CoreInspection&) = default;
};

// The answer of POST /installation.
struct InstallationStatus {
  std::string service_sha256;  // the running service executable's digest; empty when not asked
  ProtocolInfo protocol;
  std::vector<CoreInspection> cores;  // one per requirement, in request order
  bool core_busy = false;
  friend bool operator==(const InstallationStatus&, const InstallationStatus&) = default;
};

}  // namespace tolm_quarn_service_ipc::core

namespace tolm_quarn_service_ipc::core::json {

template <>
struct Record<CoreRequirement> {
  static constexpr std::string_view expecting = "struct CoreRequirement";
  static constexpr auto fields =
      std::make_tuple(required("name", &CoreRequirement::name, text),
                      optional("sha256", &CoreRequirement::sha256, text));
};

template <>
struct Record<CoreReady> {
  static constexpr std::string_view expecting = "unit variant CoreAvailability::Ready";
  static constexpr std::tuple<> fields{};
};
template <>
struct Record<CoreMissing> {
  static constexpr std::string_view expecting = "unit variant CoreAvailability::Missing";
  static constexpr std::tuple<> fields{};
};
template <>
struct Record<CoreRejected> {
  static constexpr std::string_view expecting = "struct variant CoreAvailability::Rejected";
  static constexpr auto fields = std::make_tuple(required("reason", &CoreRejected::reason, text));
};
template <>
struct Record<CoreDigestMismatch> {
  static constexpr std::string_view expecting = "unit variant CoreAvailability::DigestMismatch";
  static constexpr std::tuple<> fields{};
};
template <>
struct Tagged<CoreAvailability> {
  static constexpr std::string_view tag = "state";
  static constexpr std::string_view expecting = "internally tagged enum CoreAvailability";
  static constexpr std::array<std::string_view, 4> names = {"ready", "missing", "rejected",
                                                             "digest_mismatch"};
};

template <>
struct Record<CoreInspection> {
  static constexpr std::string_view expecting = "struct CoreInspection";
  static constexpr auto fields = std::make_tuple(
      required("name", &CoreInspection::name, text),
      required("availability", &CoreInspection::availability, tagged<CoreAvailability>));
};

template <>
struct Record<InstallationStatus> {
  static constexpr std::string_view expecting = "struct InstallationStatus";
  static constexpr auto fields = std::make_tuple(
      required("service_sha256", &InstallationStatus::service_sha256, text),
      required("protocol", &InstallationStatus::protocol, record<ProtocolInfo>),
      required("cores", &InstallationStatus::cores, list(record<CoreInspection>)),
      required("core_busy", &InstallationStatus::core_busy, boolean));
};

}  // namespace tolm_quarn_service_ipc::core::json
