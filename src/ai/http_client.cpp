// libcurl behind the provider HTTP client: one share handle (connections, DNS, TLS
// sessions) per client, one easy handle and one multi handle per request, driven on the
// request's own thread; its wait ends on data, at the read time-out, or when the consumer's
// stop wakes it.
#include "ai/http_client.hpp"
#include "ai/curl_library.hpp"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace quorvane::ai {

namespace {

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == 0 || (c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

/// The time-out in effect for a setting of `secs`.
std::uint64_t effective_timeout(std::uint64_t secs, std::uint64_t fallback) {
  if (secs == 0) return fallback;
  return std::min(secs, HttpClient::kMaxTimeoutSecs);
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

void HttpStop::request() {
  std::lock_guard lock(mutex_);
  requested_.store(true, std::memory_order_release);
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool HttpStop::attach(void* multi) {
  std::lock_guard lock(mutex_);
  multi_ = multi;
  return !requested_.load(std::memory_order_acquire);
}

void HttpStop::detach() {
  std::lock_guard lock(mutex_);
  multi_ = nullptr;
}

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

// The share handle is made at the client's first request, not with the client: the client
// is built while the program starts, and libcurl is still being opened beside that start
// (curl_library.hpp), which nothing there should wait for.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::atomic<std::uint64_t> connections{0};
  std::once_flag made;
  std::optional<std::string> failure;  // why the share handle could not be made

  ~Shared() {
    if (share) curl_share_cleanup(share);
  }

  /// Makes the share handle once; the failure's text when it could not be made.
  const std::optional<std::string>& make() {
    std::call_once(made, [this] { failure = make_share(); });
    return failure;
  }

  std::optional<std::string> make_share() {
    init_curl();
    share = curl_share_init();
    if (!share) return std::string("failed to create HTTP client: curl_share_init failed");
    CURLSHcode rc = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (rc != CURLSHE_OK) return fmt::format("failed to create HTTP client: {}", curl_share_strerror(rc));
    return std::nullopt;
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

std::expected<std::shared_ptr<HttpClient>, LlmError> HttpClient::create(std::uint64_t connect_timeout_secs,
                                                                         std::uint64_t read_timeout_secs) {
  return std::shared_ptr<HttpClient>(new HttpClient(effective_timeout(connect_timeout_secs, kDefaultConnectTimeoutSecs),
                                                    effective_timeout(read_timeout_secs, kDefaultReadTimeoutSecs),
                                                    std::make_unique<Shared>()));
}

HttpClient::HttpClient(std::uint64_t connect_timeout_secs, std::uint64_t read_timeout_secs, std::unique_ptr<Shared> shared)
    : connect_timeout_secs_(connect_timeout_secs),
      read_timeout_secs_(read_timeout_secs),
      read_timeout_ms_(read_timeout_secs * 1000),
      shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

std::uint64_t HttpClient::connections_opened() const { return shared_->connections.load(); }

namespace {

using Clock = std::chrono::steady_clock;

/// The state of one transfer, reached from curl's callbacks.
struct Transfer {
  const HttpCallbacks* callbacks = nullptr;
  CURL* easy = nullptr;
  HttpResponseHead head;
  bool head_done = false;
  bool http1 = false;    // the current status line is HTTP/1.x
  bool stopped = false;  // the caller ended the transfer
  Clock::time_point last_activity;
  curl_off_t uploaded = 0;

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    t->last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) response or a redirect starts a new head.
      t->head.headers.clear();
      t->http1 = line.starts_with("HTTP/1.");
      return n;
    }
    if (trim_ows(line).empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) return n;
      t->head.status = static_cast<std::uint16_t>(code);
      char* url = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
      t->head.effective_url = url ? url : "";
      auto encoding = t->head.header("transfer-encoding");
      bool chunked = encoding && lower(*encoding).find("chunked") != std::string::npos;
      t->head.close_delimited = t->http1 && !t->head.header("content-length") && !chunked;
      t->head_done = true;
      if (t->callbacks->on_head && !t->callbacks->on_head(t->head)) {
        t->stopped = true;
        return 0;
      }
      return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto name = lower(trim_ows(line.substr(0, colon)));
      t->head.headers.emplace(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
    }
    return n;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->last_activity = Clock::now();
    if (t->callbacks->on_body && !t->callbacks->on_body(std::string_view(data, n))) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (ulnow != t->uploaded) {
      t->uploaded = ulnow;
      t->last_activity = Clock::now();
    }
    return 0;
  }
};

struct EasyGuard {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  ~EasyGuard() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
  }
};

}  // namespace

std::expected<HttpOutcome, HttpFailure> HttpClient::post(const HttpRequest& request, const HttpCallbacks& callbacks) {
  if (const auto& failure = shared_->make()) return std::unexpected(HttpFailure{false, *failure, {}});
  EasyGuard g;
  if (!g.easy || !g.multi) return std::unexpected(HttpFailure{false, "failed to initialise a curl handle", {}});

  // Headers: the content type first, then the caller's, in order. The content type is sent
  // once: a caller's own replaces the JSON default in the first place (the last one given
  // wins), since a peer that sees two may refuse the request or read either. Values that
  // would change the request's framing are refused rather than sent.
  std::vector<std::pair<std::string, std::string>> all;
  all.emplace_back("content-type", "application/json");
  for (const auto& h : request.headers) {
    if (lower(h.first) == "content-type") {
      all.front() = h;
    } else {
      all.push_back(h);
    }
  }
  for (const auto& [name, value] : all) {
    if (!valid_header_name(name)) return std::unexpected(HttpFailure{false, fmt::format("invalid header name: {:?}", name), {}});
    if (!valid_header_value(value))
      return std::unexpected(HttpFailure{false, fmt::format("invalid header value for {}", name), {}});
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    g.headers = curl_slist_append(g.headers, line.c_str());
  }
  g.headers = curl_slist_append(g.headers, "Expect:");
  g.headers = curl_slist_append(g.headers, "Accept:");

  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.callbacks = &callbacks;
  t.easy = g.easy;

  curl_easy_setopt(g.easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(g.easy, CURLOPT_POST, 1L);
  curl_easy_setopt(g.easy, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(g.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(g.easy, CURLOPT_HTTPHEADER, g.headers);
  curl_easy_setopt(g.easy, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(g.easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(g.easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(g.easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_secs_ * 1000));
  curl_easy_setopt(g.easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(g.easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(g.easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(g.easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(g.easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(g.easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(g.easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(g.easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(g.easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // Redirects are not followed: the key headers would travel to wherever they point.

  if (curl_multi_add_handle(g.multi, g.easy) != CURLM_OK)
    return std::unexpected(HttpFailure{false, "failed to start the transfer", {}});
  // The stop may wake the wait below from another thread until the multi handle goes.
  struct StopLink {
    HttpStop* stop;
    ~StopLink() {
      if (stop) stop->detach();
    }
  } link{callbacks.stop.get()};
  if (link.stop && !link.stop->attach(g.multi)) return HttpOutcome::stopped;

  const auto start = Clock::now();
  t.last_activity = start;
  const auto read_timeout = std::chrono::milliseconds(read_timeout_ms_);
  const auto connect_timeout = std::chrono::seconds(connect_timeout_secs_);
  CURLcode result = CURLE_OK;
  bool done = false;
  bool timed_out = false;
  while (!done) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(g.multi, &running);
    if (mc != CURLM_OK) return std::unexpected(HttpFailure{t.head_done, curl_multi_strerror(mc), {}});
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(g.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || t.stopped) break;
    if (link.stop && link.stop->requested()) {
      t.stopped = true;
      break;
    }
    auto now = Clock::now();
    // Before anything was sent the connect time-out governs; after that every wait for
    // data (the head, each chunk) is bounded by the read time-out.
    auto deadline = t.uploaded == 0 && !t.head_done && t.last_activity == start ? start + connect_timeout + read_timeout
                                                                                : t.last_activity + read_timeout;
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    // Woken by data, by the deadline, or by the stop: nothing is checked on a timer.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int wait_ms = static_cast<int>(std::clamp<long long>(wait, 1, std::numeric_limits<int>::max()));
    curl_multi_poll(g.multi, nullptr, 0, wait_ms, nullptr);
  }

  long connects = 0;
  if (curl_easy_getinfo(g.easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0)
    shared_->connections.fetch_add(static_cast<std::uint64_t>(connects));

  if (timed_out) {
    return std::unexpected(HttpFailure{
        t.head_done, "operation timed out",
        {fmt::format("no data received for {} ms", read_timeout_ms_)}});
  }
  if (t.stopped) return HttpOutcome::stopped;
  if (result == CURLE_OK) return HttpOutcome::completed;
  HttpFailure failure{t.head_done, curl_easy_strerror(result), {}};
  if (errbuf[0] && failure.message != errbuf) failure.causes.emplace_back(errbuf);
  return std::unexpected(std::move(failure));
}

}  // namespace quorvane::ai
