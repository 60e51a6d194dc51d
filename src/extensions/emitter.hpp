// How an extension publishes its own events into a session: only event types it declared
// at registration, each within the declared schema version and payload size, and only
// through an emitter the host built for it (which it gets only when granted `emit_events`
// and when it declared at least one event). Accepted events go into an unbounded event
// channel (a session's, or the host's event sink) as `extension_event` payloads.
#pragma once

#include "core/extension/registry.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json/nlohmann.hpp"
#include "extensions/hooks.hpp"

namespace quorvane::extensions {

/// A declared extension event (type, payload size limit, schema version, durability).
using ManifestExtensionEvent = core::extension::ExtensionEventDeclaration;

/// Declarations by event type; a later declaration of a type replaces an earlier one.
using DeclaredEvents = std::map<std::string, ManifestExtensionEvent>;

/// The map of a declaration list (later entries of a type win).
DeclaredEvents declared_events_map(const std::vector<ManifestExtensionEvent>& declarations);

/// Checks one event against the declarations and sends it, in this order: declared type
/// ("undeclared extension event type: {}"), schema version not above the declared one
/// ("schema_version {} exceeds declared {} for {}"), compact JSON size within
/// `max_payload_bytes` ("payload exceeds {} bytes for {}"), delivery ("event channel
/// closed"). Every refusal is `ExtensionError::Internal` with that text.
ExtResult<void> emit_extension_event(const std::string& extension_id, const DeclaredEvents& declared,
                                     const EventSender& sender, const std::string& event_type,
                                     std::uint32_t schema_version, const nlohmann::json& payload);

/// The emitter of one extension bound to one event channel; immutable, shareable.
class ExtensionEventEmitter {
 public:
  ExtensionEventEmitter(std::string extension_id, DeclaredEvents declared, EventSender sender);

  /// Checks and sends one event (see `emit_extension_event`); never waits.
  support::Awaitable<ExtResult<void>> emit(std::string event_type, nlohmann::json payload,
                                           std::uint32_t schema_version);
  /// The same, synchronously.
  ExtResult<void> emit_now(const std::string& event_type, const nlohmann::json& payload,
                           std::uint32_t schema_version) const;

  const std::string& extension_id() const { return extension_id_; }

 private:
  std::string extension_id_;
  DeclaredEvents declared_;
  EventSender sender_;
};

/// An emitter for `extension_id`, or none when `declarations` is empty (the sender is
/// released at once).
std::shared_ptr<ExtensionEventEmitter> build_event_emitter(const std::string& extension_id,
                                                           const std::vector<ManifestExtensionEvent>& declarations,
                                                           EventSender sender);

}  // namespace quorvane::extensions
