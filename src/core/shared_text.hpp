// SharedText: an immutable text that copies share. A model's reply may be as large as the
// reply limit; it travels from the stream through the log writer, the read models, every
// subscriber's copy of its event and the turn's output, and each of those holds the same
// bytes instead of a copy of them. Nothing changes the bytes once they are shared: giving a
// copy a new value makes it hold other bytes and leaves every other copy as it was.
//
//   core::SharedText a = std::move(reply);      // takes the string's buffer, no copy
//   core::SharedText b = a;                     // same bytes (b.shares_with(a))
//   b = std::string("other");                   // b holds new bytes; a is unchanged
//   std::string_view v = a;                     // reads in place
//
// The bytes are held by whatever owns them: a string moved in, or (for a session's large texts)
// a mapped file. In JSON it is an ordinary string, read and written as std::string is.
#pragma once

#include <compare>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json.hpp"

namespace quorvane::core {

/// An immutable, shared text (see the file comment).
class SharedText {
 public:
  SharedText() = default;
  /// Takes `text` (moved in: its buffer is kept, not copied).
  SharedText(std::string text)  // NOLINT(google-explicit-constructor): a text is a text
      : SharedText(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  explicit SharedText(std::string_view text) : SharedText(std::string(text)) {}
  /// Shares the string that `text` points to; nothing may change it afterwards.
  explicit SharedText(std::shared_ptr<const std::string> text)
      : bytes_(text ? std::string_view(*text) : std::string_view()), owner_(std::move(text)) {}
  /// Shares `bytes`, which `owner` keeps alive and which nothing may change while it does
  /// (a mapped file, say).
  SharedText(std::shared_ptr<const void> owner, std::string_view bytes)
      : bytes_(owner ? bytes : std::string_view()), owner_(bytes_.empty() ? nullptr : std::move(owner)) {}

  /// The bytes, in place; they live as long as this text (or any copy) does.
  operator std::string_view() const { return bytes_; }  // NOLINT(google-explicit-constructor)
  std::string_view view() const { return bytes_; }
  /// A string holding a copy of the bytes.
  std::string to_string() const { return std::string(bytes_); }

  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::size_t length() const { return size(); }
  bool empty() const { return bytes_.empty(); }
  char operator[](std::size_t i) const { return bytes_[i]; }
  std::string_view substr(std::size_t pos, std::size_t n = std::string_view::npos) const {
    return bytes_.substr(pos, n);
  }
  std::size_t find(std::string_view s, std::size_t pos = 0) const { return bytes_.find(s, pos); }
  bool starts_with(std::string_view s) const { return bytes_.starts_with(s); }
  bool ends_with(std::string_view s) const { return bytes_.ends_with(s); }

  /// Whether both hold the very same bytes (not merely equal ones).
  bool shares_with(const SharedText& other) const {
    return owner_ == other.owner_ && bytes_.data() == other.bytes_.data() && bytes_.size() == other.bytes_.size();
  }
  /// What keeps the bytes alive (null for the empty text).
  const std::shared_ptr<const void>& owner() const { return owner_; }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.shares_with(b) || a.view() == b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
  friend auto operator<=>(const SharedText& a, const SharedText& b) { return a.view() <=> b.view(); }
  friend std::string operator+(const SharedText& a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a.view());
    out.append(b);
    return out;
  }
  friend std::string operator+(std::string_view a, const SharedText& b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a);
    out.append(b.view());
    return out;
  }

 private:
  std::string_view bytes_;
  std::shared_ptr<const void> owner_;
};

}  // namespace quorvane::core

namespace quorvane::core::json {

/// A shared text reads and writes as a JSON string.
template <>
struct Codec<SharedText> {
  static void read(detail::Reader& r, std::uint32_t n, SharedText& out) {
    if (r.kind(n) != detail::Kind::string) r.invalid_type(n, "a string");
    out = SharedText(std::string(r.string(n)));
  }
  static void write(detail::Writer& w, const SharedText& v) { detail::write_escaped_long(w, v.view()); }
  static nlohmann::json to_value(const SharedText& v) { return v.to_string(); }
};

}  // namespace quorvane::core::json
