// The line searcher of `grep`: buffered reads, UTF-16 transcoding, NUL detection, fast
// match-to-line mapping, context lines and per-file paging.
#include "tools/files/grep_search.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>

#include "base/utf8.hpp"
#include "tools/files/frame.hpp"

namespace quorvane::tools::files {
namespace {

using base::utf8_append;

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kMaxLineBytes = 500;
constexpr std::size_t kMaxMultilineBytes = 256u << 20;  // whole-file searches hold at most this much
constexpr int kMaxNesting = 250;

bool has_meta(std::string_view s) {
  return s.find_first_of("\\.+*?()|[]{}^$") != std::string_view::npos;
}

int nesting_depth(std::string_view p) {
  int depth = 0, best = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '(') {
      best = std::max(best, ++depth);
    } else if (p[i] == ')') {
      depth = std::max(0, depth - 1);
    }
  }
  return best;
}

// Reads a file, turning UTF-16 (by byte-order mark) into UTF-8 and dropping a UTF-8 mark.
class FileSource {
 public:
  // `size`: the file's size when it was opened (`kUnknownSize`: not known), where a short
  // read ends the file without a further read.
  FileSource(int fd, std::string& raw, std::uint64_t size) : fd_(fd), raw_(raw), size_(size) {}
  ~FileSource() { ::close(fd_); }

  // The size the file had when it was opened, or `kUnknownSize`.
  std::uint64_t size() const { return size_; }

  // Appends the next piece of text to `out`; 0 at the end; -1 (errno kept) on failure.
  long fill(std::string& out) {
    if (!started_) {
      started_ = true;
      // The first read goes straight into `out`; only a UTF-16 file moves it aside.
      std::size_t before = out.size();
      long n = read_into(out);
      if (n <= 0) return n;
      std::string_view head = std::string_view(out).substr(before);
      if (head.starts_with("\xEF\xBB\xBF")) {
        out.erase(before, 3);
        return n - 3 > 0 ? n - 3 : fill(out);
      }
      if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF")) {
        big_endian_ = head[0] == '\xFE';
        utf16_ = true;
        raw_.assign(head.substr(2));
        out.resize(before);
        decode16(raw_, out, false);
        long produced = static_cast<long>(out.size() - before);
        return produced > 0 ? produced : fill(out);
      }
      return n;
    }
    if (!utf16_) return read_into(out);
    for (;;) {
      raw_.resize(kChunk);
      long n = read_some(raw_.data(), kChunk);
      if (n < 0) return n;
      std::size_t before = out.size();
      decode16(std::string_view(raw_.data(), static_cast<std::size_t>(n)), out, n == 0);
      long produced = static_cast<long>(out.size() - before);
      if (produced > 0 || n == 0) return produced;
    }
  }

 private:
  // Reads up to a chunk onto the end of `out` without clearing the room first.
  long read_into(std::string& out) {
    long got = 0;
    const std::size_t kept = out.size();
    // The size handed to the callback may be the grown capacity: only `kept` is relied on.
    out.resize_and_overwrite(kept + kChunk, [&](char* p, std::size_t) {
      got = read_some(p + kept, kChunk);
      return kept + static_cast<std::size_t>(std::max(0L, got));
    });
    return got;
  }

  long read_some(char* dst, std::size_t cap) {
    if (at_end_) return 0;
    for (;;) {
      ssize_t n = ::read(fd_, dst, cap);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        done_ += static_cast<std::uint64_t>(n);
        // A file read up to its size with a read that did not fill the room is at its end:
        // no further read is needed to learn it.
        if (static_cast<std::size_t>(n) < cap && size_ != kUnknownSize && done_ >= size_) at_end_ = true;
      }
      return static_cast<long>(n);
    }
  }

  void decode16(std::string_view bytes, std::string& out, bool at_end) {
    std::size_t i = 0;
    auto unit = [&](unsigned char a, unsigned char b) -> char32_t {
      return big_endian_ ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
    };
    auto emit = [&](char32_t u) {
      if (high_) {
        char32_t hi = *high_;
        high_.reset();
        if (u >= 0xDC00 && u <= 0xDFFF) {
          utf8_append(out, 0x10000 + ((hi - 0xD800) << 10) + (u - 0xDC00));
          return;
        }
        utf8_append(out, 0xFFFD);
      }
      if (u >= 0xD800 && u <= 0xDBFF) {
        high_ = u;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        utf8_append(out, 0xFFFD);
      } else {
        utf8_append(out, u);
      }
    };
    if (odd_ && !bytes.empty()) {
      emit(unit(static_cast<unsigned char>(*odd_), static_cast<unsigned char>(bytes[0])));
      odd_.reset();
      i = 1;
    }
    for (; i + 1 < bytes.size(); i += 2) {
      emit(unit(static_cast<unsigned char>(bytes[i]), static_cast<unsigned char>(bytes[i + 1])));
    }
    if (i < bytes.size()) odd_ = bytes[i];
    if (at_end) {
      if (high_ || odd_) utf8_append(out, 0xFFFD);
      high_.reset();
      odd_.reset();
    }
  }

  int fd_;
  std::string& raw_;
  const std::uint64_t size_;
  std::uint64_t done_ = 0;  // bytes read so far
  bool at_end_ = false;
  bool started_ = false;
  bool utf16_ = false;
  bool big_endian_ = false;
  std::optional<char32_t> high_;
  std::optional<char> odd_;
};

