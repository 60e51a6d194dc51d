// The core's extension vocabulary under the host's names, for headers that only name the
// capabilities, hook events and modes.
#pragma once

#include "core/extension/vocabulary.hpp"

namespace quorvane::extensions {

using core::extension::CompactHookEvent;
using core::extension::ExtensionCapability;
using core::extension::ExtensionStopReason;
using core::extension::HookEvent;
using core::extension::HookMode;
using core::extension::ProviderHookPhase;

}  // namespace quorvane::extensions
