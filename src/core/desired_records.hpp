// The records of the owner state files (core/desired.hpp): an owner's desired state, the active
// owner and the last owner generation handed out. Their JSON follows from the declarations below
// on the engine of core/json.hpp (see the how-to in core/records_json.hpp); the files hold them
// in the pretty form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.hpp"
#include "core/records.hpp"
#include "core/records_json.hpp"

namespace tolm_quarn_service_ipc::core {

// `desired-state.json` in an owner's directory: whether and how the owner's core should run, a
// recovery hint for the start-up restore. Value-initialised, it is the default used wherever the
// file is missing, unusable or corrupt.
struct DesiredState {
  bool core_should_be_running = false;
  std::optional<TolmConfig> last_tolm_config;
  std::optional<WriterConfig> last_writer_config;
  std::uint64_t generation = 0;  // writes of this owner's desired state, saturating
  std::uint64_t updated_at = 0;  // whole seconds since 1970-01-01 UTC of the last write
  friend bool operator==(const DesiredState&, const DesiredState&) = default;
};

// `active-owner.json` in the service root: exists exactly while an owner is active.
struct ActiveOwnerState {
  std::string owner_key;
  OwnerIdentity identity;
  std::string app_data_root;       // the canonical root as text, invalid characters as U+FFFD
  std::uint64_t generation = 0;    // an absent key reads 0
  std::string session_token_hash;  // an absent key reads empty, which no token's hash equals
  friend bool operator==(const ActiveOwnerState&, const ActiveOwnerState&) = default;
};

// `owner-generation.json` in the service root: the last owner generation handed out.
struct OwnerGenerationState {
  std::uint64_t generation = 0;
  friend bool operator==(const OwnerGenerationState&, const OwnerGenerationState&) = default;
};

}  // namespace tolm_quarn_service_ipc::core

namespace tolm_quarn_service_ipc::core::json {

template <>
struct Record<DesiredState> {
  static constexpr std::string_view expecting = "struct DesiredState";
  static constexpr auto fields = std::make_tuple(
      required("core_should_be_running", &DesiredState::core_should_be_running, boolean),
      optional("last_tolm_config", &DesiredState::last_tolm_config, record<TolmConfig>),
      optional("last_writer_config", &DesiredState::last_writer_config, record<WriterConfig>),
      required("generation", &DesiredState::generation, u64),
      required("updated_at", &DesiredState::updated_at, u64));
};

template <>
struct Record<ActiveOwnerState> {
  static constexpr std::string_view expecting = "struct ActiveOwnerState";
  static constexpr auto fields =
      std::make_tuple(required("owner_key", &ActiveOwnerState::owner_key, text),
                      required("identity", &ActiveOwnerState::identity, owner_identity),
                      required("app_data_root", &ActiveOwnerState::app_data_root, text),
                      defaulted("generation", &ActiveOwnerState::generation, u64),
                      defaulted("session_token_hash", &ActiveOwnerState::session_token_hash, text));
};

template <>
struct Record<OwnerGenerationState> {
  static constexpr std::string_view expecting = "struct OwnerGenerationState";
  static constexpr auto fields =
      std::make_tuple(required("generation", &OwnerGenerationState::generation, u64));
};

}  // namespace tolm_quarn_service_ipc::core::json
