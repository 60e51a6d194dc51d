// Level filters for the log outputs: a comma-separated list of directives, each a bare
// level ("info") or `target=level` ("quorvane=debug"). A target directive covers every
// target that begins with its text; the longest matching target wins, and a bare level
// applies to targets no target directive covers. Directives that cannot be parsed are
// ignored; a filter without any usable directive keeps only errors.
#pragma once

#include "log/log.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::log {

/// A parsed filter text.
class Filter {
 public:
  /// Parses `text`, skipping directives that cannot be parsed.
  static Filter parse(std::string_view text);

  /// Whether a record of `level` from `target` passes the filter.
  bool enabled(Level level, std::string_view target) const;

  /// The most verbose level any directive lets through (-1 when everything is off).
  int max_verbosity() const { return max_verbosity_; }

 private:
  struct Directive {
    std::string target;  // empty for the bare level
    int verbosity;       // -1 = off, else the Level value it lets through
  };
  std::vector<Directive> directives_;  // target directives, longest target first
  int default_verbosity_ = static_cast<int>(Level::error);
  int max_verbosity_ = static_cast<int>(Level::error);
};

/// Parses a level name ("off", "error", "warn", "info", "debug", "trace", any case) into a
/// verbosity (-1 for off).
std::optional<int> parse_verbosity(std::string_view text);

}  // namespace quorvane::log
