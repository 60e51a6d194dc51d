// The quorvane executable: sets how the heap hands memory back, then hands the command line
// to the CLI component.
#include <malloc.h>

#include "cli/app.hpp"

namespace {

// Blocks of at least this size (a long reply, its stored line, a large tool output, a
// snapshot reply) get a mapping of their own, returned to the system as soon as they are
// freed. Without a fixed threshold the C library raises it past every large block freed,
// and a server that once held a large reply keeps that much resident after it is gone.
constexpr int kOwnMappingBytes = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  return quorvane::cli::run(argc, argv);
}
