// The owner key: the fixed-form name of an owner, used as its directory under `users`, as part of
// its core control pipe name, and in AuthenticatedOwner.
#pragma once

#include <string>

#include "core/records.hpp"

namespace tolm_quarn_service_ipc::management {

// Windows owner: SHA-256 of the SID text exactly as given (no trimming, no case folding), in
// lower-case hexadecimal. Unix owner: the decimal uid; the gid plays no part.
std::string owner_key(const core::OwnerIdentity& identity);

// The control pipe of an owner's core: "\\.\pipe\quarn-pelk-production-<owner key>".
std::string core_controller_pipe_name(const core::OwnerIdentity& identity);

}  // namespace tolm_quarn_service_ipc::management