// A text that every match of the regular expression `p` contains (the longest plain run
// outside groups, classes and optional parts), or empty when none can be told safely.
std::string required_literal(std::string_view p) {
  if (p.find("(?") != std::string_view::npos || p.find("\\Q") != std::string_view::npos) return {};
  std::string best, run;
  std::size_t last_char = std::string::npos;  // where the run's last character begins
  auto cut = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
    last_char = std::string::npos;
  };
  auto drop_last = [&] {
    if (last_char != std::string::npos) run.resize(last_char);
    cut();
  };
  for (std::size_t i = 0; i < p.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '\\') {
      if (i + 1 >= p.size()) return {};
      unsigned char n = static_cast<unsigned char>(p[++i]);
      if (std::isalnum(n) || n >= 0x80) {
        cut();  // \w, \d, \b, \x41, \pL ...: not plain text
        continue;
      }
      last_char = run.size();
      run += static_cast<char>(n);
    } else if (c == '[') {
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') j += p[j] == '\\' ? 2 : 1;
      if (j >= p.size()) return {};
      i = j;
      cut();
    } else if (c == '(') {
      int depth = 1;
      std::size_t j = i + 1;
      for (; j < p.size() && depth > 0; ++j) {
        if (p[j] == '\\') {
          ++j;
        } else if (p[j] == '(') {
          ++depth;
        } else if (p[j] == ')') {
          --depth;
        }
      }
      if (depth > 0) return {};
      i = j - 1;
      cut();
    } else if (c == '|' || c == ')') {
      return {};
    } else if (c == '*' || c == '?' || c == '{') {
      drop_last();
      if (c == '{') {
        auto close = p.find('}', i);
        if (close == std::string_view::npos) return {};
        i = close;
      }
    } else if (c == '+' || c == '.' || c == '^' || c == '$') {
      cut();
    } else {
      if (c < 0x80 || (c & 0xC0) != 0x80) last_char = run.size();
      run += static_cast<char>(c);
    }
  }
  cut();
  return best;
}

#if defined(__x86_64__)
bool have_avx2() {
  // Asked on first use, not from a static initializer that may run before the CPU is probed.
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

// 32 bytes at a time, counted in byte lanes that are summed before they can overflow.
__attribute__((target("avx2"))) std::uint64_t count_newlines_avx2(const char* p, std::size_t n) {
  const __m256i nl = _mm256_set1_epi8('\n');
  std::uint64_t total = 0;
  std::size_t i = 0;
  while (n - i >= 32) {
    const std::size_t rounds = std::min<std::size_t>((n - i) / 32, 255);
    __m256i lanes = _mm256_setzero_si256();
    for (std::size_t r = 0; r < rounds; ++r, i += 32) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(x, nl));  // a hit is -1
    }
    const __m256i sums = _mm256_sad_epu8(lanes, _mm256_setzero_si256());
    total += static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0)) +
             static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 1)) +
             static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 2)) +
             static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 3));
  }
  return total + static_cast<std::uint64_t>(std::count(p + i, p + n, '\n'));
}
#endif

