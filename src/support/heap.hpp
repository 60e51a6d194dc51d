// Handing memory that nothing uses now back to the system. The C library keeps the pages of
// freed small blocks (the pieces of a streamed reply, the events queued for a reader) in its
// arenas, and the pages of a mapped file that was read stay resident in the process; after a
// large turn, or once a reader that held a large backlog is gone, both are handed back so that
// a server's resident memory returns to what it was before. A mapped page that is read again
// comes back from the file.
#pragma once

#include <cstddef>

namespace quorvane::support {

/// Returns the free pages of every heap arena to the system (malloc_trim), and the resident
/// pages of every registered mapping.
void release_free_heap();

/// For a process that lives long (the server): every thread's heap arena keeps no spare room
/// at its top beyond what it uses, and its trim threshold stays at the C library's default
/// instead of growing with each large block freed, so that what a large turn grew an arena by
/// goes back as it is freed.
void keep_heap_lean();

/// Registers a read-only mapping of a file, `size` bytes at `base`, whose resident pages
/// `release_free_heap` may drop (a later read faults them in from the file again). It must be
/// unregistered before it is unmapped.
void register_file_mapping(const void* base, std::size_t size);
void unregister_file_mapping(const void* base);
/// Whether `p` points into a registered mapping.
bool in_file_mapping(const void* p);

}  // namespace quorvane::support
