/*
 * Delivers SIGINT and SIGTERM as a cancelled context: a coroutine on the shared event loop reads
 * them from a signalfd. release() cancels a second, internal context to stop that coroutine, then
 * waits on a promise set after the descriptor is closed.
 */
#include "core/signalcontext.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/eventloop.h"
#include "core/syserror.h"

namespace loadwarden {
namespace {

// Reads the signals until stopped; each one ends the context (the first one counts).
Task<void> takeSignals(int fd, CancelFunc cancel, Context stop, std::shared_ptr<std::promise<void>> ended) {
  EventLoop& loop = EventLoop::Shared();
  {
    auto watched = loop.watch(fd);
    while (watched && !stop.done()) {
      signalfd_siginfo info{};
      const ssize_t n = ::read(fd, &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) {
        cancel();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (co_await loop.ready(*watched, EPOLLIN, std::nullopt, &stop) == Woken::Ended) break;
    }
  }
  ::close(fd);
  ended->set_value();
}

}  // namespace

SignalContext::SignalContext() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  // Must come before signalfd(): an unblocked signal would still take its default action and end
  // the process.
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  auto [ctx, cancel] = withCancel(Context::background());
  ctx_ = ctx;
  const int fd = ::signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(systemError("signalfd", "", errno).message());
  auto [stop, stopCancel] = withCancel(Context::background());
  stop_ = stopCancel;
  auto ended = std::make_shared<std::promise<void>>();
  ended_ = ended->get_future();
  // The loop's thread starts here at the latest, after the signals were blocked.
  EventLoop::Shared().spawn(takeSignals(fd, cancel, stop, ended));
}

void SignalContext::release() {
  // Lets a repeated call, such as the destructor's after an explicit release(), return at once.
  if (!ended_.valid()) return;
  stop_();
  // On the loop's own thread this would block the coroutine that has to set the promise.
  ended_.wait();
  ended_ = {};
}

}  // namespace loadwarden
