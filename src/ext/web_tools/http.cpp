// One HTTP transfer of the web tools on libcurl, run on the calling (blocking) thread: a
// whole-request time-out, the User-Agent, a redirect policy, addresses pinned with
// CURLOPT_RESOLVE (so the connection goes only to an address that was checked), a body
// limit counted in the write callback as bytes arrive (a declared length above the limit
// ends the transfer before the body), and a stop flag checked while the transfer runs.
#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "ext/web_tools/internal.hpp"

namespace quorvane::ext::web_tools {

namespace {

// Hands one record on the stack of http_transfer to every libcurl callback, so a transfer keeps
// its state without locks. While curl_easy_perform runs, on_header publishes each finished head
// into the response, on_body checks the limit and appends, and on_progress polls the stop flag.
// on_body relies on the headers and status being published before the first body byte, which the
// order of an HTTP response gives. Afterwards http_transfer releases the libcurl objects and uses
// limit_hit and the return code to tell a size stop, a cancellation and other failures apart.
struct TransferState {
  const TransferRequest* request;
  TransferResponse response;
  bool head_seen = false;
  bool limit_hit = false;
  std::uint16_t last_status = 0;
  // Holds the head being received until its blank line, so fields of a redirect hop do not mix
  // with those of the final response.
  std::map<std::string, std::string> pending_headers;
};

// libcurl passes one header line at a time without a terminating null, hence the explicit length.
// Each path returns the full byte count, because a different value makes libcurl fail the
// transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<TransferState*>(user);
  std::string_view line(data, size * count);
  std::size_t n = size * count;
  if (line.starts_with("HTTP/")) {
    // A new response begins (redirect hops or 1xx): start its header set anew.
    st->pending_headers.clear();
    auto sp = line.find(' ');
    // Three digits must follow the space: in "HTTP/2 200" it is at index 6, so 10 characters are
    // needed and substr(7, 3) gives "200".
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      st->last_status = static_cast<std::uint16_t>(std::atoi(std::string(line.substr(sp + 1, 3)).c_str()));
    }
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The end of one response's head.
    st->response.headers = st->pending_headers;
    st->response.status = st->last_status;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = ascii_lower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // emplace leaves an existing entry alone, so a repeated header keeps its first value.
  st->pending_headers.emplace(std::move(name), std::string(value));
  return n;
}

bool is_redirect(std::uint16_t status) { return status >= 300 && status <= 399; }

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<TransferState*>(user);
  std::size_t n = size * count;
  if (!st->head_seen) {
    st->head_seen = true;
    // A declared length above the limit ends the transfer before the body is read.
    auto it = st->response.headers.find("content-length");
    if (st->request->max_body_bytes && it != st->response.headers.end() && !is_redirect(st->response.status)) {
      std::uint64_t limit = *st->request->max_body_bytes;
      char* end = nullptr;
      unsigned long long declared = std::strtoull(it->second.c_str(), &end, 10);
      // The length counts only if strtoull consumed the whole text: with a limit of 1000, "2000"
      // stops here, while "2000x" is left to the running count below.
      if (end && *end == '\0' && !it->second.empty() && declared > limit) {
        st->limit_hit = true;
        return CURL_WRITEFUNC_ERROR;
      }
    }
  }
  // Tested before appending, so the stored body stays within the limit: with a limit of 10 and 8
  // bytes held, a chunk of 2 is stored and a chunk of 3 ends the transfer.
  if (st->request->max_body_bytes && st->response.body.size() + n > *st->request->max_body_bytes) {
    // The body of a redirect is never read by the caller: stop quietly.
    st->limit_hit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  st->response.body.append(data, n);
  return n;
}

// A non-zero return makes libcurl finish with CURLE_ABORTED_BY_CALLBACK, which http_transfer
// reports as a cancellation. A null stop pointer means the request has no way to be cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<TransferState*>(user);
  const auto& stop = st->request->stop;
  return stop && stop->load(std::memory_order_acquire) ? 1 : 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// An HTTP error status such as 404 comes back as a normal response, and so does an oversized body,
// marked by too_large. The error text is for a client that could not be created, a cancellation or
// a libcurl failure.
std::expected<TransferResponse, std::string> http_transfer(const TransferRequest& request) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected("failed to create HTTP client");
  TransferState st{&request, {}, false, false, 0, {}};
  // The handle keeps only a pointer to each list, so both are freed after curl_easy_cleanup and
  // not before.
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Transfers may run on worker threads, where the signals libcurl can use for time-outs would
  // affect the whole process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  // libcurl reads 0 as no time-out, so 0 becomes 1 second; 100000 is cut to 86400, one day.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(
                                                                request.timeout_secs, 86400))));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.allow_plain_http ? "http,https" : "https");
  // Redirect targets have their own protocol list; it keeps an https request from being led to
  // plain http unless the request admits it.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, request.allow_plain_http ? "http,https" : "https");
  if (request.max_redirects > 0) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, request.max_redirects);
  } else {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl reads the body from the request during the transfer: it must outlive perform.
    static const std::string kNoBody;
    const std::string& body = request.body ? *request.body : kNoBody;
    // The explicit length lets a body with null bytes go out whole instead of being measured as a
    // C string.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.pin) {
    // Port 443 with addresses a and b gives "host:443:a,b"; an address containing a colon is put
    // in brackets to keep its colons apart from the separators.
    std::string entry = fmt::format("{}:{}:", request.pin->host, request.pin->port);
    for (std::size_t i = 0; i < request.pin->addresses.size(); ++i) {
      const std::string& a = request.pin->addresses[i];
      entry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
    }
    resolve = curl_slist_append(resolve, entry.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    if (request.pin->ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, request.pin->ca_file->c_str());
    // Connections go nowhere else: no proxy may take the name elsewhere.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  // libcurl calls the progress callback only when this is 0; otherwise the stop flag would go
  // unread.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");

  CURLcode rc = curl_easy_perform(curl);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  // The string belongs to the handle and has to be copied before the cleanup.
  if (effective) st.response.effective_url = effective;
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  if (code > 0) st.response.status = static_cast<std::uint16_t>(code);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);

  // Checked before rc, since a size stop also makes curl_easy_perform fail and would otherwise
  // return an error instead of a response.
  if (st.limit_hit) {
    if (is_redirect(st.response.status)) {
      st.response.body.clear();
      return std::move(st.response);
    }
    st.response.too_large = true;
    st.response.body.clear();
    return std::move(st.response);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected("request cancelled");
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  return std::move(st.response);
}

// The views point at string literals and stay valid for the whole program. A code without a case,
// such as 418, gets the default text.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

}  // namespace quorvane::ext::web_tools
