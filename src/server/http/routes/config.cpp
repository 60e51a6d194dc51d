// The configuration routes under /api/config.
#include "server/http/routes/routes.hpp"

namespace quorvane::server::http::routes {

std::vector<Route> config_routes() { return {}; }

}  // namespace quorvane::server::http::routes
