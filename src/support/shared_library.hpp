// Libraries the program opens at run time instead of having the loader map them before
// `main`. A library that cannot be opened, or that lacks a function the program calls, ends
// the process with the loader's own message, as the loader would have done at start.
#pragma once

namespace quorvane::support {

/// Opens `soname` for the rest of the process (its functions stay in use to the end).
void* open_library(const char* soname);

/// The function `name` of a library that `open_library` opened.
void* library_function(void* library, const char* name, const char* soname);

/// `library_function` into a typed slot.
template <typename F>
void resolve_function(void* library, F& slot, const char* name, const char* soname) {
  slot = reinterpret_cast<F>(library_function(library, name, soname));
}

}  // namespace quorvane::support
