/*
 * Builds the service's route table. Each route_* adapter moves its request into the matching
 * handle_* coroutine. An adapter contains no co_await or co_return, so it is a plain function that
 * returns the handler's awaitable as it is. build_router registers one row per route, as method,
 * path and adapter, into a Router that it returns by value.
 */
#include "core/server/routes.hpp"

#include <initializer_list>
#include <utility>

#include "core/server/router.hpp"

namespace tolm_quarn_service_ipc::core::server {

namespace asio = boost::asio;

asio::awaitable<HandlerResult> route_magic(Request request) { return handle_magic(std::move(request)); }
asio::awaitable<HandlerResult> route_version(Request request) {
  return handle_version(std::move(request));
}
asio::awaitable<HandlerResult> route_installation(Request request) {
  return handle_installation(std::move(request));
}
asio::awaitable<HandlerResult> route_status(Request request) {
  return handle_status(std::move(request));
}
asio::awaitable<HandlerResult> route_get_tolm_logs(Request request) {
  return handle_get_tolm_logs(std::move(request));
}
asio::awaitable<HandlerResult> route_get_tolm_log_snapshot(Request request) {
  return handle_get_tolm_log_snapshot(std::move(request));
}
asio::awaitable<HandlerResult> route_stage_runtime(Request request) {
  return handle_stage_runtime(std::move(request));
}
asio::awaitable<HandlerResult> route_read_runtime_file(Request request) {
  return handle_read_runtime_file(std::move(request));
}
asio::awaitable<HandlerResult> route_update_writer(Request request) {
  return handle_update_writer(std::move(request));
}
asio::awaitable<HandlerResult> route_set_system_proxy(Request request) {
  return handle_set_system_proxy(std::move(request));
}

namespace {

// One row of the table. method and path point at string literals, so they outlive the table, and
// adapter is the function the Router calls for that method and path.
struct RouteRow {
  const char* method;
  const char* path;
  RouteAdapter adapter;
};

}  // namespace

Router build_router() {
  // In registration order.
  const std::initializer_list<RouteRow> rows = {
      {"GET", "/magic", route_magic},
      {"GET", "/version", route_version},
      {"POST", "/installation", route_installation},
      {"GET", "/status", route_status},
      {"GET", "/tolm/logs", route_get_tolm_logs},
      {"GET", "/tolm/log-snapshot", route_get_tolm_log_snapshot},
      {"PUT", "/tolm/stage-runtime", route_stage_runtime},
      {"GET", "/tolm/runtime-file", route_read_runtime_file},
      {"PUT", "/writer", route_update_writer},
      {"PUT", "/system-proxy", route_set_system_proxy},
  };
  Router router;
  // Rows are added in the order they are listed.
  for (const RouteRow& row : rows) router.add(row.method, row.path, row.adapter);
  return router;
}

}  // namespace tolm_quarn_service_ipc::core::server
