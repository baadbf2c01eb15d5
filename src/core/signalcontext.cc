#include "core/signalcontext.h"

#include <pthread.h>

#include <ctime>

namespace loadwarden {

SignalContext::SignalContext() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  auto [ctx, cancel] = withCancel(Context::background());
  ctx_ = ctx;
  thread_ = std::thread([this, cancel] {
    const timespec tick{0, 200'000'000};
    while (!released_.load()) {
      if (sigtimedwait(&set_, nullptr, &tick) > 0) cancel();
    }
  });
}

void SignalContext::release() {
  released_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace loadwarden
