// Ordered placement of hits searched in parallel.
#include "tools/files/parallel_grep.hpp"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/async/blocking.hpp"

namespace quorvane::tools::files {

ParallelGrep::ParallelGrep(const GrepMatcher& matcher, const GrepSearchSettings& settings, GrepPage& page,
                           unsigned workers)
    : matcher_(matcher), settings_(settings), page_(page), window_(std::max<std::size_t>(4, 4 * (workers + 1))) {
  running_ = workers;
  for (unsigned i = 0; i < workers; ++i) support::detail::submit_blocking([this] { work(); });
}

ParallelGrep::~ParallelGrep() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  ended_ = true;
  work_ready_.notify_all();
  item_done_.wait(lock, [&] { return running_ == 0; });
  for (auto& item : items_) {
    if (!item->claimed && item->fd >= 0) ::close(item->fd);
  }
}

unsigned ParallelGrep::default_workers() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n == 0 ? 1u : n, 1u, 12u) - 1;  // the calling thread is the last one
}

void ParallelGrep::search(Item& item, GrepBuffers& buffers) {
  if (item.fd < 0) {
    item.hits.unreadable = true;
    return;
  }
  item.hits = search_open_file(item.fd, item.path, matcher_, settings_, page_.mode, item.need, buffers);
}

void ParallelGrep::work() {
  GrepBuffers buffers;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return closing_ || unclaimed_from_ < items_.size(); });
    if (closing_) break;
    Item& item = *items_[unclaimed_from_++];
    item.claimed = true;
    if (ended_) {
      if (item.fd >= 0) ::close(item.fd);
      item.done = true;
      item_done_.notify_all();
      continue;
    }
    lock.unlock();
    search(item, buffers);
    lock.lock();
    item.done = true;
    item_done_.notify_all();
  }
  --running_;
  item_done_.notify_all();
}

bool ParallelGrep::help(std::unique_lock<std::mutex>& lock) {
  if (unclaimed_from_ >= items_.size()) return false;
  Item& item = *items_[unclaimed_from_++];
  item.claimed = true;
  lock.unlock();
  search(item, own_buffers_);
  lock.lock();
  item.done = true;
  return true;
}

void ParallelGrep::place_ready() {
  while (!items_.empty() && items_.front()->done) {
    std::unique_ptr<Item> item = std::move(items_.front());
    items_.pop_front();
    --unclaimed_from_;
    if (!ended_ && !place_file_hits(page_, item->path, std::move(item->hits))) ended_ = true;
  }
}

bool ParallelGrep::submit(int fd, std::string path) {
  std::unique_lock lock(mutex_);
  place_ready();
  if (ended_) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  auto item = std::make_unique<Item>();
  item->fd = fd;
  item->path = std::move(path);
  // What the page can still use now; it only shrinks while earlier files are placed.
  item->need = matches_wanted(page_);
  items_.push_back(std::move(item));
  work_ready_.notify_one();
  // Keep the window small: search on this thread too, or wait for the front.
  while (items_.size() >= window_ && !ended_) {
    if (!help(lock)) item_done_.wait(lock, [&] { return items_.front()->done; });
    place_ready();
  }
  return !ended_;
}

void ParallelGrep::finish() {
  std::unique_lock lock(mutex_);
  while (!items_.empty()) {
    place_ready();
    if (items_.empty()) break;
    if (!help(lock)) item_done_.wait(lock, [&] { return items_.front()->done; });
  }
}

}  // namespace quorvane::tools::files
