// The outbox, the stream-descriptor line seams and the writer loop.
#include "acp/connection.hpp"

#include <unistd.h>


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/json/json.hpp"

namespace quorvane::acp {

namespace asio = boost::asio;
using nlohmann::json;

json RpcError::to_json() const {
  json error{{"code", code}, {"message", message}};
  // The `data` member is left out when there is none, rather than sent as null.
  if (data) error["data"] = *data;
  return error;
}

Outbox::Outbox(support::UnboundedSender<std::string> lines, std::size_t limit)
    : shared_(std::make_shared<Shared>(limit)) {
  shared_->lines.emplace(std::move(lines));
}

// Charges the budget, queues the line and leaves the writing to `run_writer`, so a true result
// means queued, not written. An outbox that was default-constructed has no shared state and drops
// everything.
bool Outbox::send(const json& message) const {
  if (!shared_) return false;
  std::string line = core::json::value_to_compact(message);
  // `run_writer` adds the line end before it counts, so both sides must count it: a 10-byte
  // message is charged as 11 and later released as 11.
  const std::size_t bytes = line.size() + 1;  // and its line end
  // Held from the check of `lines` to the send, so that `close` on another copy cannot drop the
  // sender in between.
  std::lock_guard lock(shared_->mutex);
  if (!shared_->lines) return false;
  // Charged before it is queued, so the writer never releases more than was charged.
  shared_->queued.charge(bytes);
  if (shared_->lines->send(std::move(line))) return true;
  // The line was not queued, so the writer will never release it; the charge is taken back here.
  shared_->queued.release(bytes);
  return false;
}

void Outbox::written(std::size_t bytes) const {
  if (shared_) shared_->queued.release(bytes);
}

std::size_t Outbox::queued_bytes() const { return shared_ ? shared_->queued.held() : 0; }

support::Awaitable<void> Outbox::room() const {
  // Without shared state there is no budget to wait for, so the caller gets a coroutine that
  // completes at once.
  if (!shared_) return []() -> support::Awaitable<void> { co_return; }();
  return shared_->queued.room();
}

bool Outbox::notify(std::string_view method, json params) const {
  return send(json{{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}});
}

bool Outbox::reply(const json& id, json result) const {
  return send(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

bool Outbox::reply_error(const json& id, const RpcError& error) const {
  return send(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", error.to_json()}});
}

bool Outbox::request(const json& id, std::string_view method, json params) const {
  return send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}, {"params", std::move(params)}});
}

// Registers a oneshot sender under the next id (1, 2, 3 and so on), then queues the request. The
// caller keeps the receiving end, which `answer` feeds and `forget` or `close` ends.
std::optional<ClientRequests::Open> ClientRequests::send(const Outbox& outbox, std::string_view method, json params) {
  auto [sender, receiver] = support::oneshot<json>();
  std::int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    id = ++next_id_;
    waiting_.emplace(id, std::move(sender));
  }
  // Listed before it is sent, so that even the quickest answer finds it.
  if (!outbox.request(id, method, std::move(params))) {
    // `close` may have emptied the map in the meantime; `forget` then finds nothing and does
    // nothing.
    forget(id);
    return std::nullopt;
  }
  return Open{json(id), std::move(receiver)};
}

bool ClientRequests::answer(const json& id, json response) {
  // The ids given out by `send` are integers, so a text or null id cannot match and must not reach
  // `get`.
  if (!id.is_number_integer()) return false;
  support::OneshotSender<json> sender;
  {
    std::lock_guard lock(mutex_);
    auto found = waiting_.find(id.get<std::int64_t>());
    if (found == waiting_.end()) return false;
    sender = std::move(found->second);
    // Removed before the answer is handed over, so a second response under the same id finds
    // nothing and is dropped.
    waiting_.erase(found);
  }
  return sender.send(std::move(response)).has_value();
}

void ClientRequests::forget(const json& id) {
  if (!id.is_number_integer()) return;
  // Declared before the lock, so it is destroyed after the unlock: ending the wait does not run
  // under `mutex_`.
  support::OneshotSender<json> dropped;
  std::lock_guard lock(mutex_);
  auto found = waiting_.find(id.get<std::int64_t>());
  if (found == waiting_.end()) return;
  dropped = std::move(found->second);
  waiting_.erase(found);
}

void ClientRequests::close() {
  std::map<std::int64_t, support::OneshotSender<json>> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Swapped under the same lock that sets `closed_`, so `send` either got its entry in before and
  // has it dropped here, or sees the flag and refuses. The senders are destroyed after the unlock.
  dropped.swap(waiting_);
}

std::size_t ClientRequests::open() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void Outbox::close() const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  // Destroying the sender lets the writer's `recv` come to its end after the lines still queued;
  // closing the budget releases whoever waits in `room`.
  shared_->lines.reset();
  shared_->queued.close();
}

