// A catalogue per working directory, built once: the built-in extensions keep their skill
// and agent catalogues in one, keyed by the working-directory text exactly as given. The
// lock is held only for the lookup and the insertion, never while a catalogue is built; a
// caller that finds the directory's catalogue being built waits for that build instead of
// making a second one (so a build started ahead of need, at an extension's start, is the one
// the first hook gets).
#pragma once

#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::extensions {

template <class T>
class WorkingDirCache {
 public:
  /// The cached list of `working_dir`, if built already (a build under way is not waited for).
  std::optional<std::vector<T>> find(const std::string& working_dir) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(working_dir);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }

  /// The cached list of `working_dir`, or the one `build()` makes, stored for next time. A
  /// build that throws stores nothing; whoever waited for it gets the exception too.
  template <class Build>
  std::vector<T> get_or_build(const std::string& working_dir, Build build) {
    std::shared_future<std::vector<T>> pending;
    std::promise<std::vector<T>> promise;
    {
      std::lock_guard lock(mutex_);
      auto found = entries_.find(working_dir);
      if (found != entries_.end()) return found->second;
      auto building = building_.find(working_dir);
      if (building != building_.end()) {
        pending = building->second;
      } else {
        building_.emplace(working_dir, promise.get_future().share());
      }
    }
    if (pending.valid()) return pending.get();
    try {
      std::vector<T> built = build();
      {
        std::lock_guard lock(mutex_);
        entries_.try_emplace(working_dir, built);
        building_.erase(working_dir);
      }
      promise.set_value(built);
      return built;
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        building_.erase(working_dir);
      }
      promise.set_exception(std::current_exception());
      throw;
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<T>> entries_;
  std::map<std::string, std::shared_future<std::vector<T>>> building_;
};

}  // namespace quorvane::extensions
