// Handing freed heap memory back to the system.
#include "support/heap.hpp"

#include <malloc.h>

namespace quorvane::support {

void release_free_heap() { ::malloc_trim(0); }

}  // namespace quorvane::support
