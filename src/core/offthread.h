// OffThread: work that may block for longer than its caller can wait.
//
// Some calls cannot be interrupted once started, the system resolver's
// getaddrinfo() above all: with a name server that does not answer it takes
// its own time-outs, many seconds, whatever the caller's deadline. Such work
// runs here on a detached thread of its own. The caller waits for the result
// only while its context lasts and may come back for it later; a result that
// nobody collects is destroyed when the work ends.
//
//   auto lookup = OffThread<Result<Addresses>>::start([host] { return resolve(host); });
//   if (!lookup) return fail(lookup.error());
//   auto addresses = (*lookup)->wait(ctx);   // nullopt: ctx ended first
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"
#include "core/error.h"

namespace loadwarden {

namespace detail {
// Runs fn on a new detached thread with a small stack. Fails with
// "start thread: <cause>" when the system will not make one.
Result<void> startDetached(std::function<void()> fn);
}  // namespace detail

template <class T>
class OffThread {
 public:
  // Starts work on a thread of its own.
  static Result<std::shared_ptr<OffThread>> start(std::function<T()> work) {
    std::shared_ptr<OffThread> self(new OffThread);
    // The thread keeps the state alive for as long as it runs.
    auto started = detail::startDetached([self, work = std::move(work)]() mutable {
      T result = work();
      std::lock_guard lock(self->mu_);
      self->result_ = std::move(result);
      self->ended_.notify_all();
    });
    if (!started) return fail(started.error());
    return self;
  }

  // The work's result, handed out once; nullopt when ctx ends first, and the
  // caller may wait again later.
  std::optional<T> wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!ctx.waitUntil(ended_, lock, [&] { return result_.has_value(); })) return std::nullopt;
    return std::exchange(result_, std::nullopt);
  }

 private:
  OffThread() = default;

  std::mutex mu_;
  std::condition_variable ended_;
  std::optional<T> result_;
};

}  // namespace loadwarden
