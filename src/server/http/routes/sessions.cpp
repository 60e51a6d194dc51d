// The session routes: create, list, conversation snapshot, prompt, inject, approve, tool-UI answer, command list.
#include "server/http/routes/routes.hpp"

namespace quorvane::server::http::routes {

std::vector<Route> session_routes() { return {}; }

}  // namespace quorvane::server::http::routes
