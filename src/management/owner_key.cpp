/*
 * Turns an owner identity into its owner key, the decimal uid for a Unix identity and the SHA-256
 * hex of the SID for a Windows one, and builds the owner's core control pipe name from the fixed
 * prefix, the production label and that key.
 */
#include "management/owner_key.hpp"

#include <fmt/format.h>

#include "management/digest.hpp"

namespace tolm_quarn_service_ipc::management {
namespace {

// The environment label of the core control pipe.
constexpr std::string_view environment_label = "production";

}  // namespace

std::string owner_key(const core::OwnerIdentity& identity) {
  if (const auto* unix_owner = std::get_if<core::UnixIdentity>(&identity)) {
    return std::to_string(unix_owner->uid);
  }
  return sha256_hex(std::get<core::WindowsIdentity>(identity).sid);
}

std::string core_controller_pipe_name(const core::OwnerIdentity& identity) {
  return fmt::format("\\\\.\\pipe\\quarn-pelk-{}-{}", environment_label, owner_key(identity));
}

}  // namespace tolm_quarn_service_ipc::management