std::uint64_t count_newlines(const char* p, std::size_t n) {
#if defined(__x86_64__)
  if (n >= 64 && have_avx2()) return count_newlines_avx2(p, n);
#endif
  return static_cast<std::uint64_t>(std::count(p, p + n, '\n'));
}

// Whether a match starting at `s` lies after the last line break of the lines that end at
// `end`, where there is no line (a pattern that matches the empty text finds one there).
bool after_last_line(const std::string& data, std::size_t s, std::size_t end) {
  return s == end && end > 0 && data[end - 1] == '\n';
}

// Lines longer than this are searched in windows of this size (overlapping by
// `kLongLineOverlap`) instead of being held whole; only their first bytes are kept for the
// result, which shows no more than `kMaxLineBytes` of a line anyway.
constexpr std::size_t kLongLine = 1u << 20;
constexpr std::size_t kLongLineOverlap = 64u << 10;
constexpr std::size_t kLineHead = kMaxLineBytes + 16;

// Collects one file's results and decides when only the binary test is left to do.
struct FileSink {
  const std::string& path;
  GrepOutputMode mode;
  std::uint64_t need;  // content mode: matches worth keeping from this file
  FileHits& hits;
  bool saturated = false;

  void on_match(std::string_view bytes, std::uint64_t line_number, std::uint64_t line_count,
                std::vector<std::string> before) {
    ++hits.count;
    if (mode == GrepOutputMode::FilesWithMatches) {
      saturated = true;
      return;
    }
    if (mode == GrepOutputMode::Content) {
      GrepMatch m;
      m.path = path;
      m.text = format_match_line(bytes);
      m.before = std::move(before);
      m.line_number = line_number;
      m.line_count = line_count;
      hits.matches.push_back(std::move(m));
      if (hits.matches.size() >= need) saturated = true;
    }
  }
};

// The whole file in memory, matches may span lines.
bool search_multiline(FileSource& src, std::string& data, const GrepMatcher& matcher,
                      const GrepSearchSettings& settings, FileSink& sink, bool& binary) {
  const bool content = sink.mode == GrepOutputMode::Content;
  // Room for the whole file at once (as it was at open), so that reading it copies nothing.
  if (src.size() != kUnknownSize && src.size() <= kMaxMultilineBytes) {
    data.reserve(static_cast<std::size_t>(src.size()) + kChunk);
  }
  for (;;) {
    std::size_t old = data.size();
    long n = src.fill(data);
    if (n < 0) return false;
    if (n == 0) break;
    if (std::memchr(data.data() + old, 0, data.size() - old)) {
      binary = true;
      return true;
    }
    if (data.size() > kMaxMultilineBytes) return false;
  }
  if (data.empty()) return true;
  std::size_t pos = 0, cursor = 0;
  std::uint64_t line_no = 1;  // line number at `cursor`
  std::uint64_t after_left = 0;
  const std::size_t size = data.size();
  auto next_line = [&](std::size_t at) {
    const void* nl = std::memchr(data.data() + at, '\n', size - at);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) + 1 : size;
  };
  auto flush_after = [&](std::size_t limit) {
    while (after_left > 0 && cursor < limit && !sink.hits.matches.empty()) {
      std::size_t e = next_line(cursor);
      sink.hits.matches.back().after.push_back(format_match_line(std::string_view(data).substr(cursor, e - cursor)));
      cursor = e;
      ++line_no;
      --after_left;
    }
  };
  while (pos < size && !sink.saturated) {
    std::size_t s = 0, e = 0;
    if (!matcher.find(data, pos, size, s, e) || after_last_line(data, s, size)) break;
    const void* prev = s > pos ? ::memrchr(data.data() + pos, '\n', s - pos) : nullptr;
    std::size_t ls = prev ? static_cast<std::size_t>(static_cast<const char*>(prev) - data.data()) + 1 : pos;
    std::size_t last = e > s ? e - 1 : s;
    std::size_t le = last < size ? next_line(last) : size;
    if (content) flush_after(ls);
    std::vector<std::string> before;
    if (content) {
      // Lines between the cursor and the match: the last few are before-context.
      std::vector<std::pair<std::size_t, std::size_t>> spans;
      std::size_t c = settings.before_context == 0 ? ls : cursor;
      if (settings.before_context == 0) line_no += count_newlines(data.data() + cursor, ls - cursor);
      while (c < ls) {
        std::size_t n2 = next_line(c);
        spans.emplace_back(c, n2);
        c = n2;
      }
      line_no += spans.size();
      std::size_t take = std::min<std::size_t>(spans.size(), settings.before_context);
      for (std::size_t k = spans.size() - take; k < spans.size(); ++k) {
        before.push_back(format_match_line(std::string_view(data).substr(spans[k].first, spans[k].second - spans[k].first)));
      }
    }
    std::string_view text = std::string_view(data).substr(ls, le - ls);
    std::string_view trimmed = text;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
    std::uint64_t line_count = 1 + count_newlines(trimmed.data(), trimmed.size());
    sink.on_match(text, line_no, line_count, std::move(before));
    if (content) {
      line_no += count_newlines(text.data(), text.size());
      cursor = le;
      after_left = settings.after_context;
    }
    pos = le;
  }
  if (content && !sink.saturated) flush_after(size);
  return true;
}

