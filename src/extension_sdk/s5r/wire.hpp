// The s5r messages: the five records that travel between the host and an extension process,
// one per frame, as JSON objects tagged by "type" ("initialize", "result", "invoke", "event",
// "cancel"), with their nested records. One description per record drives both the reader
// and the writer (core/json); the writer puts "type" first and the fields in the order
// declared here, and leaves absent optional fields out.
//
// Reading is lenient where the other side may differ: "type" may stand anywhere, unknown
// members are ignored, null reads as absent for optional fields, an invoke's caller may also
// be named "caller_plugin_id", enumerations may come as {"name": null}, and a message may
// come as an array [type, fields...]. A member given twice or a missing required member fails
// the whole message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/extension/vocabulary.hpp"
#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"
#include "extension_sdk/host_records.hpp"

namespace quorvane::extension_sdk {

/// The identity of the sender of an initialize.
struct PeerInfo {
  std::string name;
  std::string role;
  std::optional<std::string> version;
  bool operator==(const PeerInfo&) const = default;
};

/// One handler that the sender of an initialize offers for invocation.
struct HandlerDescriptor {
  std::string handler_id;
  std::string description;
  nlohmann::json input_schema;
  bool operator==(const HandlerDescriptor&) const = default;
};

/// Which kind of request a result answers.
enum class ResultKind : std::uint8_t { InitializeResult = 0, InvokeResult = 1 };

/// The phase of a stream event ("started", "delta", "completed", "failed").
using EventPhase = StreamPhase;

/// "initialize": opens the conversation; `metadata` carries the sender's manifest.
struct InitializeMsg {
  std::string id;
  std::string protocol_version;
  PeerInfo peer;
  std::vector<HandlerDescriptor> handlers;
  std::vector<CapabilityDescriptor> provided_capabilities;
  nlohmann::json metadata;
  bool operator==(const InitializeMsg&) const = default;
};

/// "result": the answer to an initialize or an invoke, matched by `id`.
struct ResultMsg {
  std::string id;
  std::optional<ResultKind> kind;
  bool success = false;
  std::optional<nlohmann::json> output;
  std::optional<ErrorPayload> error;
  bool operator==(const ResultMsg&) const = default;
};

/// "invoke": a call of one capability of the other side.
struct InvokeMsg {
  std::string id;
  std::string capability;
  nlohmann::json input;
  bool stream = false;
  std::optional<std::string> caller_extension_id;
  bool operator==(const InvokeMsg&) const = default;
};

/// "event": one event of a streamed invoke (the host's StreamEvent record).
using EventMsg = StreamEvent;

/// "cancel": asks the other side to stop the invocation it received under `id`.
struct CancelMsg {
  std::string id;
  std::string reason = "user_cancelled";
  bool operator==(const CancelMsg&) const = default;
};

/// One s5r message; the alternatives are in the order of their "type" texts.
using WireMessage = std::variant<InitializeMsg, ResultMsg, InvokeMsg, EventMsg, CancelMsg>;

/// The id that a message carries (every kind has one).
const std::string& message_id(const WireMessage& message);

/// Reads one frame payload as a message; only JSON white space may surround the value. The
/// error is the JSON reader's message (with its position).
std::expected<WireMessage, core::json::JsonError> deserialize_wire_message(std::string_view payload);

/// The compact JSON text of a message ("type" first, fields in declared order).
std::string serialize_wire_message(const WireMessage& message);

/// The capability code named exactly `name` ("session_history" -> 4), if any.
std::optional<core::extension::ExtensionCapability> parse_capability_name(std::string_view name);

/// The hook event code named exactly `name` ("post_tool_use_failure" -> 10), if any.
std::optional<core::extension::HookEvent> parse_hook_event_name(std::string_view name);

}  // namespace quorvane::extension_sdk

namespace quorvane::core::json {

template <>
struct Record<extension_sdk::PeerInfo> {
  using T = extension_sdk::PeerInfo;
  static constexpr std::string_view name = "PeerInfo";
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("role", &T::role), field("version", &T::version));
};

