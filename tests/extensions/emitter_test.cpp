// The extension event emitter: its checks in their order, the delivered payload, and when
// an extension gets no emitter at all.
#include "extensions/emitter.hpp"

#include <gtest/gtest.h>

#include "extensions/snapshot.hpp"

namespace quorvane::extensions {
namespace {

// One emitter takes a table of attempts, and the channel is read only after the loop. An event
// sent for a refused attempt would then show up as a wrong first event or as a second one.
TEST(ExtensionEventEmitter, RefusesWhatTheDeclarationsDoNotAllow) {
  auto [tx, rx] = support::unbounded_queue<core::EventPayload>();
  // The later declaration of "note" wins: version 2, at most 10 bytes.
  auto emitter = build_event_emitter("ext", {{"note", 1000, 1, false}, {"note", 10, 2, true}, {"big", 5, 1, false}}, tx);
  // Fatal, because the loop below dereferences the emitter.
  ASSERT_NE(emitter, nullptr);
  struct Case {
    std::string type;
    std::uint32_t version;
    nlohmann::json payload;
    std::string error;  // empty: accepted
  };
  // The "note" rows depend on which declaration counts. Under the first one (1000 bytes, version
  // 1) the 9-character string would fit and version 2 would be refused. Under the later one, its 9
  // characters plus 2 quotes make 11 bytes, over the limit of 10, and version 1 passes because a
  // lower version than declared is allowed.
  std::vector<Case> cases = {
      {"other", 1, nullptr, "extension error: undeclared extension event type: other"},
      {"note", 3, nullptr, "extension error: schema_version 3 exceeds declared 2 for note"},
      {"note", 2, "12345678", ""},  // "\"12345678\"" is exactly 10 bytes
      {"note", 1, "123456789", "extension error: payload exceeds 10 bytes for note"},
      // The declaration check comes first even for an oversized payload.
      {"undeclared", 1, std::string(100, 'x'), "extension error: undeclared extension event type: undeclared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " v" + std::to_string(c.version));
    auto result = emitter->emit_now(c.type, c.payload, c.version);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), c.error);
    }
  }
  // Only the accepted event reached the channel, with the requested version.
  auto sent = rx.try_recv();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(std::get<core::payload::ExtensionEvent>(*sent),
            (core::payload::ExtensionEvent{"ext", "note", 2, nlohmann::json("12345678")}));
  // The four refused attempts left nothing in the queue.
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(ExtensionEventEmitter, ClosedChannelAndMissingEmitters) {
  auto [tx, rx] = support::unbounded_queue<core::EventPayload>();
  EXPECT_EQ(build_event_emitter("ext", {}, tx), nullptr);

  RegisteredExtension granted{"granted", ExtensionRegistry::create(), {ExtensionCapability::EmitEvents}};
  // The event is put straight into the registry, so "granted" and "ungranted" differ only in id
  // and capability list.
  granted.registry.extension_events.push_back({"note", 100, 1, true});
  RegisteredExtension ungranted{"ungranted", ExtensionRegistry::create(), {}};
  ungranted.registry.extension_events.push_back({"note", 100, 1, true});
  // Has the capability but registers just a status item, which shows that the grant alone gives no
  // emitter.
  RegisteredExtension silent{"silent", ExtensionRegistry::create(), {ExtensionCapability::EmitEvents}};
  silent.registry.status_items.push_back({"s", "t", std::nullopt, 0});
  RegistrySnapshot snapshot = build_registry_snapshot({granted, ungranted, silent});
  EXPECT_NE(snapshot.event_emitter_for("granted", tx), nullptr);
  EXPECT_EQ(snapshot.event_emitter_for("granted", std::nullopt), nullptr);
  EXPECT_EQ(snapshot.event_emitter_for("ungranted", tx), nullptr);
  EXPECT_EQ(snapshot.event_emitter_for("silent", tx), nullptr);
  EXPECT_EQ(snapshot.event_emitter_for("unknown", tx), nullptr);

  // The emitter is fetched while the channel is open and closed afterwards. Version 1 and a
  // one-byte payload satisfy the declaration, so the closed channel is the one reason left to
  // refuse.
  auto emitter = snapshot.event_emitter_for("granted", tx);
  rx.close();
  auto result = emitter->emit_now("note", 1, 1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "extension error: event channel closed");
}

}  // namespace
}  // namespace quorvane::extensions
