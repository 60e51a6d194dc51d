// Handing unused memory back to the system.
#include "support/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <functional>
#include <iterator>
#include <map>
#include <mutex>

namespace quorvane::support {
namespace {

struct FileMappings {
  std::mutex mutex;
  std::map<const void*, std::size_t> regions;
};

FileMappings& file_mappings() {
  static auto* mappings = new FileMappings;  // outlives every mapping, at exit too
  return *mappings;
}

}  // namespace

void release_free_heap() {
  ::malloc_trim(0);
  auto& mappings = file_mappings();
  std::lock_guard lock(mappings.mutex);
  // The mappings are of files that nothing writes: their pages are dropped from this process
  // only, and a reader meanwhile reads them from the page cache.
  for (const auto& [base, size] : mappings.regions) ::madvise(const_cast<void*>(base), size, MADV_DONTNEED);
}

void keep_heap_lean() {
  ::mallopt(M_TOP_PAD, 0);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

void register_file_mapping(const void* base, std::size_t size) {
  auto& mappings = file_mappings();
  std::lock_guard lock(mappings.mutex);
  mappings.regions[base] = size;
}

void unregister_file_mapping(const void* base) {
  auto& mappings = file_mappings();
  std::lock_guard lock(mappings.mutex);
  mappings.regions.erase(base);
}

bool in_file_mapping(const void* p) {
  auto& mappings = file_mappings();
  std::lock_guard lock(mappings.mutex);
  auto after = mappings.regions.upper_bound(p);
  if (after == mappings.regions.begin()) return false;
  const auto& [base, size] = *std::prev(after);
  return std::less_equal<const void*>()(base, p) &&
         std::less<const void*>()(p, static_cast<const char*>(base) + size);
}

}  // namespace quorvane::support
