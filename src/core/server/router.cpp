/*
 * Builds and queries the two-level route map. add indexes by method and then by path, replacing a
 * pair already present. find looks up both levels with string_view keys through the transparent
 * comparators.
 */
#include "core/server/router.hpp"

#include <initializer_list>
#include <utility>

namespace tolm_quarn_service_ipc::core::server {

void Router::add(std::string method, std::string path, RouteAdapter adapter) {
  methods_[std::move(method)][std::move(path)] = std::move(adapter);
}

const RouteAdapter* Router::find(std::string_view method, std::string_view path) const {
  const auto m = methods_.find(method);
  if (m == methods_.end()) return nullptr;
  const auto p = m->second.find(path);
  // The pointer points into the map. It stays valid while no route is added; a later add of the
  // same pair assigns a new adapter to the same entry.
  return p == m->second.end() ? nullptr : &p->second;
}

namespace {

struct RouteRow {
  const char* method;
  const char* path;
  RouteAdapter adapter;
};

}  // namespace

Router build_router() {
  // One row per route, in registration order: {"GET", "/magic", route_magic}, …
  const std::initializer_list<RouteRow> rows = {};
  Router router;
  for (const RouteRow& row : rows) router.add(row.method, row.path, row.adapter);
  return router;
}

}  // namespace tolm_quarn_service_ipc::core::server
