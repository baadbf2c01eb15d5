// Every free descriptor below FD_SETSIZE taken, so that the next one a test
// opens lies where select() cannot wait on it: the state of a process that
// serves thousands of devices at once.
//
//   testing::DescriptorsTaken taken;
//   if (!taken.skipReason().empty()) GTEST_SKIP() << taken.skipReason();
//   auto session = client->open(ctx);   // gets a descriptor >= FD_SETSIZE
//   taken.free();
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace loadwarden::testing {

class DescriptorsTaken {
 public:
  // Raises the soft limit on open descriptors above FD_SETSIZE, then takes them.
  DescriptorsTaken();
  // Frees them and restores the limit.
  ~DescriptorsTaken();
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

  // Empty when the descriptors were taken; otherwise why they could not be.
  const std::string& skipReason() const { return skipReason_; }
  // Closes the descriptors taken; the raised limit stays until destruction.
  void free();

 private:
  rlimit before_{};
  bool raised_ = false;
  std::string skipReason_;
  std::vector<int> taken_;
};

}  // namespace loadwarden::testing
