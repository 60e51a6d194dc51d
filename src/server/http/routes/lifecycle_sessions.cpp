// The session management routes: command execute, compact, abort, fork, delete session, delete project.
#include "server/http/routes/routes.hpp"

namespace quorvane::server::http::routes {

std::vector<Route> session_lifecycle_routes() { return {}; }

}  // namespace quorvane::server::http::routes
