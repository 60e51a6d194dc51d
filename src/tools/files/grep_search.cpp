// The line searcher of `grep`: buffered reads, UTF-16 transcoding, NUL detection, fast
// match-to-line mapping, context lines and per-file paging.
#include "tools/files/grep_search.hpp"
#include "core/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>

#include "tools/files/text_util.hpp"

namespace quorvane::tools::files {
namespace {

using core::append_utf8;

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
  FileSource(int fd, std::string& raw) : fd_(fd), raw_(raw) {}
  ~FileSource() { ::close(fd_); }

  // Appends the next piece of text to `out`; 0 at the end; -1 (errno kept) on failure.
  long fill(std::string& out) {
    if (!started_) {
      started_ = true;
      raw_.resize(kChunk);
      long n = read_some(raw_.data(), kChunk);
      if (n <= 0) return n;
      std::string_view head(raw_.data(), static_cast<std::size_t>(n));
      if (head.starts_with("\xEF\xBB\xBF")) {
        out.append(head.substr(3));
        return n - 3 > 0 ? n - 3 : fill(out);
      }
      if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF")) {
        big_endian_ = head[0] == '\xFE';
        utf16_ = true;
        std::size_t before = out.size();
        decode16(head.substr(2), out, false);
        long produced = static_cast<long>(out.size() - before);
        return produced > 0 ? produced : fill(out);
      }
      out.append(head);
      return n;
    }
    if (!utf16_) {
      std::size_t before = out.size();
      out.resize(before + kChunk);
      long n = read_some(out.data() + before, kChunk);
      out.resize(before + static_cast<std::size_t>(std::max(0L, n)));
      return n;
    }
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
  long read_some(char* dst, std::size_t cap) {
    for (;;) {
      ssize_t n = ::read(fd_, dst, cap);
      if (n < 0 && errno == EINTR) continue;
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
          append_utf8(out, 0x10000 + ((hi - 0xD800) << 10) + (u - 0xDC00));
          return;
        }
        append_utf8(out, 0xFFFD);
      }
      if (u >= 0xD800 && u <= 0xDBFF) {
        high_ = u;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        append_utf8(out, 0xFFFD);
      } else {
        append_utf8(out, u);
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
      if (high_ || odd_) append_utf8(out, 0xFFFD);
      high_.reset();
      odd_.reset();
    }
  }

  int fd_;
  std::string& raw_;
  bool started_ = false;
  bool utf16_ = false;
  bool big_endian_ = false;
  std::optional<char32_t> high_;
  std::optional<char> odd_;
};

std::uint64_t count_newlines(const char* p, std::size_t n) {
  return static_cast<std::uint64_t>(std::count(p, p + n, '\n'));
}

// Collects one file's results and decides when only the binary test is left to do.
struct FileSink {
  const std::string& path;
  const GrepPage& page;
  std::vector<GrepMatch> matches;
  std::uint64_t count = 0;
  std::uint64_t need = 0;  // content mode: matches worth keeping from this file
  bool saturated = false;

  void on_match(std::string_view bytes, std::uint64_t line_number, std::uint64_t line_count,
                std::vector<std::string> before) {
    ++count;
    if (page.mode == GrepOutputMode::FilesWithMatches) {
      saturated = true;
      return;
    }
    if (page.mode == GrepOutputMode::Content) {
      GrepMatch m;
      m.path = path;
      m.text = format_match_line(bytes);
      m.before = std::move(before);
      m.line_number = line_number;
      m.line_count = line_count;
      matches.push_back(std::move(m));
      if (matches.size() >= need) saturated = true;
    }
  }
};

}  // namespace

std::expected<GrepMatcher, std::string> GrepMatcher::compile(const std::string& pattern, bool literal,
                                                             bool case_insensitive, bool multiline) {
  GrepMatcher m;
  m.multiline_ = multiline;
  if (!case_insensitive && !pattern.empty() && pattern.find('\n') == std::string::npos &&
      (literal || !has_meta(pattern))) {
    m.use_needle_ = true;
    m.needle_ = pattern;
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
  return m;
}

GrepMatcher::GrepMatcher(GrepMatcher&&) noexcept = default;
GrepMatcher& GrepMatcher::operator=(GrepMatcher&&) noexcept = default;
GrepMatcher::~GrepMatcher() = default;

bool GrepMatcher::find(std::string_view text, std::size_t from, std::size_t to, std::size_t& start,
                       std::size_t& end) const {
  if (use_needle_) {
    if (to - from < needle_.size()) return false;
    const void* hit = ::memmem(text.data() + from, to - from, needle_.data(), needle_.size());
    if (!hit) return false;
    start = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    end = start + needle_.size();
    return true;
  }
  re2::StringPiece sub;
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), from, to, RE2::UNANCHORED, &sub, 1)) return false;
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

