// Event creation (random id, current time), the timestamp text form in both directions, and
// the two event writers, which run the reserved-key check before producing anything.
#include "core/event.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

namespace quorvane::core {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day falls last in the year. 1970-01-01 becomes year 1969
  // with day-of-year 306.
  y -= m <= 2;
  // Subtracting 399 first makes the truncating division round down for negative years, which keeps
  // yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // The 153/5 term gives the days before each month counted from March: 0, 31, 61, 92 and so on.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years; 719468 moves day zero from 0000-03-01 to 1970-01-01, so 4 *
  // 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil, undoing its steps in reverse order; both must keep the same
// March-based year.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Removes the leap days before dividing by 365. On the cycle's last day, 146096, plain division
  // would give year 400; the corrected 145999 / 365 gives 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Requires m in 1 to 12, since it indexes the table unchecked.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// A forward-only cursor over the text. digits and expect return an error message, or nullopt on
// success; peek, advance and skip do no bounds check, so callers test at_end or the remaining
// length first.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}

  // Takes exactly n digits. On failure the digits already read stay consumed, so the scan cannot
  // be resumed from the field's start.
  std::optional<std::string_view> digits(std::size_t n, std::int64_t& out) {
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (pos_ >= s_.size()) return kTooShort;
      char c = s_[pos_];
      if (c < '0' || c > '9') return kInvalid;
      out = out * 10 + (c - '0');
      ++pos_;
    }
    return std::nullopt;
  }
  std::optional<std::string_view> expect(char c) {
    if (pos_ >= s_.size()) return kTooShort;
    if (s_[pos_] != c) return kInvalid;
    ++pos_;
    return std::nullopt;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void advance() { ++pos_; }
  std::size_t pos() const { return pos_; }
  std::string_view rest() const { return s_.substr(pos_); }
  void skip(std::size_t n) { pos_ += n; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Timestamp Timestamp::now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Division truncates toward zero, so times before 1970 need the borrow below: -1 ns becomes
  // second -1 with 999999999 ns.
  std::int64_t secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  return Timestamp{secs, static_cast<std::uint32_t>(rem)};
}

std::expected<Timestamp, std::string> Timestamp::parse(std::string_view text) {
  DateScanner s(text);
  std::int64_t year, month, day, hour, minute, second;
// Leaves parse at the first failed step with that step's message; the scanner has then moved past
// everything accepted so far.
#define QV_STEP(expr)                                         \
  if (auto err = (expr)) return std::unexpected(std::string(*err));
  QV_STEP(s.digits(4, year));
  QV_STEP(s.expect('-'));
  QV_STEP(s.digits(2, month));
  QV_STEP(s.expect('-'));
  QV_STEP(s.digits(2, day));
  if (s.at_end()) return std::unexpected(std::string(kTooShort));
  if (char c = s.peek(); c == 'T' || c == 't' || c == ' ') s.advance();
  else return std::unexpected(std::string(kInvalid));
  QV_STEP(s.digits(2, hour));
  QV_STEP(s.expect(':'));
  QV_STEP(s.digits(2, minute));
  QV_STEP(s.expect(':'));
  QV_STEP(s.digits(2, second));
  std::uint32_t nanos = 0;
  if (!s.at_end() && s.peek() == '.') {
    s.advance();
    std::size_t count = 0;
    std::uint32_t scale = 100000000;
    while (!s.at_end() && s.peek() >= '0' && s.peek() <= '9') {
      // Scale places each digit by position, so ".5" gives 500000000. Digits after the ninth are
      // consumed but dropped, which truncates rather than rounds.
      if (count < 9) {
        nanos += static_cast<std::uint32_t>(s.peek() - '0') * scale;
        scale /= 10;
      }
      ++count;
      s.advance();
    }
    // A bare point is an error: at the end of the text it counts as premature end, before another
    // character as invalid.
    if (count == 0) return std::unexpected(std::string(s.at_end() ? kTooShort : kInvalid));
  }
  if (s.at_end()) return std::unexpected(std::string(kTooShort));
  std::int64_t offset = 0;
  char c = s.peek();
  if (c == 'Z' || c == 'z') {
    s.advance();
  } else if (c == 'U' || c == 'u') {
    std::string_view rest = s.rest();
    if (rest.size() < 3) return std::unexpected(std::string(kTooShort));
    auto lower = [](char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch); };
    if (lower(rest[1]) != 't' || lower(rest[2]) != 'c') return std::unexpected(std::string(kInvalid));
    s.skip(3);
  } else if (c == '+' || c == '-') {
    s.advance();
    std::int64_t oh, om;
    QV_STEP(s.digits(2, oh));
    // The colon is optional, so "+05:30" and "+0530" both give 19800 seconds.
    if (!s.at_end() && s.peek() == ':') s.advance();
    QV_STEP(s.digits(2, om));
    if (oh > 23 || om > 59) return std::unexpected(std::string(kOutOfRange));
    offset = (oh * 3600 + om * 60) * (c == '-' ? -1 : 1);
  } else {
    return std::unexpected(std::string(kInvalid));
  }
#undef QV_STEP
  if (!s.at_end()) return std::unexpected(std::string(kTooLong));
  // The month test must precede days_in_month, which would otherwise index outside its table.
  // These ranges are tested only after the whole syntax has passed.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 60)
    return std::unexpected(std::string(kOutOfRange));
  // A leap second is folded into second 59 with an extra 1000000000 ns: 23:59:60.5 is stored with
  // nanos 1500000000. It thus sorts after 23:59:59.x and before the next minute, and to_string can
  // restore it.
  if (second == 60) {
    second = 59;
    nanos += 1000000000;
  }
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC: 12:00+02:00 becomes 10:00Z. Near either end of the
  // four-digit years this can leave the range that has_text_form accepts.
  return Timestamp{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos};
}

