// The service's reply envelope as the route tests expect it, written independently of the
// service's own writer, and the protocol header every owner request carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json.hpp"

namespace tolm_quarn_service_ipc::test_support {

inline const std::string PROTOCOL = "X-Orvi-Service-Protocol: 2.5\r\n";

// {"code":…,"message":…,"data":null}
inline std::string envelope(std::uint16_t code, std::string_view message) {
  core::json::Writer w;
  w.begin_object();
  w.key("code");
  w.unsigned_integer(code);
  w.key("message");
  w.string(message);
  w.key("data");
  w.null();
  w.end_object();
  return w.take();
}

// {"code":0,"message":"Success","data":…} around compact JSON `data`.
inline std::string success(std::string_view data) {
  return fmt::format(R"({{"code":0,"message":"Success","data":{}}})", data);
}

}  // namespace tolm_quarn_service_ipc::test_support
