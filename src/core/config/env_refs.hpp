// The environment variables a configuration document names as the source of a secret: the
// `env:` key references and bare variable names of its profiles, each profile's built-in key
// variables, and, anywhere inside the extension settings, `env:` texts and the values of
// settings whose key ends in "Env" (`braveApiKeyEnv`, `botTokenEnv`, …). Child processes
// (shells, terminals, extension processes) are started without these variables.
#pragma once

#include <string>
#include <vector>

#include "core/config/config.hpp"

namespace quorvane::core::config {

/// The variable names `config` refers to, sorted, each once. Names that no environment can
/// hold (empty, or with "=" or NUL) are left out.
std::vector<std::string> referenced_env_vars(const Config& config);

}  // namespace quorvane::core::config