// Line by line through the reused buffer; a line never costs more than `kLongLine` plus a
// read's worth of memory.
class LineSearch {
 public:
  LineSearch(const GrepMatcher& matcher, const GrepSearchSettings& settings, FileSink& sink)
      : matcher_(matcher), settings_(settings), sink_(sink) {
    content_ = sink.mode == GrepOutputMode::Content;
    with_context_ = content_ && (settings.before_context > 0 || settings.after_context > 0);
  }

  // Searches the file; false on a read error.
  bool run(FileSource& src, std::string& data, bool& binary) {
    std::size_t pos = 0;
    bool eof = false;
    while (!eof) {
      std::size_t old = data.size();
      long n = src.fill(data);
      if (n < 0) return false;
      if (n == 0) eof = true;
      if (data.size() > old && std::memchr(data.data() + old, 0, data.size() - old)) {
        binary = true;
        return true;
      }
      if (sink_.saturated) {
        data.clear();
        pos = 0;
        continue;
      }
      if (long_) {
        // Inside a long line: find its end, look for a match in the window, keep an overlap.
        const void* nl = std::memchr(data.data() + old, '\n', data.size() - old);
        std::size_t seg_end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) : data.size();
        std::size_t s = 0, e = 0;
        if (!long_matched_) long_matched_ = matcher_.find(data, 0, seg_end, s, e);
        if (!nl && !eof) {
          if (data.size() > kLongLineOverlap) data.erase(0, data.size() - kLongLineOverlap);
          continue;
        }
        line(long_head_, long_matched_);
        long_ = false;
        data.erase(0, nl ? seg_end + 1 : data.size());
        pos = 0;
        if (sink_.saturated) continue;
      }
      std::size_t end;
      if (eof) {
        end = data.size();
      } else {
        const void* nl = pos < data.size() ? ::memrchr(data.data() + pos, '\n', data.size() - pos) : nullptr;
        end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) + 1 : pos;
      }
      if (end > pos) search_lines(data, pos, end);
      pos = end;
      if (!eof && !sink_.saturated && data.size() - pos > kLongLine) {
        // A line this long is searched in windows from here on.
        long_ = true;
        long_head_.assign(data, pos, kLineHead);
        std::size_t s = 0, e = 0;
        long_matched_ = matcher_.find(data, pos, data.size(), s, e);
        data.erase(0, data.size() - kLongLineOverlap);
        pos = 0;
        continue;
      }
      if (sink_.saturated) {
        data.clear();
        pos = 0;
        continue;
      }
      data.erase(0, pos);
      pos = 0;
    }
    return true;
  }

 private:
  // One whole line (or the head of a long one) and whether it matched.
  void line(std::string_view text, bool matched) {
    if (matched) {
      std::vector<std::string> before(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
      pending_.clear();
      sink_.on_match(text, line_no_, 1, std::move(before));
      after_left_ = settings_.after_context;
    } else if (with_context_) {
      if (after_left_ > 0 && !sink_.hits.matches.empty()) {
        sink_.hits.matches.back().after.push_back(format_match_line(text));
        --after_left_;
      } else if (settings_.before_context > 0) {
        pending_.push_back(format_match_line(text));
        if (pending_.size() > settings_.before_context) pending_.pop_front();
      }
    }
    ++line_no_;
  }

  // Lines in data[pos, stop) that hold no match: the after-context of the last match first,
  // then the last few, kept as before-context of the next match; the lines between are only
  // counted, never looked at one by one.
  void context_lines(const std::string& data, std::size_t pos, std::size_t stop) {
    auto line_end = [&](std::size_t at) {
      const void* nl = std::memchr(data.data() + at, '\n', stop - at);
      return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) + 1 : stop;
    };
    while (pos < stop && after_left_ > 0 && !sink_.hits.matches.empty()) {
      std::size_t next = line_end(pos);
      line(std::string_view(data).substr(pos, next - pos), false);
      pos = next;
    }
    if (pos >= stop) return;
    std::size_t from = stop;
    for (std::uint64_t k = 0; k < settings_.before_context && from > pos; ++k) {
      // The start of the line that ends just before `from`.
      const void* nl = from - 1 > pos ? ::memrchr(data.data() + pos, '\n', from - 1 - pos) : nullptr;
      from = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) + 1 : pos;
    }
    line_no_ += count_newlines(data.data() + pos, from - pos);
    while (from < stop) {
      std::size_t next = line_end(from);
      line(std::string_view(data).substr(from, next - from), false);
      from = next;
    }
  }

  // The complete lines in data[pos, end).
  void search_lines(const std::string& data, std::size_t pos, std::size_t end) {
    if (with_context_) {
      while (pos < end && !sink_.saturated) {
        std::size_t s = 0, e = 0;
        const bool hit = matcher_.find(data, pos, end, s, e) && !after_last_line(data, s, end);
        // Lines without a match run up to `stop`, the matching line from there to `next`.
        std::size_t stop = end, next = end;
        if (hit) {
          const void* prev = s > pos ? ::memrchr(data.data() + pos, '\n', s - pos) : nullptr;
          stop = prev ? static_cast<std::size_t>(static_cast<const char*>(prev) - data.data()) + 1 : pos;
          const void* nl = s < end ? std::memchr(data.data() + s, '\n', end - s) : nullptr;
          next = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) + 1 : end;
        }
        context_lines(data, pos, stop);
        if (!hit) return;
        line(std::string_view(data).substr(stop, next - stop), true);
        pos = next;
      }
      return;
    }
    while (pos < end && !sink_.saturated) {
      std::size_t s = 0, e = 0;
      if (!matcher_.find(data, pos, end, s, e) || after_last_line(data, s, end)) {
        if (content_) line_no_ += count_newlines(data.data() + pos, end - pos);
        return;
      }
      const void* prev = s > pos ? ::memrchr(data.data() + pos, '\n', s - pos) : nullptr;
      std::size_t ls = prev ? static_cast<std::size_t>(static_cast<const char*>(prev) - data.data()) + 1 : pos;
      const void* nl = s < end ? std::memchr(data.data() + s, '\n', end - s) : nullptr;
      std::size_t next = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) + 1 : end;
      if (content_) line_no_ += count_newlines(data.data() + pos, ls - pos);
      sink_.on_match(std::string_view(data).substr(ls, next - ls), line_no_, 1, {});
      if (content_) ++line_no_;
      pos = next;
    }
  }

  const GrepMatcher& matcher_;
  const GrepSearchSettings& settings_;
  FileSink& sink_;
  bool content_ = false;
  bool with_context_ = false;
  std::uint64_t line_no_ = 1;
  std::deque<std::string> pending_;
  std::uint64_t after_left_ = 0;
  bool long_ = false;
  bool long_matched_ = false;
  std::string long_head_;
};

}  // namespace

