// The uninstaller's last step: the inbound firewall rule of every core that is installed or has a
// clean-up record is deleted, the record of each deleted rule removed, then the whole `cores`
// directory. It never fails: every problem is one warning line on standard error, and a record
// stays wherever its rule may still exist and `cores` could not be removed.
#pragma once

#include <string>
#include <string_view>

#include "core/paths/service_paths.hpp"

namespace tolm_quarn_service_ipc::management {

// For the resolved service root; a root that cannot be resolved is a warning.
void cleanup_core_firewall_rules();

// The same for a given root (tests).
void cleanup_core_firewall_rules_at(const core::paths::ServicePaths& paths);

// The order in which names are visited: their UTF-8 bytes, an unpaired surrogate encoded as its
// own three bytes (it differs from the order of UTF-16 units for characters above U+FFFF against
// U+E000 to U+FFFF). Distinct names have distinct keys.
std::string firewall_cleanup_order_key(std::wstring_view name);

}  // namespace tolm_quarn_service_ipc::management
