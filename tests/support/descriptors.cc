#include "support/descriptors.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>

namespace loadwarden::testing {

DescriptorsTaken::DescriptorsTaken() {
  if (::getrlimit(RLIMIT_NOFILE, &before_) != 0) {
    skipReason_ = "the limit on descriptors cannot be read";
    return;
  }
  constexpr rlim_t kWanted = FD_SETSIZE + 64;
  if (before_.rlim_max != RLIM_INFINITY && before_.rlim_max < kWanted) {
    skipReason_ = "the hard descriptor limit " + std::to_string(before_.rlim_max) + " is too low to open " +
                  std::to_string(FD_SETSIZE);
    return;
  }
  rlimit raised = before_;
  raised.rlim_cur = std::max(raised.rlim_cur, kWanted);
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    skipReason_ = "the soft descriptor limit cannot be raised";
    return;
  }
  raised_ = true;
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    if (fd >= FD_SETSIZE) {
      ::close(fd);
      break;
    }
    taken_.push_back(fd);
  }
}

DescriptorsTaken::~DescriptorsTaken() {
  free();
  if (raised_) ::setrlimit(RLIMIT_NOFILE, &before_);
}

void DescriptorsTaken::free() {
  for (const int fd : taken_) ::close(fd);
  taken_.clear();
}

}  // namespace loadwarden::testing