namespace {

// A rough rank of how often a byte occurs in source code and prose (higher: more often), to
// pick the needle's bytes that give the fewest false candidates.
int byte_commonness(unsigned char c) {
  if (c == ' ' || c == '\n' || c == '\t') return 250;
  if (std::strchr("etaoinsrlcdhu", c) && c != 0) return 200;
  if (c >= 'a' && c <= 'z') return 150;
  if (std::strchr("_()[];,.:<>*&=/{}#-\"'", c) && c != 0) return 120;
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return 80;
  return 40;
}

// Whether `c` is an ASCII letter: then it stands for both of its cases when folding.
bool ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// The bit that tells an ASCII letter's cases apart, or 0 where the byte must match exactly.
unsigned char fold_bit(char c, bool fold) { return fold && ascii_letter(static_cast<unsigned char>(c)) ? 0x20 : 0; }

bool equal_at(const char* p, const std::string& needle, bool fold) {
  if (!fold) return std::memcmp(p, needle.data(), needle.size()) == 0;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    const unsigned char bit = fold_bit(needle[i], true);
    if ((static_cast<unsigned char>(p[i]) | bit) != (static_cast<unsigned char>(needle[i]) | bit)) return false;
  }
  return true;
}

const char* find_pair_scalar(const char* p, std::size_t n, const std::string& needle, std::size_t first,
                             std::size_t second, bool fold, std::size_t from) {
  const std::size_t m = needle.size();
  const unsigned char fa = fold_bit(needle[first], fold), fb = fold_bit(needle[second], fold);
  const unsigned char a = static_cast<unsigned char>(needle[first]) | fa;
  const unsigned char b = static_cast<unsigned char>(needle[second]) | fb;
  for (std::size_t i = from; i + m <= n; ++i) {
    if ((static_cast<unsigned char>(p[i + first]) | fa) == a && (static_cast<unsigned char>(p[i + second]) | fb) == b &&
        equal_at(p + i, needle, fold)) {
      return p + i;
    }
  }
  return nullptr;
}

