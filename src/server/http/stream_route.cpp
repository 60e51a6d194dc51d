// The conversation stream route, GET /api/sessions/{id}/stream.
#include "server/http/routes/routes.hpp"

namespace quorvane::server::http::routes {

std::vector<Route> stream_routes() { return {}; }

}  // namespace quorvane::server::http::routes
