#include "core/offthread.h"

#include <pthread.h>

#include <algorithm>
#include <climits>

#include "core/syserror.h"

namespace loadwarden::detail {
namespace {

// Enough for the resolver and its name service modules; on the 32-bit
// controller a default 8 MiB stack per waiting lookup would eat the address
// space.
constexpr size_t kStackSize = 512 * 1024;

void* run(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Result<void> startDetached(std::function<void()> fn) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return fail(systemError("start thread", "", rc));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, std::max<size_t>(kStackSize, PTHREAD_STACK_MIN));
  auto arg = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &run, arg.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(systemError("start thread", "", rc));
  arg.release();  // now the thread's
  return {};
}

}  // namespace loadwarden::detail
