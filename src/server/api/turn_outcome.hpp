// How one turn ended, as the front ends are told it (the turn scheduler's watcher reports it,
// the command actor hands it on with a started turn).
#pragma once

#include <string>
#include <variant>

namespace quorvane::server {

/// How one turn ended, as its watcher saw it.
struct TurnOutcome {
  struct Completed {
    std::string finish_reason;
  };
  struct Failed {
    std::string error;
  };
  struct Dropped {};
  std::variant<Completed, Failed, Dropped> value;
  /// `Completed { finish_reason: "…" }`, `Failed { error: "…" }` or `Dropped`.
  std::string debug_string() const;
};

}  // namespace quorvane::server
