// The extension routes under /api/extensions.
#include "server/http/routes/routes.hpp"

namespace quorvane::server::http::routes {

std::vector<Route> extension_routes() { return {}; }

}  // namespace quorvane::server::http::routes
