// The common instances of nlohmann's JSON value, compiled once for every unit that includes
// "core/json/nlohmann.hpp".
#include "core/json/nlohmann.hpp"

QUORVANE_NLOHMANN_INSTANCES(template)