#if defined(__x86_64__)
// 32 positions at a time: a candidate holds both chosen bytes at their offsets (either case
// of a letter when folding).
__attribute__((target("avx2"))) const char* find_pair_avx2(const char* p, std::size_t n, const std::string& needle,
                                                            std::size_t first, std::size_t second, bool fold) {
  const std::size_t m = needle.size();
  const char fa = static_cast<char>(fold_bit(needle[first], fold));
  const char fb = static_cast<char>(fold_bit(needle[second], fold));
  const __m256i a = _mm256_set1_epi8(static_cast<char>(needle[first] | fa));
  const __m256i b = _mm256_set1_epi8(static_cast<char>(needle[second] | fb));
  const __m256i ma = _mm256_set1_epi8(fa);
  const __m256i mb = _mm256_set1_epi8(fb);
  const std::size_t starts = n - m + 1;  // positions where the needle fits
  std::size_t i = 0;
  // Both loads end at most at p + i + 31 + m - 1 < p + n.
  for (; i + 32 <= starts; i += 32) {
    const __m256i x = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + first)), ma);
    const __m256i y = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + second)), mb);
    auto mask = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(x, a), _mm256_cmpeq_epi8(y, b))));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (equal_at(p + at, needle, fold)) return p + at;
      mask &= mask - 1;
    }
  }
  return find_pair_scalar(p, n, needle, first, second, fold, i);
}
#endif

// The longest run of `text` whose every case-insensitive match is a run of the same length
// that differs from it only in the case of ASCII letters: ASCII bytes other than the line
// break and the letters k and s, which also match the Kelvin sign and the long s.
std::string fixed_width_run(std::string_view text) {
  std::string_view best;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool fits = i < text.size() && static_cast<unsigned char>(text[i]) < 0x80 && text[i] != '\n' &&
                      (text[i] | 0x20) != 'k' && (text[i] | 0x20) != 's';
    if (fits) continue;
    if (i - start > best.size()) best = text.substr(start, i - start);
    start = i + 1;
  }
  return std::string(best);
}

}  // namespace

