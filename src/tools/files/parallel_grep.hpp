// The parallel file search of `grep`: the walk hands over files (already open, in walk
// order), a few jobs on the blocking pool search them at once, and their hits are placed on
// the page strictly in walk order, so results, their order, paging and counters are exactly
// those of searching one file after another. At most a small window of files is open or
// held at a time, and the search ends as soon as the page is full.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "support/async/cancel.hpp"
#include "tools/files/grep_search.hpp"

namespace quorvane::tools::files {

/// One search over many files; `submit` them in order, then `finish`.
class ParallelGrep {
 public:
  /// A search placing its hits on `page`; `workers` jobs besides the calling thread (0: the
  /// calling thread searches alone).
  ParallelGrep(const GrepMatcher& matcher, const GrepSearchSettings& settings, GrepPage& page, unsigned workers);
  /// Waits for the jobs to stop; files not searched yet are closed.
  ~ParallelGrep();
  ParallelGrep(const ParallelGrep&) = delete;
  ParallelGrep& operator=(const ParallelGrep&) = delete;

  /// Adds the next file (open as `fd`, or -1 when it could not be opened: counted as
  /// unreadable in its turn); false once the search has ended (the page is full).
  bool submit(int fd, std::string path);

  /// Places everything submitted; the page is final afterwards.
  void finish();

  /// The number of jobs a search uses on this machine.
  static unsigned default_workers();

 private:
  struct Item {
    int fd = -1;
    std::string path;
    std::uint64_t need = 1;
    bool claimed = false;
    bool done = false;
    FileHits hits;
  };

  void work();
  void search(Item& item, GrepBuffers& buffers);
  // Places finished items from the front; called with the lock held.
  void place_ready();
  // Searches one unclaimed item on the calling thread; false when none was left.
  bool help(std::unique_lock<std::mutex>& lock);

  const GrepMatcher& matcher_;
  GrepSearchSettings settings_;
  GrepPage& page_;
  const std::size_t window_;
  GrepBuffers own_buffers_;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable item_done_;
  std::deque<std::unique_ptr<Item>> items_;  // in walk order; the front is placed next
  std::size_t unclaimed_from_ = 0;           // index into items_ of the first unclaimed item
  bool ended_ = false;                       // the page is full: nothing more is searched
  bool closing_ = false;                     // the jobs are to stop
  unsigned running_ = 0;                     // jobs still inside `work`
};

}  // namespace quorvane::tools::files
