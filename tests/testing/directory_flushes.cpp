/*
 * Collects flushed directories in a global list, since record is a plain function with no object
 * to write to. The constructor empties the list before installing record, so entries from an
 * earlier test never show. Flushes and queries may come from different threads, so each access
 * takes g_mutex.
 */
#include "testing/directory_flushes.hpp"

#include <algorithm>
#include <mutex>

#include "support/fs.hpp"

namespace quorvane::testing {
namespace {

std::mutex g_mutex;
std::vector<std::filesystem::path> g_flushed;

void record(const std::filesystem::path& dir) {
  std::lock_guard lock(g_mutex);
  g_flushed.push_back(dir);
}

}  // namespace

DirectoryFlushes::DirectoryFlushes() {
  clear();
  support::set_directory_sync_observer(&record);
}

DirectoryFlushes::~DirectoryFlushes() { support::set_directory_sync_observer(nullptr); }

std::vector<std::filesystem::path> DirectoryFlushes::taken() const {
  std::lock_guard lock(g_mutex);
  return g_flushed;
}

bool DirectoryFlushes::contains(const std::filesystem::path& dir) const {
  std::lock_guard lock(g_mutex);
  return std::find(g_flushed.begin(), g_flushed.end(), dir) != g_flushed.end();
}

void DirectoryFlushes::clear() {
  std::lock_guard lock(g_mutex);
  g_flushed.clear();
}

}  // namespace quorvane::testing
