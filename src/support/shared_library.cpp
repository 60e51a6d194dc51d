/*
 * Turns a failed dlopen or dlsym into an abort, so callers get a non-null pointer and need no
 * check of their own.
 */
#include "support/shared_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace quorvane::support {

namespace {

[[noreturn]] void fail_to_open(const char* soname) {
  const char* reason = ::dlerror();
  std::fprintf(stderr, "quorvane: error while loading shared libraries: %s\n", reason != nullptr ? reason : soname);
  std::abort();
}

}  // namespace

void* open_library(const char* soname) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) fail_to_open(soname);
  return library;
}

void* library_function(void* library, const char* name, const char* soname) {
  void* found = ::dlsym(library, name);
  // A symbol whose address is null ends here too; dlerror then has no message and soname is
  // printed.
  if (found == nullptr) fail_to_open(soname);
  return found;
}

}  // namespace quorvane::support
