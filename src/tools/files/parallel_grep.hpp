// The parallel file search of `grep`: the walk hands over files in walk order, grouped into
// small batches; a few jobs on the blocking pool open and search the batches at once, and
// their hits are placed on the page strictly in walk order, so results, their order, paging
// and counters are exactly those of searching one file after another. Files are opened by
// the jobs, relative to a descriptor of their directory that the search holds for as long as
// one of its files waits (taken once per directory, not per file), so the walk itself does
// no per-file system call. Only a small window of batches is held at a time, and the search
// ends as soon as the page is full.
#pragma once

#include "tools/files/grep_search.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tools::files {

/// One search over many files; `submit` them in order, then `finish`.
class ParallelGrep {
 public:
  /// A search placing its hits on `page`; `workers` jobs besides the calling thread (0: the
  /// calling thread searches alone).
  ParallelGrep(const GrepMatcher& matcher, const GrepSearchSettings& settings, GrepPage& page, unsigned workers);
  /// Waits for the jobs to stop; files not searched yet are dropped.
  ~ParallelGrep();
  ParallelGrep(const ParallelGrep&) = delete;
  ParallelGrep& operator=(const ParallelGrep&) = delete;

  /// Adds the next file: `name` in the directory open as `dir_fd` (valid during this call
  /// only), shown as `path`. `dir_serial` is the same for all files of one open directory and
  /// never reused for another (0: open the file now, as for a root that is a file itself).
  /// False once the search has ended (the page is full).
  bool submit(int dir_fd, std::uint64_t dir_serial, std::string_view name, std::string path);

  /// Places everything submitted; the page is final afterwards.
  void finish();

  /// The number of jobs a search uses on this machine (the cores this process may run on,
  /// less the calling thread).
  static unsigned default_workers();

 private:
  // A descriptor of a directory, shared by the waiting files opened relative to it, and
  // counted in `held` while it is open.
  struct Dir {
    int fd = -1;
    std::atomic<std::size_t>& held;
    Dir(int f, std::atomic<std::size_t>& h) : fd(f), held(h) { held.fetch_add(1, std::memory_order_relaxed); }
    ~Dir();
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
  };
  struct File {
    std::shared_ptr<Dir> dir;  // open `name` in it; none: `fd` is the file (or -1, unreadable)
    int fd = -1;
    std::uint64_t size = kUnknownSize;  // when open: the size it had then
    std::string name;
    std::string path;
    FileHits hits;
  };
  struct Batch {
    std::vector<File> files;
    std::uint64_t need = 1;  // content mode: matches the page could use from this batch on
    bool claimed = false;
    bool done = false;
  };

  void work();
  void search(Batch& batch, GrepBuffers& buffers);
  // Seals the batch being filled and queues it; called with the lock held.
  void seal();
  // Places finished batches from the front; called with the lock held.
  void place_ready();
  // Searches one unclaimed batch on the calling thread; false when none was left.
  bool help(std::unique_lock<std::mutex>& lock);
  // Waits until the front batch is done (searching one itself meanwhile if it can).
  void wait_front(std::unique_lock<std::mutex>& lock);

  const GrepMatcher& matcher_;
  GrepSearchSettings settings_;
  GrepPage& page_;
  const GrepOutputMode mode_;
  const std::size_t batch_files_;  // files per batch at most
  const std::size_t window_;       // batches held at most
  GrepBuffers own_buffers_;

  // Directory descriptors held for waiting files (declared before all that holds them).
  std::atomic<std::size_t> held_dirs_{0};

  // Filled by the calling thread only, without the lock.
  std::unique_ptr<Batch> filling_;
  std::shared_ptr<Dir> last_dir_;
  std::uint64_t last_serial_ = 0;
  std::size_t filling_dirs_ = 0;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable batch_done_;
  std::deque<std::unique_ptr<Batch>> batches_;  // in walk order; the front is placed next
  std::size_t unclaimed_from_ = 0;              // index into batches_ of the first unclaimed one
  std::atomic<bool> ended_{false};              // the page is full: nothing more is searched
  bool closing_ = false;                        // the jobs are to stop
  bool placer_waiting_ = false;                 // the calling thread waits for the front batch
  unsigned idle_ = 0;                           // jobs waiting for work
  unsigned running_ = 0;                        // jobs still inside `work`
};

}  // namespace quorvane::tools::files
