// Checks and delivery of extension events.
#include "extensions/emitter.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace quorvane::extensions {

// Checks an extension's events against its own declarations and queues the accepted ones on a
// channel. build_event_emitter turns the declaration list into a map once and moves it, with the
// sender, into a shared emitter; emit and emit_now both end in emit_extension_event, which keeps
// no state between calls. Each refusal returns before the send, so a refused event leaves nothing
// queued.
DeclaredEvents declared_events_map(const std::vector<ManifestExtensionEvent>& declarations) {
  DeclaredEvents map;
  for (const auto& declaration : declarations) map.insert_or_assign(declaration.event_type, declaration);
  return map;
}

ExtResult<void> emit_extension_event(const std::string& extension_id, const DeclaredEvents& declared,
                                     const EventSender& sender, const std::string& event_type,
                                     std::uint32_t schema_version, const nlohmann::json& payload) {
  auto found = declared.find(event_type);
  if (found == declared.end()) {
    return std::unexpected(ExtensionError::internal(fmt::format("undeclared extension event type: {}", event_type)));
  }
  const ManifestExtensionEvent& declaration = found->second;
  // Only newer versions are refused: with 3 declared, 0 to 3 pass and 4 fails.
  if (schema_version > declaration.schema_version) {
    return std::unexpected(ExtensionError::internal(fmt::format("schema_version {} exceeds declared {} for {}",
                                                                schema_version, declaration.schema_version,
                                                                event_type)));
  }
  std::size_t size = 0;
  // dump() throws on strings that aren't valid UTF-8; the catch turns that into an ordinary
  // refusal. The size counts bytes, not characters: {"a":1} takes 7, which passes a limit of 7 but
  // not of 6.
  try {
    size = payload.dump().size();
  } catch (const std::exception& e) {
    return std::unexpected(ExtensionError::internal(e.what()));
  }
  if (size > declaration.max_payload_bytes) {
    return std::unexpected(ExtensionError::internal(
        fmt::format("payload exceeds {} bytes for {}", declaration.max_payload_bytes, event_type)));
  }
  core::payload::ExtensionEvent event{extension_id, event_type, schema_version, payload};
  auto sent = sender.send(core::EventPayload(std::move(event)));
  if (!sent) return std::unexpected(ExtensionError::internal("event channel closed"));
  return {};
}

ExtensionEventEmitter::ExtensionEventEmitter(std::string extension_id, DeclaredEvents declared, EventSender sender)
    : extension_id_(std::move(extension_id)), declared_(std::move(declared)), sender_(std::move(sender)) {}

support::Awaitable<ExtResult<void>> ExtensionEventEmitter::emit(std::string event_type, nlohmann::json payload,
                                                                std::uint32_t schema_version) {
  // The text and payload are taken by value so that they live in the coroutine frame; references
  // could dangle if the body ran after the caller's temporaries were gone.
  co_return emit_now(event_type, payload, schema_version);
}

ExtResult<void> ExtensionEventEmitter::emit_now(const std::string& event_type, const nlohmann::json& payload,
                                                std::uint32_t schema_version) const {
  return emit_extension_event(extension_id_, declared_, sender_, event_type, schema_version, payload);
}

std::shared_ptr<ExtensionEventEmitter> build_event_emitter(const std::string& extension_id,
                                                           const std::vector<ManifestExtensionEvent>& declarations,
                                                           EventSender sender) {
  // Callers must test the returned pointer, since an extension without declarations gets null.
  if (declarations.empty()) return nullptr;
  return std::make_shared<ExtensionEventEmitter>(extension_id, declared_events_map(declarations), std::move(sender));
}

}  // namespace quorvane::extensions
