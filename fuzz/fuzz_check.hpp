// What every fuzz harness shares: the entry point's declaration and the check that turns a
// broken property into a crash the fuzzer (or the corpus replay) reports with its input.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quorvane::fuzz {

/// Aborts with `what` (and the two texts, when given) unless `ok`.
inline void require(bool ok, const char* what, std::string_view a = {}, std::string_view b = {}) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  if (!a.empty() || !b.empty()) {
    std::fprintf(stderr, "  first:  %.*s\n", static_cast<int>(std::min<std::size_t>(a.size(), 2000)), a.data());
    std::fprintf(stderr, "  second: %.*s\n", static_cast<int>(std::min<std::size_t>(b.size(), 2000)), b.data());
  }
  std::abort();
}

/// The processor time of the calling thread in seconds: what a time property measures, so
/// that a busy machine that keeps the harness waiting does not break it.
inline double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

/// The budget of a reader that must take time in proportion to its input: generous (the
/// sanitizers, a slow machine), yet far below what a parser quadratic in its input takes.
inline double linear_time_budget(std::size_t input_bytes) {
  return 5.0 + 10.0 * static_cast<double>(input_bytes) / (1024 * 1024);
}

/// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quorvane::fuzz