IncomingMessage read_incoming_message(std::string_view line) {
  IncomingMessage out;
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  // Moves `out` away, so each use must be returned directly. The explicit move is needed because
  // `out` is captured by reference and would otherwise be copied.
  auto reply = [&out](json id, RpcError error) {
    out.kind = IncomingMessage::Kind::Reply;
    out.id = std::move(id);
    out.error = std::move(error);
    return std::move(out);
  };
  auto parsed = core::json::parse_free(line);
  if (!parsed) return reply(nullptr, RpcError::parse_error());
  json& message = *parsed;
  if (!message.is_object()) return reply(nullptr, RpcError::invalid_request());
  const bool has_id = message.contains("id");
  // Copied, not moved, because a response passes on the whole message, its id included.
  json id = has_id ? message["id"] : json(nullptr);
  // Checked before the version and the method, so that later errors can carry the id. An id of 1.5
  // is refused under null, while an explicit null id still makes the message a request.
  if (has_id && !(id.is_string() || id.is_number_integer() || id.is_null()))
    return reply(nullptr, RpcError::invalid_request("invalid request id"));
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0")
    return reply(std::move(id), RpcError::invalid_request("jsonrpc must be \"2.0\""));
  auto method = message.find("method");
  if (method == message.end()) {
    // A response, to one of the agent's own requests.
    if (message.contains("result") || message.contains("error")) {
      out.kind = IncomingMessage::Kind::Response;
      out.id = std::move(id);
      out.params = std::move(message);
      return out;
    }
    return reply(std::move(id), RpcError::invalid_request());
  }
  if (!method->is_string()) {
    if (has_id) return reply(std::move(id), RpcError::invalid_request("method must be a text"));
    // Without an id there is nobody to answer, so the kind stays `Nothing`.
    return out;
  }
  out.kind = has_id ? IncomingMessage::Kind::Request : IncomingMessage::Kind::Notification;
  out.id = std::move(id);
  out.method = method->get<std::string>();
  auto params = message.find("params");
  out.params = params != message.end() && !params->is_null() ? std::move(*params) : json::object();
  return out;
}

namespace {

class FdLineSource final : public LineSource {
 public:
  FdLineSource(support::Executor executor, int fd, std::size_t max_line)
      : stream_(executor, fd), buffer_(max_line + 1) {}

  support::Awaitable<std::expected<std::optional<InputLine>, std::string>> next_line() override {
    bool skipping = false;  // inside a line longer than the limit
    for (;;) {
      auto reading = asio::async_read_until(stream_, buffer_, '\n', asio::as_tuple(asio::use_awaitable));
      auto [error, size] = co_await std::move(reading);
      if (!error) {
        if (skipping) {
          // These bytes are only the tail of the long line; its start was dropped in earlier
          // rounds.
          buffer_.consume(size);
          co_return std::optional<InputLine>(InputLine{{}, true});
        }
        // `size` counts up to and including the line end, hence the minus one. The buffer may
        // already hold part of the next line, so only `size` bytes are consumed and the rest waits
        // for the next call.
        std::string line(asio::buffers_begin(buffer_.data()),
                         asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(size - 1));
        buffer_.consume(size);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return std::optional<InputLine>(InputLine{std::move(line), false});
      }
      if (error == asio::error::not_found) {
        // The buffer is full without a line end: drop what it holds and go on dropping up to
        // the line end, so that the next line is read whole.
        buffer_.consume(buffer_.size());
        skipping = true;
        continue;
      }
      if (error == asio::error::eof) {
        // A last line without its line end still counts.
        if (skipping) {
          buffer_.consume(buffer_.size());
          co_return std::optional<InputLine>(InputLine{{}, true});
        }
        // Also reached on the call after an unterminated last line, whose bytes were consumed, so
        // the input then ends properly.
        if (buffer_.size() == 0) co_return std::optional<InputLine>();
        std::string line(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
        buffer_.consume(buffer_.size());
        co_return std::optional<InputLine>(InputLine{std::move(line), false});
      }
      co_return std::unexpected("read input: " + error.message());
    }
  }

 private:
  asio::posix::stream_descriptor stream_;
  asio::streambuf buffer_;
};

class FdLineSink final : public LineSink {
 public:
  // The stream descriptor takes ownership of `fd` and closes it when the sink is destroyed.
  FdLineSink(support::Executor executor, int fd) : stream_(executor, fd) {}

  support::Awaitable<std::expected<void, std::string>> write(std::string text) override {
    // The buffer only refers to `text`, which lives in this coroutine's frame and so outlasts the
    // write.
    auto writing = asio::async_write(stream_, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    auto [error, size] = co_await std::move(writing);
    if (error) co_return std::unexpected("write output: " + error.message());
    co_return std::expected<void, std::string>{};
  }

 private:
  asio::posix::stream_descriptor stream_;
};

}  // namespace

std::unique_ptr<LineSource> fd_line_source(support::Executor executor, int fd, std::size_t max_line) {
  return std::make_unique<FdLineSource>(std::move(executor), fd, max_line);
}

std::unique_ptr<LineSink> fd_line_sink(support::Executor executor, int fd) {
  return std::make_unique<FdLineSink>(std::move(executor), fd);
}

support::Awaitable<std::expected<void, std::string>> run_writer(support::Receiver<std::string> lines,
                                                                std::shared_ptr<LineSink> sink, Outbox outbox) {
  for (;;) {
    auto receiving = lines.recv();
    auto next = co_await std::move(receiving);
    if (!next) co_return std::expected<void, std::string>{};
    next->push_back('\n');
    // Taken before the text is moved into `write`, and after the line end was added, to match the
    // charge made in `Outbox::send`.
    const std::size_t bytes = next->size();
    auto writing = sink->write(std::move(*next));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
    // Released only after the write has completed, so a line the editor has not taken yet still
    // counts against the limit.
    outbox.written(bytes);
  }
}

}  // namespace quorvane::acp
