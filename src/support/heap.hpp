// Handing freed heap memory back to the system. The C library keeps the pages of freed small
// blocks (the pieces of a streamed reply, the events queued for a reader) in its arenas; after
// a large turn, or once a reader that held a large backlog is gone, they are handed back so
// that a server's resident memory returns to what it was before.
#pragma once

namespace quorvane::support {

/// Returns the free pages of every heap arena to the system (malloc_trim).
void release_free_heap();

}  // namespace quorvane::support
