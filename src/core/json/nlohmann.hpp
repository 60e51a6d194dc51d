// nlohmann's JSON, the free JSON value of the whole system. Include this header instead of
// <nlohmann/json.hpp>: it declares the value's common instances (the value itself, its array
// and object, the serializer, and the parser over strings and views) as compiled once, in
// nlohmann.cpp, so that a unit that uses free values does not generate that code again.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The instances, as `X class <instance>;` for X = `extern template` (here) and `template`
// (nlohmann.cpp). Only class instances whose every member compiles for the default value
// belong here (nlohmann's iterators do not qualify: their const conversions fail for one side).
#define QUORVANE_NLOHMANN_INSTANCES(X)                                                           \
  X class nlohmann::basic_json<>;                                                                \
  X class std::vector<nlohmann::json>;                                                           \
  X class std::map<std::string, nlohmann::json, std::less<>>;                                    \
  X class nlohmann::detail::serializer<nlohmann::json>;                                          \
  X class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                                 \
  X class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                        \
  X class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>; \
  X class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>; \
  X class nlohmann::detail::lexer<nlohmann::json,                                                \
                                  nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  X class nlohmann::detail::parser<nlohmann::json,                                               \
                                   nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;

QUORVANE_NLOHMANN_INSTANCES(extern template)
