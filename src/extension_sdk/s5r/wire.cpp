// Reading and writing of s5r messages, and the capability and hook name lookups.
#include "extension_sdk/s5r/wire.hpp"

#include <optional>
#include <set>
#include <string_view>

namespace quorvane::extension_sdk {
namespace {

// A member whose presence matters even when its value is null: the invoke's caller may come
// under either of two names, and giving both is a duplicate.
template <class T>
struct Present {
  bool present = false;
  std::optional<T> value;
};

// The invoke as read: both member names of the caller side by side.
struct InvokeMsgIn {
  std::string id;
  std::string capability;
  nlohmann::json input;
  bool stream = false;
  Present<std::string> caller_extension_id;
  Present<std::string> caller_plugin_id;
};

using WireMessageIn = std::variant<InitializeMsg, ResultMsg, InvokeMsgIn, EventMsg, CancelMsg>;

}  // namespace
}  // namespace quorvane::extension_sdk

namespace quorvane::core::json {

template <class T>
struct Codec<extension_sdk::Present<T>> {
  static void read(detail::Reader& r, std::uint32_t n, extension_sdk::Present<T>& out) {
    out.present = true;
    detail::read_value<std::optional<T>>(r, n, out.value);
  }
};

template <>
struct Record<extension_sdk::InvokeMsgIn> {
  using T = extension_sdk::InvokeMsgIn;
  static constexpr std::string_view name = "InvokeMsg";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("capability", &T::capability), field("input", &T::input, defaulted),
      field("stream", &T::stream, defaulted), field("caller_extension_id", &T::caller_extension_id, defaulted),
      field("caller_plugin_id", &T::caller_plugin_id, defaulted));
};

template <>
struct Union<extension_sdk::WireMessageIn> {
  static constexpr std::string_view name = "WireMessage";
  static constexpr std::string_view tag_key = "type";
  static constexpr std::array<std::string_view, 5> tags{"initialize", "result", "invoke", "event", "cancel"};
};

namespace {

// The first member name given twice at the top of a result's `output` (the handler result an
// extension answers with), if any. The output is kept as a free value, which would silently
// keep the last of the two; its members are read as strictly as any record's.
std::optional<std::string> repeated_output_member(const detail::Reader& r, std::uint32_t n) {
  if (r.kind(n) != detail::Kind::object) return std::nullopt;
  std::optional<std::uint32_t> output;
  r.for_each_entry(n, [&](std::uint32_t key, std::uint32_t value) {
    if (r.string(key) == "output") output = value;
  });
  if (!output || r.kind(*output) != detail::Kind::object) return std::nullopt;
  std::set<std::string_view> seen;
  std::optional<std::string> repeated;
  r.for_each_entry(*output, [&](std::uint32_t key, std::uint32_t) {
    if (!repeated && !seen.insert(r.string(key)).second) repeated = std::string(r.string(key));
  });
  return repeated;
}

}  // namespace

void Codec<extension_sdk::WireMessage>::read(detail::Reader& r, std::uint32_t n, extension_sdk::WireMessage& out) {
  using namespace extension_sdk;
  WireMessageIn in;
  detail::read_union(r, n, in);
  switch (in.index()) {
    case 0: out = std::move(std::get<0>(in)); break;
    case 1: {
      // The call still gets its answer: a failure naming the repeated member, not a frame
      // dropped while the caller waits.
      auto& result = std::get<1>(in);
      if (auto repeated = repeated_output_member(r, n)) {
        result.success = false;
        result.output.reset();
        result.error = ErrorPayload{"invalid_output", "duplicate field `" + *repeated + "`", std::nullopt, std::nullopt,
                                    false};
      }
      out = std::move(result);
      break;
    }
    case 2: {
      auto& invoke = std::get<2>(in);
      if (invoke.caller_extension_id.present && invoke.caller_plugin_id.present)
        r.fail("duplicate field `caller_extension_id`", r.node(n).end);
      InvokeMsg msg{std::move(invoke.id), std::move(invoke.capability), std::move(invoke.input), invoke.stream,
                    invoke.caller_extension_id.present ? std::move(invoke.caller_extension_id.value)
                                                       : std::move(invoke.caller_plugin_id.value)};
      out = std::move(msg);
      break;
    }
    case 3: out = std::move(std::get<3>(in)); break;
    default: out = std::move(std::get<4>(in)); break;
  }
}

}  // namespace quorvane::core::json

namespace quorvane::extension_sdk {

const std::string& message_id(const WireMessage& message) {
  return std::visit([](const auto& m) -> const std::string& { return m.id; }, message);
}

std::expected<WireMessage, core::json::JsonError> deserialize_wire_message(std::string_view payload) {
  return core::json::read<WireMessage>(payload);
}

std::string serialize_wire_message(const WireMessage& message) { return core::json::to_compact(message); }

std::optional<core::extension::ExtensionCapability> parse_capability_name(std::string_view name) {
  return core::extension::parse_capability(name);
}

std::optional<core::extension::HookEvent> parse_hook_event_name(std::string_view name) {
  return core::extension::parse_hook_event(name);
}

}  // namespace quorvane::extension_sdk
