#include "core/allocator.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace loadwarden {

void KeepCycleMemory() {
#if defined(M_TRIM_THRESHOLD) && defined(M_MMAP_THRESHOLD)
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // mallopt refuses a threshold above what the platform's heaps can hold.
  if (mallopt(M_MMAP_THRESHOLD, 4 << 20) == 0) mallopt(M_MMAP_THRESHOLD, 512 << 10);
#endif
#ifdef M_ARENA_MAX
  // Every thread that allocates would get an arena of its own, up to eight
  // per core, and each keeps its freed memory above. The devices' work is
  // done on the one event loop thread and the other threads mostly wait: one
  // arena keeps one cycle's memory, not one per thread.
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace loadwarden
