// The text of the answer a session's model is streaming now, held once: the response stream
// appends each piece before it publishes the piece, and the server's live record, which has
// passed the pieces on, reads the part it has passed from here instead of keeping a copy.
// When the answer is complete the text is frozen into a shared text, which the stored event
// and the read models share; readers go on reading the same bytes.
//
//   auto reply = std::make_shared<StreamingText>();
//   reply->start("m1");
//   reply->append("Hel");  reply->append("lo");
//   reply->holds("m1", 3, "lo");            // true
//   reply->prefix("m1", 4);                 // "Hell"
//   core::SharedText text = reply->finish(); // "Hello", no copy
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared_text.hpp"

namespace quorvane::session {

/// One session's streaming answer text (see the file comment); every member locks.
class StreamingText {
 public:
  /// Starts the text of message `message_id`, empty.
  void start(std::string message_id) {
    std::lock_guard lock(mutex_);
    message_id_ = std::move(message_id);
    text_.clear();
    finished_ = core::SharedText();
  }

  /// Appends a piece of the text; ignored once finished.
  void append(std::string_view piece) {
    std::lock_guard lock(mutex_);
    if (!finished_.empty()) return;
    text_.append(piece);
  }

  /// The text as it stands, frozen: it is moved into the shared text returned, not copied,
  /// and readers read that from now on. Empty when nothing was appended.
  core::SharedText finish() {
    std::lock_guard lock(mutex_);
    if (finished_.empty() && !text_.empty()) {
      finished_ = core::SharedText(std::move(text_));
      text_ = std::string();
    }
    return finished_;
  }

  /// Forgets the text (the turn is over); a reader that still holds it gets nothing more.
  void clear() {
    std::lock_guard lock(mutex_);
    message_id_.clear();
    text_ = std::string();
    finished_ = core::SharedText();
  }

  /// Whether the text of `message_id` holds `piece` at byte `offset`.
  bool holds(std::string_view message_id, std::size_t offset, std::string_view piece) const {
    std::lock_guard lock(mutex_);
    if (message_id_.empty() || message_id != message_id_) return false;
    const std::string_view text = current();
    return offset <= text.size() && text.size() - offset >= piece.size() && text.substr(offset, piece.size()) == piece;
  }

  /// A copy of the first `bytes` of the text of `message_id`; none when the text is another
  /// message's or shorter.
  std::optional<std::string> prefix(std::string_view message_id, std::size_t bytes) const {
    std::lock_guard lock(mutex_);
    if (message_id_.empty() || message_id != message_id_) return std::nullopt;
    const std::string_view text = current();
    if (text.size() < bytes) return std::nullopt;
    return std::string(text.substr(0, bytes));
  }

 private:
  std::string_view current() const { return finished_.empty() ? std::string_view(text_) : finished_.view(); }

  mutable std::mutex mutex_;
  std::string message_id_;
  std::string text_;
  core::SharedText finished_;
};

}  // namespace quorvane::session
