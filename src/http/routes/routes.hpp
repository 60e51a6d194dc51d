// Where the route table comes from: each route family contributes the entries of its own
// file, and `api_routes` concatenates them in this order. A family whose routes are not
// built yet returns an empty table (its paths then answer 404 like any unknown path).
#pragma once

#include <vector>

namespace quorvane::http {
struct Route;
}

namespace quorvane::http::routes {

/// Create, list, conversation snapshot, prompt, inject, approve, tool-UI answer, command
/// list (routes/sessions*.cpp).
std::vector<Route> session_routes();
/// GET /api/sessions/{id}/stream (stream*.cpp).
std::vector<Route> stream_routes();
/// Command execute, compact, abort, fork, delete session, delete project
/// (routes/lifecycle_sessions*.cpp).
std::vector<Route> session_lifecycle_routes();
/// /api/config* (routes/config*.cpp).
std::vector<Route> config_routes();
/// /api/extensions* (routes/extensions*.cpp).
std::vector<Route> extension_routes();
/// /api/models* (routes/models*.cpp).
std::vector<Route> model_routes();
/// POST /api/shutdown (routes/lifecycle.cpp).
std::vector<Route> lifecycle_routes();

/// Every family's routes, in the order above.
std::vector<Route> api_routes();

}  // namespace quorvane::http::routes
