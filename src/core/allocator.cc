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
}

}  // namespace loadwarden