namespace {
// 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z in seconds since the epoch.
constexpr std::int64_t kFirstWritable = -62167219200;
constexpr std::int64_t kPastLastWritable = 253402300800;
}  // namespace

bool Timestamp::has_text_form() const { return seconds >= kFirstWritable && seconds < kPastLastWritable; }

// Does not check the range itself; the JSON writer calls has_text_form first.
std::string Timestamp::to_string() const {
  std::int64_t days = seconds / 86400;
  std::int64_t sod = seconds % 86400;
  // Rounds down to the earlier day for times before 1970: second -1 gives day -1 and 86399,
  // printed as 1969-12-31T23:59:59Z.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  Civil date = civil_from_days(days);
  std::uint32_t n = nanos;
  std::int64_t sec = sod % 60;
  if (n >= 1000000000) {
    n -= 1000000000;
    sec += 1;  // a leap second shows as second 60
  }
  std::string out;
  out.reserve(32);
  // Years outside 0 to 9999 get a sign, a form that parse rejects because it expects four digits
  // first.
  if (date.year >= 0 && date.year <= 9999) out += fmt::format("{:04}", date.year);
  else out += fmt::format("{}{:04}", date.year < 0 ? '-' : '+', date.year < 0 ? -date.year : date.year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, sod / 3600, (sod / 60) % 60, sec);
  if (n != 0) {
    // Picks the shortest of 3, 6 or 9 digits that loses nothing: 120000000 prints as ".120", 1500
    // as ".000001500".
    if (n % 1000000 == 0) out += fmt::format(".{:03}", n / 1000000);
    else if (n % 1000 == 0) out += fmt::format(".{:06}", n / 1000);
    else out += fmt::format(".{:09}", n);
  }
  out += 'Z';
  return out;
}

// Event's moves are declared noexcept, so a payload move that threw would end the program; this
// stops the build instead.
static_assert(std::is_nothrow_move_constructible_v<EventPayload> && std::is_nothrow_move_assignable_v<EventPayload>);

Event::Event() = default;
Event::Event(const Event&) = default;
Event::Event(Event&&) noexcept = default;
Event& Event::operator=(const Event&) = default;
Event& Event::operator=(Event&&) noexcept = default;
Event::~Event() = default;

// Pass a non-empty session_id: it is not checked here, but parse_event_line refuses a stored line
// where it is empty.
Event Event::create(std::string session_id, std::optional<std::string> turn_id, EventPayload payload) {
  Event e;
  e.id = new_uuid_v4();
  e.session_id = std::move(session_id);
  e.turn_id = std::move(turn_id);
  e.timestamp = Timestamp::now();
  e.payload = std::move(payload);
  return e;
}

std::expected<void, json::JsonError> Event::write_json(std::string& out) const {
  if (auto ok = validate_extension_event_payload(payload); !ok) return std::unexpected(json::JsonError{ok.error()});
  return json::write_checked(out, *this);
}

// The payload check runs before any output, so a reserved-key refusal never reaches drain. A
// timestamp failure arises later, during the writing.
std::expected<void, json::JsonError> Event::write_json(std::string& out,
                                                       const std::function<void(std::string&)>& drain) const {
  if (auto ok = validate_extension_event_payload(payload); !ok) return std::unexpected(json::JsonError{ok.error()});
  return json::write_checked(out, *this, false, &drain);
}

std::expected<nlohmann::json, json::JsonError> Event::list_to_json_value(const std::vector<Event>& events) {
  std::string scratch;
  // Trial run: each event is written to scratch only to find refusals. The value form built below
  // calls to_string without a range check, so it relies on this pass.
  for (const auto& e : events) {
    scratch.clear();
    if (auto ok = e.write_json(scratch); !ok) return std::unexpected(std::move(ok.error()));
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : events) out.push_back(json::to_value(e));
  return out;
}

}  // namespace quorvane::core

namespace quorvane::core::json {

// Relies on invalid_type and custom not returning; otherwise a failed parse would be dereferenced
// at the end.
void Codec<Timestamp>::read(detail::Reader& r, std::uint32_t n, Timestamp& out) {
  if (r.kind(n) != detail::Kind::string) r.invalid_type(n, "an RFC 3339 formatted date and time string");
  auto parsed = Timestamp::parse(r.string(n));
  if (!parsed) r.custom(n, std::move(parsed.error()));
  out = *parsed;
}

void Codec<Timestamp>::write(detail::Writer& w, const Timestamp& v) {
  if (!v.has_text_form())
    w.fail(fmt::format("timestamp out of range: {} seconds since 1970 is outside the years 0000-9999", v.seconds));
  // The text needs no JSON escaping, as it holds only digits, hyphens, colons, a point, T and Z.
  w.out.push_back('"');
  w.out += v.to_string();
  w.out.push_back('"');
}

// Supplies the code that the header's extern template declaration leaves to this unit; without it,
// users of the codec would fail to link.
template struct Codec<Event>;

}  // namespace quorvane::core::json
