// Batched, ordered placement of hits searched in parallel.
#include "tools/files/parallel_grep.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/async/blocking.hpp"

namespace quorvane::tools::files {
namespace {

// A batch holds files of at most this many directories (a seal and, often, a wake-up per
// batch: small directories should not make small batches).
constexpr std::size_t kDirsPerBatch = 16;
// The directory descriptors the search holds for waiting files: past this many the walk
// waits (or searches) until earlier batches are placed. A batch being filled may add up to
// `kDirsPerBatch` more.
constexpr std::size_t kHeldDirs = 64;
// Files per batch (one lock round per batch, not per file). A content batch keeps no more
// matches in all than the page can still use, however many files it holds.
constexpr std::size_t kBatchFiles = 64;

// Opens `name` in the directory `dir_fd` for reading if it is a regular file, noting its
// size; -1 otherwise.
int open_regular_at(int dir_fd, const char* name, std::uint64_t& size) {
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer; O_NOFOLLOW keeps a link
  // swapped in meanwhile from leading elsewhere. O_NONBLOCK changes nothing for the
  // regular files that pass the check below, so it stays set.
  int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

}  // namespace

ParallelGrep::Dir::~Dir() {
  if (fd >= 0) ::close(fd);
  held.fetch_sub(1, std::memory_order_relaxed);
}

ParallelGrep::ParallelGrep(const GrepMatcher& matcher, const GrepSearchSettings& settings, GrepPage& page,
                           unsigned workers)
    : matcher_(matcher),
      settings_(settings),
      page_(page),
      mode_(page.mode),
      batch_files_(kBatchFiles),
      window_(std::max<std::size_t>(4, 2 * (workers + 1))) {
  running_ = workers;
  for (unsigned i = 0; i < workers; ++i) support::detail::submit_blocking([this] { work(); });
}

ParallelGrep::~ParallelGrep() {
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    ended_ = true;
    work_ready_.notify_all();
    batch_done_.wait(lock, [&] { return running_ == 0; });
  }
  auto drop = [](Batch& b) {
    for (auto& f : b.files) {
      if (f.fd >= 0) ::close(f.fd);
      f.fd = -1;
    }
  };
  for (auto& b : batches_) drop(*b);
  if (filling_) drop(*filling_);
}

unsigned ParallelGrep::default_workers() {
  unsigned n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::clamp(n == 0 ? 1u : n, 1u, 12u) - 1;  // the calling thread is the last one
}

void ParallelGrep::search(Batch& batch, GrepBuffers& buffers) {
  // Content mode: the matches the page can still use from here on. Once the batch's files
  // hold that many, placing them ends the search before any later file is placed, so those
  // are not searched (a binary file's matches do not count: they are dropped).
  std::uint64_t left = batch.need;
  for (auto& f : batch.files) {
    int fd = f.fd;
    f.fd = -1;
    if (ended_.load(std::memory_order_relaxed) || left == 0) {
      // Nothing more is placed: the file is not searched.
      if (fd >= 0) ::close(fd);
      f.dir.reset();
      continue;
    }
    if (f.dir) {
      fd = open_regular_at(f.dir->fd, f.name.c_str(), f.size);
      f.dir.reset();  // its descriptor goes as soon as no waiting file needs it
    }
    if (fd < 0) {
      f.hits.unreadable = true;
      continue;
    }
    f.hits = search_open_file(fd, f.size, f.path, matcher_, settings_, mode_, left, buffers);
    if (mode_ == GrepOutputMode::Content) left -= std::min<std::uint64_t>(left, f.hits.matches.size());
  }
}

void ParallelGrep::work() {
  GrepBuffers buffers;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!closing_ && unclaimed_from_ >= batches_.size()) {
      ++idle_;
      work_ready_.wait(lock);
      --idle_;
    }
    if (closing_) break;
    Batch& batch = *batches_[unclaimed_from_++];
    batch.claimed = true;
    lock.unlock();
    search(batch, buffers);
    lock.lock();
    batch.done = true;
    if (placer_waiting_ && &batch == batches_.front().get()) batch_done_.notify_all();
  }
  --running_;
  batch_done_.notify_all();
}

bool ParallelGrep::help(std::unique_lock<std::mutex>& lock) {
  if (unclaimed_from_ >= batches_.size()) return false;
  Batch& batch = *batches_[unclaimed_from_++];
  batch.claimed = true;
  lock.unlock();
  search(batch, own_buffers_);
  lock.lock();
  batch.done = true;
  return true;
}

void ParallelGrep::wait_front(std::unique_lock<std::mutex>& lock) {
  if (batches_.front()->done || help(lock)) return;
  placer_waiting_ = true;
  batch_done_.wait(lock, [&] { return batches_.front()->done; });
  placer_waiting_ = false;
}

void ParallelGrep::place_ready() {
  while (!batches_.empty() && batches_.front()->done) {
    std::unique_ptr<Batch> batch = std::move(batches_.front());
    batches_.pop_front();
    --unclaimed_from_;
    for (auto& f : batch->files) {
      if (ended_.load(std::memory_order_relaxed)) break;
      if (!place_file_hits(page_, f.path, std::move(f.hits))) ended_ = true;
    }
  }
}

void ParallelGrep::seal() {
  if (!filling_ || filling_->files.empty()) return;
  // What the page can still use now; it only shrinks while earlier files are placed.
  filling_->need = matches_wanted(page_);
  batches_.push_back(std::move(filling_));
  if (idle_ > 0) work_ready_.notify_one();
}

bool ParallelGrep::submit(int dir_fd, std::uint64_t dir_serial, std::string_view name, std::string path) {
  if (ended_.load(std::memory_order_relaxed)) return false;
  const bool new_dir = dir_serial == 0 || dir_serial != last_serial_;
  bool sealed = false;
  std::unique_lock lock(mutex_, std::defer_lock);
  if (filling_ && (filling_->files.size() >= batch_files_ || (new_dir && filling_dirs_ >= kDirsPerBatch))) {
    lock.lock();
    seal();
    sealed = true;
  }
  if (new_dir) {
    last_dir_.reset();
    last_serial_ = dir_serial;
    if (dir_serial != 0) {
      // Without a descriptor of its own (none left) the search opens the directory's files
      // here instead.
      if (int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0); dup >= 0) last_dir_ = std::make_shared<Dir>(dup, held_dirs_);
    }
  }
  if (!filling_) {
    filling_ = std::make_unique<Batch>();
    filling_->files.reserve(batch_files_);
    filling_dirs_ = 0;
  }
  File file;
  file.path = std::move(path);
  if (last_dir_) {
    file.dir = last_dir_;
    file.name = name;
  } else {
    file.fd = open_regular_at(dir_fd, std::string(name).c_str(), file.size);
  }
  if (new_dir || filling_->files.empty()) ++filling_dirs_;
  filling_->files.push_back(std::move(file));
  if (!sealed) return true;
  place_ready();
  // Keep the window and the descriptors held small: search on this thread too, or wait for
  // the front.
  while (!batches_.empty() && !ended_.load(std::memory_order_relaxed) &&
         (batches_.size() >= window_ || held_dirs_.load(std::memory_order_relaxed) > kHeldDirs)) {
    wait_front(lock);
    place_ready();
  }
  return !ended_.load(std::memory_order_relaxed);
}

void ParallelGrep::finish() {
  std::unique_lock lock(mutex_);
  if (!ended_.load(std::memory_order_relaxed)) seal();
  while (!batches_.empty()) {
    place_ready();
    if (batches_.empty()) break;
    wait_front(lock);
  }
}

}  // namespace quorvane::tools::files
