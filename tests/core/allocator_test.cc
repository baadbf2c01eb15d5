#include "core/allocator.h"

#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace loadwarden {
namespace {

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// What a cycle of a large site does: a few blocks of up to a megabyte or so,
// written, then all freed. Returns the page faults it took.
long cycle() {
  const long before = minorFaults();
  std::vector<std::unique_ptr<char[]>> blocks;
  for (size_t size : {1200u << 10, 900u << 10, 700u << 10, 500u << 10, 300u << 10}) {
    blocks.emplace_back(new char[size]);
    std::memset(blocks.back().get(), 1, size);
  }
  return minorFaults() - before;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the sanitizer's allocator ignores the settings
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(KeepCycleMemory, ALaterCycleReusesTheMemoryWithoutPageFaults) {
  if (kOwnAllocator) GTEST_SKIP() << "built with a sanitizer's allocator";
  KeepCycleMemory();
  cycle();
  // 3.5 MiB written takes about 900 faults when the memory went back to the kernel.
  EXPECT_LT(cycle(), 50);
  EXPECT_LT(cycle(), 50);
}

}  // namespace
}  // namespace loadwarden
