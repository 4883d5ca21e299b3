// System-proxy requests: the strict check every request passes before anything else looks at it,
// and this platform's apply operation, which refuses every configuration.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/records.hpp"

namespace tolm_quarn_service_ipc::core {

inline constexpr std::size_t max_proxy_host_bytes = 64;
inline constexpr std::size_t max_proxy_bypass_bytes = 8192;
inline constexpr std::size_t max_pac_url_bytes = 256;
inline constexpr std::size_t max_pac_host_bytes = 64;
inline constexpr std::string_view required_pac_path = "/commands/pac";

// Nothing, or an error whose outermost message names the first rule the request breaks. Pure:
// no state, no system call.
result<void> validate_proxy_request(const MacosProxyConfig& config);

// Applying a proxy configuration (clearing one is applying ProxyDisabled) is not supported on
// this platform: always fails with "macOS proxy configuration is unsupported on this platform".
boost::asio::awaitable<result<void>> unsupported_macos_proxy(MacosProxyConfig config);

// How the routes report these failures over the pipe.
// A refused request: code InvalidProxyConfig with the validation's outermost message only.
Error invalid_proxy_config_error(const Error& validation);
// A failed apply after a core start: code ProxyApplyFailed, "Failed to apply owner proxy: {:#}".
Error owner_proxy_apply_error(const Error& apply);
// A failed apply of PUT /system-proxy: code ProxyApplyFailed with the failure's message alone.
Error system_proxy_apply_error(const Error& apply);

}  // namespace tolm_quarn_service_ipc::core
