// A catalogue per working directory, built once: the built-in extensions keep their skill
// and agent catalogues in one, keyed by the working-directory text exactly as given. The
// lock is held only for the lookup and the insertion, never while a catalogue is built, so
// two first callers for one directory may both build; the first insertion is kept and both
// return equivalent lists.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quorvane::extensions {

template <class T>
class WorkingDirCache {
 public:
  /// The cached list of `working_dir`, or the one `build()` makes, stored for next time.
  template <class Build>
  std::vector<T> get_or_build(const std::string& working_dir, Build build) {
    {
      std::lock_guard lock(mutex_);
      auto found = entries_.find(working_dir);
      if (found != entries_.end()) return found->second;
    }
    std::vector<T> built = build();
    std::lock_guard lock(mutex_);
    entries_.try_emplace(working_dir, built);
    return built;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<T>> entries_;
};

}  // namespace quorvane::extensions
