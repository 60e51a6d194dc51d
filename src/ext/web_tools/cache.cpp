// The page cache of fetch-url: first in, first out, with a time-to-live, an entry limit and
// a byte limit over what the entries keep. Totals saturate instead of wrapping.
#include <limits>

#include "ext/web_tools/internal.hpp"

namespace quorvane::ext::web_tools {

namespace {

// Compares b with the room left above a before adding, so the sum itself never wraps: with a two
// below the maximum, b = 2 still adds exactly and b = 3 gives the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// A limit of zero becomes 1 rather than "off". The time-to-live is capped at 2147483647 seconds,
// which fits the signed seconds type and, at about 2.1e18 nanoseconds, still fits a 64-bit
// nanosecond clock duration.
FetchCache::FetchCache(std::uint64_t ttl_secs, std::uint64_t max_entries, std::uint64_t max_bytes, Clock clock)
    : max_entries_(max_entries == 0 ? 1 : max_entries),
      max_bytes_(max_bytes == 0 ? 1 : max_bytes),
      ttl_(std::chrono::seconds(ttl_secs == 0 ? 1 : static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                        ttl_secs, std::numeric_limits<std::int32_t>::max())))),
      clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point FetchCache::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool FetchCache::expired(const CachedFetch& entry, std::chrono::steady_clock::time_point now) const {
  // An entry stamped at or after `now` counts as fresh, which also covers an injected clock that
  // steps back. An age exactly equal to the time-to-live is still fresh.
  if (now <= entry.inserted_at) return false;
  return now - entry.inserted_at > ttl_;
}

void FetchCache::remove_locked(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // The total may have saturated and so be smaller than the true sum of weights; stopping at 0
  // keeps the subtraction from wrapping.
  total_bytes_ = it->second.weight > total_bytes_ ? 0 : total_bytes_ - it->second.weight;
  entries_.erase(it);
}

void FetchCache::purge_expired_locked(std::chrono::steady_clock::time_point now) {
  // Keys are gathered first because erasing inside the range-for would invalidate its iterator.
  std::vector<std::string> stale;
  for (const auto& [key, entry] : entries_) {
    if (expired(entry, now)) stale.push_back(key);
  }
  for (const auto& key : stale) remove_locked(key);
}

std::optional<CachedFetch> FetchCache::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto t = now();
  purge_expired_locked(t);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (expired(it->second, t)) {
    remove_locked(key);
    return std::nullopt;
  }
  return it->second;
}

void FetchCache::put(const std::string& key, std::string content, std::string content_type, std::uint64_t bytes,
                     std::uint16_t status) {
  std::lock_guard lock(mutex_);
  auto t = now();
  purge_expired_locked(t);
  // Dropping the old entry first takes its weight out of the total; overwriting it in place would
  // count the key twice.
  remove_locked(key);
  std::uint64_t weight = saturating_add(saturating_add(key.size(), content.size()),
                                        saturating_add(content_type.size(), kCacheEntryOverheadBytes));
  total_bytes_ = saturating_add(total_bytes_, weight);
  entries_[key] = CachedFetch{std::move(content), std::move(content_type), t, bytes, status, weight};
  // An entry heavier than the whole byte limit pushes out the others and then itself, so a put may
  // leave nothing behind.
  while (entries_.size() > max_entries_ || (!entries_.empty() && total_bytes_ > max_bytes_)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.inserted_at < oldest->second.inserted_at) oldest = it;
    }
    // The argument refers to the key inside the entry being erased, so remove_locked must not read
    // it after its erase.
    remove_locked(oldest->first);
  }
}

std::size_t FetchCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t FetchCache::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

std::shared_ptr<FetchCache> make_cache(const FetchConfig& fetch) {
  return std::make_shared<FetchCache>(fetch.cache_ttl_secs, fetch.cache_max_entries, fetch.cache_max_bytes);
}

}  // namespace quorvane::ext::web_tools
