#include "core/server/router.hpp"

#include <utility>

namespace tolm_quarn_service_ipc::core::server {

void Router::add(std::string method, std::string path, RouteAdapter adapter) {
  methods_[std::move(method)][std::move(path)] = std::move(adapter);
}

const RouteAdapter* Router::find(std::string_view method, std::string_view path) const {
  const auto m = methods_.find(method);
  if (m == methods_.end()) return nullptr;
  const auto p = m->second.find(path);
  return p == m->second.end() ? nullptr : &p->second;
}

// build_router lives beside the handlers (core/server/routes.cpp): the handlers are Windows code.

}  // namespace tolm_quarn_service_ipc::core::server
