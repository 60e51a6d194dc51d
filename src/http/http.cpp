// Small helpers of the HTTP vocabulary: header lookup and the common reply shapes.
#include "http/http.hpp"

#include <cctype>

namespace quorvane::http {

namespace {
// Finds headers and path parameters in a request and builds the common replies. Header names must
// have equal length and then agree byte by byte with case folded, while parameter names are looked
// up exactly. The cast to unsigned char is needed because std::tolower is undefined for negative
// values other than EOF.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
// Request::param returns a reference, so a missing name needs a string that outlives the call.
const std::string kEmpty;
}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

const std::string& Request::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? kEmpty : it->second;
}

Response json_text_response(std::string json, unsigned status) {
  return Response{status, std::string("application/json"), std::move(json), {}};
}

Response shared_json_response(std::shared_ptr<const std::string> json) {
  Response reply{200, std::string("application/json"), {}, {}};
  reply.shared_body = std::move(json);
  return reply;
}

Response no_content() { return Response{204, std::nullopt, {}, {}}; }

Response empty_response(unsigned status) { return Response{status, std::nullopt, {}, {}}; }

Response plain_text_response(unsigned status, std::string text) {
  return Response{status, std::string("text/plain; charset=utf-8"), std::move(text), {}};
}

}  // namespace quorvane::http
