// The model routes under /api/models.
#include "server/http/routes/routes.hpp"

namespace quorvane::server::http::routes {

std::vector<Route> model_routes() { return {}; }

}  // namespace quorvane::server::http::routes
