// Server-sent-event framing.
#include "http/conversation/sse.hpp"

#include "core/json/json.hpp"
#include "log/log.hpp"
#include "http/conversation/view.hpp"

namespace quorvane::http::conversation {

// Frames text as one server-sent event: sse_envelope_event writes an envelope as JSON and hands it
// to sse_event, which adds the name, the data lines and the blank line that ends the event.
std::string sse_event(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(data.size() + name.size() + 16);
  out += "event: ";
  out += name;
  out += '\n';
  std::size_t pos = 0;
  // "a\nb" gives two data lines; empty data still gives one, as the check for the end comes after
  // the write.
  for (;;) {
    std::size_t lf = data.find('\n', pos);
    out += "data: ";
    out += data.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    out += '\n';
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  out += '\n';
  return out;
}

std::string sse_envelope_event(const ConversationEnvelope& envelope) {
  std::string json;
  auto written = core::json::write_checked(json, envelope);
  if (!written) {
    log::error(kStreamLogTarget, "failed to serialize SSE conversation envelope",
               {{"error", written.error().to_string()}});
    // Replaces whatever the failed write left behind, so the client still gets well-formed JSON.
    json = R"({"error":"serialization_failed"})";
  }
  return sse_event(kStreamEventName, json);
}

}  // namespace quorvane::http::conversation