SubstringFinder::SubstringFinder(std::string needle, bool fold_case)
    : needle_(std::move(needle)), fold_(fold_case) {
  // The least common byte, then the least common one at another offset, where a byte other
  // than the first one counts as rarer than a repeat of it.
  auto key = [&](std::size_t k) {
    const char c = needle_[k];
    return static_cast<unsigned char>(fold_ && ascii_letter(static_cast<unsigned char>(c)) ? (c | 0x20) : c);
  };
  auto commonness = [&](std::size_t k) { return byte_commonness(key(k)); };
  for (std::size_t i = 1; i < needle_.size(); ++i) {
    if (commonness(i) < commonness(first_)) first_ = i;
  }
  auto rank = [&](std::size_t k) { return commonness(k) + (key(k) == key(first_) ? 1000 : 0); };
  second_ = first_;
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    if (i != first_ && (second_ == first_ || rank(i) < rank(second_))) second_ = i;
  }
}

const char* SubstringFinder::find(const char* p, std::size_t n) const {
  const std::size_t m = needle_.size();
  if (m == 0) return p;
  if (n < m) return nullptr;
  if (m == 1 && !fold_) return static_cast<const char*>(std::memchr(p, needle_[0], n));
#if defined(__x86_64__)
  if (have_avx2()) return find_pair_avx2(p, n, needle_, first_, second_, fold_);
#endif
  if (!fold_) return static_cast<const char*>(::memmem(p, n, needle_.data(), m));
  return find_pair_scalar(p, n, needle_, first_, second_, fold_, 0);
}

std::expected<GrepMatcher, std::string> GrepMatcher::compile(const std::string& pattern, bool literal,
                                                             bool case_insensitive, bool multiline) {
  GrepMatcher m;
  m.multiline_ = multiline;
  if (!case_insensitive && !pattern.empty() && pattern.find('\n') == std::string::npos &&
      (literal || !has_meta(pattern))) {
    m.use_needle_ = true;
    m.needle_ = SubstringFinder(pattern);
    return m;
  }
  std::string body = literal ? RE2::QuoteMeta(pattern) : pattern;
  if (!literal && nesting_depth(body) > kMaxNesting) return std::unexpected("regex nesting limit exceeded");
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_case_sensitive(!case_insensitive);
  opts.set_max_mem(std::int64_t{1} << 30);
  opts.set_never_nl(!multiline);
  opts.set_dot_nl(multiline);
  std::string full = (multiline ? "(?ms)" : "(?m)") + body;
  auto re = std::make_unique<RE2>(full, opts);
  if (!re->ok()) return std::unexpected(re->error());
  m.re_ = std::move(re);
  if (!multiline) {
    // A text every match holds; matching without regard to case, the part of it whose matches
    // differ only in the case of ASCII letters, and not a single letter (of either case it
    // would send nearly every line to the regex).
    std::string run = literal ? pattern : required_literal(pattern);
    if (case_insensitive) run = fixed_width_run(run);
    const bool worth_it = case_insensitive ? run.size() >= 2 : !literal && !run.empty();
    if (worth_it) m.prefilter_ = SubstringFinder(std::move(run), case_insensitive);
  }
  return m;
}

GrepMatcher::GrepMatcher(GrepMatcher&&) noexcept = default;
GrepMatcher& GrepMatcher::operator=(GrepMatcher&&) noexcept = default;
GrepMatcher::~GrepMatcher() = default;

