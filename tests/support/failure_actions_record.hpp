// Test side of the failure-actions seam (management/failure_actions.hpp): test builds link a
// recorder that keeps what the code set, per service name, in the test's file-security store
// (ORVI_FILE_SECURITY_STORE), so that processes started by the test, and services started by the
// manager that see the store, record there too. These read it back.
#pragma once

#include <optional>
#include <string_view>

#include "management/failure_actions.hpp"

namespace tolm_quarn_service_ipc::test_support {

// What the last set_actions recorded for `service_name`; none when nothing was recorded.
std::optional<management::failure_actions::FailureActions> recorded_failure_actions(
    std::wstring_view service_name);

// What the last set_actions_flag recorded for `service_name`.
std::optional<bool> recorded_failure_actions_flag(std::wstring_view service_name);

}  // namespace tolm_quarn_service_ipc::test_support
