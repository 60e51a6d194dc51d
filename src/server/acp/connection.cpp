// The outbox, the stream-descriptor line seams and the writer loop.
#include "server/acp/connection.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/json/json.hpp"

namespace quorvane::server::acp {

namespace asio = boost::asio;
using nlohmann::json;

// Moves JSON-RPC messages and text lines between in-process code and file descriptors. Outgoing
// messages are turned into compact text and queued through a sender kept in mutex-guarded shared
// state; the writer loop takes them out one by one, adds the line feed and passes them to a sink.
// Incoming bytes are cut into lines of limited length by a source. Closing the outbox drops its
// sender, after which sending returns false.
json RpcError::to_json() const {
  json error{{"code", code}, {"message", message}};
  // The member is left out when there is no data, rather than sent as null.
  if (data) error["data"] = *data;
  return error;
}

Outbox::Outbox(support::UnboundedSender<std::string> lines) : shared_(std::make_shared<Shared>()) {
  shared_->lines.emplace(std::move(lines));
}

bool Outbox::send(const json& message) const {
  if (!shared_) return false;
  std::string line = core::json::value_to_compact(message);
  // Serialising happens before the lock to keep it short. The check and the send share one lock,
  // so close() cannot drop the sender between them.
  std::lock_guard lock(shared_->mutex);
  if (!shared_->lines) return false;
  return shared_->lines->send(std::move(line)).has_value();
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

// Can be const because it changes the shared state, not the outbox itself. A second call finds the
// sender gone and changes nothing.
void Outbox::close() const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->lines.reset();
}

namespace {

class FdLineSource final : public LineSource {
 public:
  // The extra byte is for the line feed. With max_line 4, "abcd" and its line feed just fit, while
  // "abcde" fills the buffer without one and ends in not_found.
  FdLineSource(support::Executor executor, int fd, std::size_t max_line)
      : stream_(executor, fd), buffer_(max_line + 1) {}

  support::Awaitable<std::expected<std::optional<std::string>, std::string>> next_line() override {
    auto reading = asio::async_read_until(stream_, buffer_, '\n', asio::as_tuple(asio::use_awaitable));
    auto [error, size] = co_await std::move(reading);
    if (!error) {
      // `size` counts up to and including the line feed, hence the - 1. The buffer may already
      // hold the start of the next line, so only `size` bytes are consumed: from "ab\r\ncd" the
      // line is "ab" and "cd" stays.
      std::string line(asio::buffers_begin(buffer_.data()),
                       asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(size - 1));
      buffer_.consume(size);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return std::optional<std::string>(std::move(line));
    }
    if (error == asio::error::eof) {
      // A last line without its line end still counts.
      if (buffer_.size() == 0) co_return std::optional<std::string>();
      std::string line(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
      // Emptying the buffer lets the next call meet end of file with nothing left and return the
      // empty optional that marks the end.
      buffer_.consume(buffer_.size());
      co_return std::optional<std::string>(std::move(line));
    }
    // The buffer stays full, so another call would fail the same way; the source cannot skip to
    // the next line.
    if (error == asio::error::not_found) co_return std::unexpected(std::string("input line too long"));
    co_return std::unexpected("read input: " + error.message());
  }

 private:
  asio::posix::stream_descriptor stream_;
  asio::streambuf buffer_;
};

class FdLineSink final : public LineSink {
 public:
  FdLineSink(support::Executor executor, int fd) : stream_(executor, fd) {}

  support::Awaitable<std::expected<void, std::string>> write(std::string text) override {
    // `text` is taken by value and lives in the coroutine's frame, so the buffer stays valid until
    // the whole text is written or an error ends it.
    auto writing = asio::async_write(stream_, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    auto [error, size] = co_await std::move(writing);
    if (error) co_return std::unexpected("write output: " + error.message());
    co_return std::expected<void, std::string>{};
  }

 private:
  asio::posix::stream_descriptor stream_;
};

}  // namespace

// The stream descriptor inside takes ownership of `fd` and closes it when the source is destroyed,
// so the caller must not close it too.
std::unique_ptr<LineSource> fd_line_source(support::Executor executor, int fd, std::size_t max_line) {
  return std::make_unique<FdLineSource>(std::move(executor), fd, max_line);
}

std::unique_ptr<LineSink> fd_line_sink(support::Executor executor, int fd) {
  return std::make_unique<FdLineSink>(std::move(executor), fd);
}

support::Awaitable<std::expected<void, std::string>> run_writer(support::Receiver<std::string> lines,
                                                                std::shared_ptr<LineSink> sink) {
  for (;;) {
    auto receiving = lines.recv();
    auto next = co_await std::move(receiving);
    // No value means the queue has ended, which counts as success.
    if (!next) co_return std::expected<void, std::string>{};
    next->push_back('\n');
    auto writing = sink->write(std::move(*next));
    // Waiting for each write before taking the next line keeps lines whole and in queue order. The
    // first failure ends the loop, and lines still queued are not written.
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
}

}  // namespace quorvane::server::acp
