// How the process's memory allocator treats the memory a cycle frees.
#pragma once

namespace loadwarden {

// Every cycle allocates and frees the same few megabytes for a large site.
// By default glibc gives freed memory at the top of the heap back to the
// kernel as soon as a little of it is free, and serves large blocks from
// freshly mapped pages; either way the next cycle takes a page fault for
// every 4 KiB it touches and the kernel zeroes each page again, which costs
// a large site about a third of its cycle. This keeps up to 16 MiB of freed
// memory with the process and takes blocks up to 4 MiB (512 KiB, the most a
// 32-bit glibc allows) from the heap, in at most two arenas. Call it once,
// before any thread starts.
void KeepCycleMemory();

}  // namespace loadwarden