bool GrepMatcher::find(std::string_view text, std::size_t from, std::size_t to, std::size_t& start,
                       std::size_t& end) const {
  if (use_needle_) {
    const char* hit = needle_.find(text.data() + from, to - from);
    if (!hit) return false;
    start = static_cast<std::size_t>(hit - text.data());
    end = start + needle_.needle().size();
    return true;
  }
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece sub;
  if (const std::string& run = prefilter_.needle(); !run.empty()) {
    // Every match holds this text and no match spans lines: only the lines holding it are
    // given to the regex, one at a time, and the text between them is skipped by the
    // substring search alone (a line where the regex fails does not send it scanning on).
    while (to - from >= run.size()) {
      const char* hit = prefilter_.find(text.data() + from, to - from);
      if (!hit) return false;
      std::size_t at = static_cast<std::size_t>(hit - text.data());
      const void* prev = at > from ? ::memrchr(text.data() + from, '\n', at - from) : nullptr;
      std::size_t ls = prev ? static_cast<std::size_t>(static_cast<const char*>(prev) - text.data()) + 1 : from;
      const void* nl = std::memchr(text.data() + at, '\n', to - at);
      std::size_t le = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : to;
      if (re_->Match(whole, ls, le, RE2::UNANCHORED, &sub, 1)) {
        start = static_cast<std::size_t>(sub.data() - text.data());
        end = start + sub.size();
        return true;
      }
      if (le >= to) return false;
      from = le + 1;
    }
    return false;
  }
  if (!re_->Match(whole, from, to, RE2::UNANCHORED, &sub, 1)) return false;
  start = static_cast<std::size_t>(sub.data() - text.data());
  end = start + sub.size();
  return true;
}

std::string format_match_line(std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() > kMaxLineBytes) {
    text.resize(utf8_floor(text, kMaxLineBytes));
    text += "\xE2\x80\xA6";
  }
  return text;
}

FileHits search_open_file(int fd, std::uint64_t size, const std::string& path, const GrepMatcher& matcher,
                          const GrepSearchSettings& settings, GrepOutputMode mode, std::uint64_t need,
                          GrepBuffers& buffers) {
  FileHits hits;
  FileSource src(fd, buffers.raw, size);
  std::string& data = buffers.data;
  data.clear();
  FileSink sink{path, mode, need, hits};
  bool ok;
  if (matcher.multiline()) {
    ok = search_multiline(src, data, matcher, settings, sink, hits.binary);
  } else {
    LineSearch search(matcher, settings, sink);
    ok = search.run(src, data, hits.binary);
  }
  // A huge buffer from one odd file is not kept for the next ones.
  if (data.capacity() > 4 * kLongLine) std::string().swap(data);
  if (!ok && !hits.binary) hits.unreadable = true;
  if (hits.binary || hits.unreadable) {
    hits.matches.clear();
    hits.count = 0;
  }
  return hits;
}

std::uint64_t matches_wanted(const GrepPage& page) {
  if (page.mode != GrepOutputMode::Content) return 1;
  std::uint64_t skip = page.offset > page.met ? page.offset - page.met : 0;
  std::uint64_t room = page.page_size > page.matches.size() ? page.page_size - page.matches.size() : 0;
  std::uint64_t need = skip + room;
  return need == UINT64_MAX ? need : need + 1;
}

bool place_file_hits(GrepPage& page, const std::string& path, FileHits&& hits) {
  if (hits.binary) {
    ++page.skipped_files;
    return true;
  }
  if (hits.unreadable) {
    ++page.unreadable_files;
    return true;
  }
  if (hits.count == 0) return true;
  switch (page.mode) {
    case GrepOutputMode::Content:
      for (auto& m : hits.matches) {
        ++page.met;
        if (page.met <= page.offset) continue;
        if (page.matches.size() >= page.page_size) {
          page.has_more = true;
          return false;
        }
        page.matches.push_back(std::move(m));
      }
      return true;
    case GrepOutputMode::FilesWithMatches:
    case GrepOutputMode::Count:
      ++page.met;
      if (page.met <= page.offset) return true;
      if (page.files.size() + page.counts.size() >= page.page_size) {
        page.has_more = true;
        return false;
      }
      if (page.mode == GrepOutputMode::Count) {
        page.counts[path] = hits.count;
      } else {
        page.files.push_back(path);
      }
      return true;
  }
  return true;
}

bool grep_search_file(const std::string& path, const GrepMatcher& matcher, const GrepSearchSettings& settings,
                      GrepPage& page, GrepBuffers& buffers) {
  auto opened = open_regular_file(path);
  if (!opened) {
    ++page.unreadable_files;
    return true;
  }
  FileHits hits =
      search_open_file(*opened, kUnknownSize, path, matcher, settings, page.mode, matches_wanted(page), buffers);
  return place_file_hits(page, path, std::move(hits));
}

}  // namespace quorvane::tools::files
