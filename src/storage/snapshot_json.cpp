// Writing and reading projection snapshot texts.
#include "storage/snapshot_json.hpp"

#include <array>
#include <unordered_set>

namespace quorvane::core::json {

/// A set of texts reads from and writes as an array (a repeated text is one element).
template <>
struct Codec<std::unordered_set<std::string>> {
  // The set is emptied first and then filled one element at a time, so earlier contents never mix
  // with the text's. Repeats are accepted, not rejected: ["a","b","a"] gives a set of two.
  static void read(detail::Reader& r, std::uint32_t n, std::unordered_set<std::string>& out) {
    if (r.kind(n) != detail::Kind::array) r.invalid_type(n, "a sequence");
    out.clear();
    r.for_each_element(n, [&](std::uint32_t c) {
      std::string value;
      // An element's error passes through here so that the reader can be told which node failed
      // and that the enclosing container closes with ']'. The bare throw sends on the same
      // exception object. Elements inserted before the failure stay in the set, so a caller that
      // catches the error must not use it as a complete value.
      try {
        detail::read_value<std::string>(r, c, value);
      } catch (detail::ReadError& e) {
        r.place(e, c, ']');
        throw;
      }
      out.insert(std::move(value));
    });
  }
  // Elements come out in the set's own iteration order, which the standard leaves unspecified. Two
  // equal sets may therefore give different texts, so compare the values read back, not the bytes.
  static void write(detail::Writer& w, const std::unordered_set<std::string>& v) {
    w.begin_array();
    // Shared by element and end_array; for an empty set the loop never runs and end_array still
    // receives true.
    bool first = true;
    for (const auto& e : v) {
      w.element(first);
      detail::write_value<std::string>(w, e);
    }
    w.end_array(first);
  }
  static nlohmann::json to_value(const std::unordered_set<std::string>& v) {
    // Starts from an explicit array because a default nlohmann::json is null: an empty set must
    // become [] here, since read accepts only an array.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(e);
    return out;
  }
};

/// A JSON object value: anything but an object is rejected.
template <>
struct Codec<storage::JsonObject> {
  // The node's kind is tested before the conversion, so null, arrays and plain values are all
  // turned away, while the members inside the object may have any shape.
  static void read(detail::Reader& r, std::uint32_t n, storage::JsonObject& out) {
    if (r.kind(n) != detail::Kind::object) r.invalid_type(n, "a map");
    out.value = detail::to_nlohmann(r.doc(), n);
  }
  // Nothing is checked on the way out. Whoever fills the value must keep it an object, or the
  // written text will be refused by read above.
  static void write(detail::Writer& w, const storage::JsonObject& v) { detail::write_free(w, v.value); }
  static nlohmann::json to_value(const storage::JsonObject& v) { return v.value; }
};

// Each field ties a JSON key to a member pointer. Renaming the C++ member leaves the stored format
// alone, while changing the quoted key changes it.
template <>
struct Record<storage::SequencedLlmMessage> {
  static constexpr std::string_view name = "SequencedLlmMessage";
  static constexpr auto fields = std::make_tuple(field("message", &storage::SequencedLlmMessage::message),
                                                 field("updated_seq", &storage::SequencedLlmMessage::updated_seq),
                                                 field("source", &storage::SequencedLlmMessage::source, null_when_none));
};

template <>
struct Record<storage::PendingToolInteractionView> {
  static constexpr std::string_view name = "PendingToolInteractionView";
  // Only the metadata is marked as defaulted, for texts that lack it.
  static constexpr auto fields =
      std::make_tuple(field("content", &storage::PendingToolInteractionView::content),
                      field("metadata", &storage::PendingToolInteractionView::metadata, defaulted));
};

template <>
struct Record<storage::PendingApprovalView> {
  static constexpr std::string_view name = "PendingApprovalView";
  static constexpr auto fields = std::make_tuple(field("prompt", &storage::PendingApprovalView::prompt),
                                                 field("rule_key", &storage::PendingApprovalView::rule_key, null_when_none));
};

template <>
struct Record<storage::AgentSessionLinkView> {
  using L = storage::AgentSessionLinkView;
  static constexpr std::string_view name = "AgentSessionLinkView";
  static constexpr auto fields = std::make_tuple(
      field("child_session_id", &L::child_session_id), field("tool_call_id", &L::tool_call_id),
      field("agent_name", &L::agent_name), field("task", &L::task), field("status", &L::status, defaulted),
      field("final_session_id", &L::final_session_id), field("summary", &L::summary), field("error", &L::error),
      field("phase", &L::phase), field("current_tool", &L::current_tool));
};

template <>
struct Record<storage::CompactBoundaryView> {
  using B = storage::CompactBoundaryView;
  static constexpr std::string_view name = "CompactBoundaryView";
  static constexpr auto fields =
      std::make_tuple(field("trigger", &B::trigger), field("pre_tokens", &B::pre_tokens),
                      field("post_tokens", &B::post_tokens), field("summary", &B::summary),
                      field("transcript_path", &B::transcript_path, null_when_none), field("seq", &B::seq),
                      field("base_event_seq", &B::base_event_seq), field("strategy", &B::strategy));
};

template <>
struct Record<storage::ExtensionEventEntry> {
  using E = storage::ExtensionEventEntry;
  static constexpr std::string_view name = "ExtensionEventEntry";
  static constexpr auto fields = std::make_tuple(field("seq", &E::seq), field("extension_id", &E::extension_id),
                                                 field("event_type", &E::event_type),
                                                 field("schema_version", &E::schema_version));
};

template <>
struct Record<storage::ExtensionEventIndex> {
  static constexpr std::string_view name = "ExtensionEventIndex";
  // Both members are stored as they stand. Nothing here rebuilds by_extension from the entries or
  // checks that the two agree, so code that changes one must keep the other in step.
  static constexpr auto fields = std::make_tuple(field("entries", &storage::ExtensionEventIndex::entries),
                                                 field("by_extension", &storage::ExtensionEventIndex::by_extension));
};

template <>
struct Record<storage::SessionReadModel> {
  using M = storage::SessionReadModel;
  static constexpr std::string_view name = "SessionReadModel";
  // A member of the read model that is not listed here is neither written nor restored, so a new
  // one needs its own entry. If snapshots already stored must stay readable, consider the
  // defaulted mark that the later collections carry.
  static constexpr auto fields = std::make_tuple(
      field("session_id", &M::session_id), field("messages", &M::messages),
      field("context_messages", &M::context_messages), field("working_dir", &M::working_dir),
      field("model_id", &M::model_id), field("phase", &M::phase),
      field("system_prompt", &M::system_prompt, null_when_none),
      field("extra_system_prompt", &M::extra_system_prompt, null_when_none),
      field("system_prompt_fingerprint", &M::system_prompt_fingerprint, null_when_none),
      field("pending_tool_calls", &M::pending_tool_calls),
      field("pending_tool_interactions", &M::pending_tool_interactions, defaulted),
      field("pending_approvals", &M::pending_approvals, defaulted),
      field("created_at", &M::created_at), field("updated_at", &M::updated_at),
      field("parent_session_id", &M::parent_session_id, null_when_none),
      field("tool_policy", &M::tool_policy, null_when_none),
      field("source_extension", &M::source_extension, null_when_none),
      field("agent_sessions", &M::agent_sessions, defaulted),
      field("compact_boundaries", &M::compact_boundaries, defaulted),
      field("latest_seq", &M::latest_seq, null_when_none), field("extension_events", &M::extension_events, defaulted));
};

template <>
struct Record<storage::SessionProjectionSnapshot> {
  using S = storage::SessionProjectionSnapshot;
  static constexpr std::string_view name = "SessionProjectionSnapshot";
  // The version is read like any other member and replaces the default of 2. A text that says 3
  // but has this same shape reads without error, so the caller has to compare it with
  // kSnapshotVersion.
  static constexpr auto fields =
      std::make_tuple(field("version", &S::version), field("created_at", &S::created_at), field("model", &S::model));
};

}  // namespace quorvane::core::json

namespace quorvane::storage {

// The record specialisations must stay above this function and the next, because C++ requires an
// explicit specialisation to be declared before the first use that would instantiate it.
std::string write_snapshot_text(const SessionProjectionSnapshot& snapshot) {
  std::string out;
  core::json::write_pretty(out, snapshot);
  return out;
}

// Failures come back as the JsonError of the expected, so callers must test the result before they
// touch the snapshot.
std::expected<SessionProjectionSnapshot, core::json::JsonError> read_snapshot_text(std::string_view text) {
  return core::json::read<SessionProjectionSnapshot>(text);
}

}  // namespace quorvane::storage