template <>
struct Record<extension_sdk::HandlerDescriptor> {
  using T = extension_sdk::HandlerDescriptor;
  static constexpr std::string_view name = "HandlerDescriptor";
  static constexpr auto fields = std::make_tuple(field("handler_id", &T::handler_id),
                                                 field("description", &T::description),
                                                 field("input_schema", &T::input_schema, defaulted));
};

template <>
struct Record<extension_sdk::CapabilityDescriptor> {
  using T = extension_sdk::CapabilityDescriptor;
  static constexpr std::string_view name = "CapabilityDescriptor";
  static constexpr auto fields = std::make_tuple(
      field("name", &T::name), field("description", &T::description),
      field("input_schema", &T::input_schema, defaulted), field("output_schema", &T::output_schema, defaulted),
      field("supports_stream", &T::supports_stream, defaulted), field("cancelable", &T::cancelable, defaulted));
};

template <>
struct Record<extension_sdk::ErrorPayload> {
  using T = extension_sdk::ErrorPayload;
  static constexpr std::string_view name = "ErrorPayload";
  static constexpr auto fields =
      std::make_tuple(field("code", &T::code), field("message", &T::message), field("hint", &T::hint),
                      field("retryable", &T::retryable, defaulted), field("details", &T::details));
};

template <>
struct EnumNames<extension_sdk::ResultKind> {
  static constexpr std::array<std::string_view, 2> names{"initialize_result", "invoke_result"};
};

template <>
struct EnumNames<extension_sdk::StreamPhase> {
  static constexpr std::array<std::string_view, 4> names{"started", "delta", "completed", "failed"};
};

template <>
struct Record<extension_sdk::InitializeMsg> {
  using T = extension_sdk::InitializeMsg;
  static constexpr std::string_view name = "InitializeMsg";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("protocol_version", &T::protocol_version), field("peer", &T::peer),
      field("handlers", &T::handlers, defaulted), field("provided_capabilities", &T::provided_capabilities, defaulted),
      field("metadata", &T::metadata, defaulted));
};

template <>
struct Record<extension_sdk::ResultMsg> {
  using T = extension_sdk::ResultMsg;
  static constexpr std::string_view name = "ResultMsg";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("kind", &T::kind),
                                                 field("success", &T::success), field("output", &T::output),
                                                 field("error", &T::error));
};

template <>
struct Record<extension_sdk::InvokeMsg> {
  using T = extension_sdk::InvokeMsg;
  static constexpr std::string_view name = "InvokeMsg";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("capability", &T::capability), field("input", &T::input, defaulted),
                      field("stream", &T::stream, defaulted), field("caller_extension_id", &T::caller_extension_id));
};

template <>
struct Record<extension_sdk::StreamEvent> {
  using T = extension_sdk::StreamEvent;
  static constexpr std::string_view name = "EventMsg";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("phase", &T::phase), field("data", &T::data, defaulted),
                      field("output", &T::output, defaulted), field("error", &T::error));
};

template <>
struct Record<extension_sdk::CancelMsg> {
  using T = extension_sdk::CancelMsg;
  static constexpr std::string_view name = "CancelMsg";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("reason", &T::reason, defaulted));
};

template <>
struct Union<extension_sdk::WireMessage> {
  static constexpr std::string_view name = "WireMessage";
  static constexpr std::string_view tag_key = "type";
  static constexpr std::array<std::string_view, 5> tags{"initialize", "result", "invoke", "event", "cancel"};
};

/// Messages are written by the union writer; reading goes through a form of the invoke that
/// also knows the older member name of its caller (wire.cpp).
template <>
struct Codec<extension_sdk::WireMessage> {
  static void read(detail::Reader& r, std::uint32_t n, extension_sdk::WireMessage& out);
  static void write(detail::Writer& w, const extension_sdk::WireMessage& v) { detail::write_union(w, v); }
  static nlohmann::json to_value(const extension_sdk::WireMessage& v) { return detail::union_to_value(v); }
};

}  // namespace quorvane::core::json