bool grep_search_file(const std::string& path, const GrepMatcher& matcher, const GrepSearchSettings& settings,
                      GrepPage& page, GrepBuffers& buffers) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ++page.unreadable_files;
    return true;
  }
  FileSource src(fd, buffers.raw);
  std::string& data = buffers.data;
  data.clear();
  FileSink sink{path, page, {}, 0, 0, false};
  if (page.mode == GrepOutputMode::Content) {
    std::uint64_t skip = page.offset > page.met ? page.offset - page.met : 0;
    std::uint64_t room = page.page_size > page.matches.size() ? page.page_size - page.matches.size() : 0;
    sink.need = skip + room + 1;
  }
  const bool content = page.mode == GrepOutputMode::Content;
  const bool with_context = content && (settings.before_context > 0 || settings.after_context > 0);
  bool binary = false;
  bool failed = false;

  if (matcher.multiline()) {
    for (;;) {
      std::size_t old = data.size();
      long n = src.fill(data);
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      if (std::memchr(data.data() + old, 0, data.size() - old)) {
        binary = true;
        break;
      }
      if (data.size() > kMaxMultilineBytes) {
        failed = true;
        break;
      }
    }
    if (!binary && !failed && !data.empty()) {
      std::size_t pos = 0, cursor = 0;
      std::uint64_t line_no = 1;  // line number at `cursor`
      std::uint64_t after_left = 0;
      const std::size_t size = data.size();
      auto next_line = [&](std::size_t at) {
        const void* nl = std::memchr(data.data() + at, '\n', size - at);
        return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) + 1 : size;
      };
      auto flush_after = [&](std::size_t limit) {
        while (after_left > 0 && cursor < limit && !sink.matches.empty()) {
          std::size_t e = next_line(cursor);
          sink.matches.back().after.push_back(format_match_line(std::string_view(data).substr(cursor, e - cursor)));
          cursor = e;
          ++line_no;
          --after_left;
        }
      };
      while (pos < size && !sink.saturated) {
        std::size_t s = 0, e = 0;
        if (!matcher.find(data, pos, size, s, e)) break;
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
    }
  } else {
    std::size_t pos = 0;
    std::uint64_t line_no = 1;
    std::deque<std::string> pending;
    std::uint64_t after_left = 0;
    bool eof = false;
    while (!eof) {
      std::size_t old = data.size();
      long n = src.fill(data);
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) eof = true;
      if (data.size() > old && std::memchr(data.data() + old, 0, data.size() - old)) {
        binary = true;
        break;
      }
      if (sink.saturated) {
        data.clear();
        pos = 0;
        continue;
      }
      std::size_t end;
      if (eof) {
        end = data.size();
      } else {
        const void* nl = ::memrchr(data.data() + old, '\n', data.size() - old);
        if (!nl) continue;  // the line goes on in the next piece
        end = static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) + 1;
      }
      if (with_context) {
        while (pos < end && !sink.saturated) {
          const void* nl = std::memchr(data.data() + pos, '\n', end - pos);
          std::size_t le = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) : end;
          std::size_t next = nl ? le + 1 : end;
          std::size_t s = 0, e = 0;
          std::string_view line = std::string_view(data).substr(pos, next - pos);
          if (matcher.find(data, pos, le, s, e)) {
            std::vector<std::string> before(std::make_move_iterator(pending.begin()),
                                            std::make_move_iterator(pending.end()));
            pending.clear();
            sink.on_match(line, line_no, 1, std::move(before));
            after_left = settings.after_context;
          } else if (after_left > 0 && !sink.matches.empty()) {
            sink.matches.back().after.push_back(format_match_line(line));
            --after_left;
          } else if (settings.before_context > 0) {
            pending.push_back(format_match_line(line));
            if (pending.size() > settings.before_context) pending.pop_front();
          }
          ++line_no;
          pos = next;
        }
      } else {
        while (pos < end && !sink.saturated) {
          std::size_t s = 0, e = 0;
          if (!matcher.find(data, pos, end, s, e)) {
            if (content) line_no += count_newlines(data.data() + pos, end - pos);
            pos = end;
            break;
          }
          const void* prev = s > pos ? ::memrchr(data.data() + pos, '\n', s - pos) : nullptr;
          std::size_t ls = prev ? static_cast<std::size_t>(static_cast<const char*>(prev) - data.data()) + 1 : pos;
          const void* nl = s < end ? std::memchr(data.data() + s, '\n', end - s) : nullptr;
          std::size_t next = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) + 1 : end;
          if (content) line_no += count_newlines(data.data() + pos, ls - pos);
          sink.on_match(std::string_view(data).substr(ls, next - ls), line_no, 1, {});
          if (content) ++line_no;
          pos = next;
        }
      }
      if (sink.saturated) {
        data.clear();
        pos = 0;
        continue;
      }
      data.erase(0, pos);
      pos = 0;
    }
  }

  if (binary) {
    ++page.skipped_files;
    return true;
  }
  if (failed) {
    ++page.unreadable_files;
    return true;
  }
  if (sink.count == 0) return true;
  switch (page.mode) {
    case GrepOutputMode::Content:
      for (auto& m : sink.matches) {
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
        page.counts[path] = sink.count;
      } else {
        page.files.push_back(path);
      }
      return true;
  }
  return true;
}

}  // namespace quorvane::tools::files
