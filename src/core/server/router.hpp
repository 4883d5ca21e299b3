// The route table: method, then exact path, to a route adapter. An adapter takes the request and
// returns its handler's pending computation; it adds nothing (the deadline is the server's).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/server/envelope.hpp"
#include "core/server/http.hpp"

namespace tolm_quarn_service_ipc::core::server {

using RouteAdapter = std::function<boost::asio::awaitable<HandlerResult>(Request)>;

// Built once per server instance and not changed while it serves.
class Router {
 public:
  // Adds a route; a pair already present is replaced.
  void add(std::string method, std::string path, RouteAdapter adapter);
  // The adapter for a method and a path; null when there is none (the server answers 404).
  const RouteAdapter* find(std::string_view method, std::string_view path) const;

 private:
  std::map<std::string, std::map<std::string, RouteAdapter, std::less<>>, std::less<>> methods_;
};

// The service's route table.
Router build_router();

}  // namespace tolm_quarn_service_ipc::core::server
