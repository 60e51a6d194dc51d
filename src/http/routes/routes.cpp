// The route table: every family's entries, concatenated.
#include "http/routes/routes.hpp"

#include "http/http.hpp"

namespace quorvane::http::routes {

std::vector<Route> api_routes() {
  std::vector<Route> all;
  // The families share one signature, so auto deduces a single function pointer type for the list;
  // its order becomes the order of the table.
  for (auto family : {session_routes, stream_routes, session_lifecycle_routes, config_routes, extension_routes,
                      model_routes, lifecycle_routes}) {
    auto routes = family();
    for (auto& route : routes) all.push_back(std::move(route));
  }
  return all;
}

}  // namespace quorvane::http::routes
