#include "core/allocator.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace loadwarden {

void KeepCycleMemory() {
#if defined(M_TRIM_THRESHOLD) && defined(M_MMAP_THRESHOLD)
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  // mallopt refuses a threshold above what the platform's heaps can hold.
  if (mallopt(M_MMAP_THRESHOLD, 4 << 20) == 0) mallopt(M_MMAP_THRESHOLD, 512 << 10);
#endif
#ifdef M_ARENA_MAX
  // Every thread that allocates would get an arena of its own, up to eight
  // per core, and each keeps its freed memory above: with a poll task per
  // device on threads of their own, the memory kept multiplied and grew for
  // an hour. Two arenas are enough for threads that mostly wait on sockets.
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace loadwarden
