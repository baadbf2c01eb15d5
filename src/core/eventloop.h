// EventLoop: one thread that waits on every device's descriptors at once.
//
// The daemon reads thousands of devices every interval, and almost all of that
// time is spent waiting for a device to answer. Each waiting device is a
// suspended coroutine (task.h) parked here, with its descriptor in one epoll
// set and its time-out in one timer queue, so the process's threads do not
// follow the size of the site.
//
// Everything parked on the loop runs on the loop's thread, one piece at a time
// between two waits: code there must never block (no sleeping, no waiting on a
// mutex that a slow thread may hold, no blocking system call). Work that must
// block goes to a thread of its own and is awaited with OffLoop().
//
// Descriptors are watched edge-triggered: try the read or write first and
// await ready() only after it says EAGAIN.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/offthread.h"
#include "core/task.h"

namespace loadwarden {

class EventLoop;

// How a wait on the loop ended.
enum class Woken {
  Ready,     // the descriptor is ready (or the wait had none)
  TimedOut,  // its time came first
  Ended,     // its context ended first
};

// A descriptor the loop watches, from watch() until it is destroyed. The
// descriptor itself stays the owner's to close, after this is gone. Loop
// thread only.
class Watched {
 public:
  Watched() = default;
  Watched(Watched&& other) noexcept : loop_(other.loop_), entry_(std::exchange(other.entry_, nullptr)) {}
  Watched& operator=(Watched&& other) noexcept;
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() { reset(); }

  void reset();
  explicit operator bool() const { return entry_ != nullptr; }

 private:
  friend class EventLoop;
  struct Entry;
  Watched(EventLoop* loop, Entry* entry) : loop_(loop), entry_(entry) {}
  EventLoop* loop_ = nullptr;
  Entry* entry_ = nullptr;
};

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // Starts the loop's thread.
  EventLoop();
  // Stops the thread. Coroutines still parked are never resumed (their frames
  // are left as they are), so stop a loop only when nothing waits there.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The process's loop, started on first use and never stopped: device I/O
  // of every driver shares it.
  static EventLoop& Shared();

  bool inLoop() const { return std::this_thread::get_id() == threadId_; }

  // Runs fn on the loop's thread, soon, in the order posted. From any thread.
  void post(std::function<void()> fn);

  // Starts task on the loop without waiting for it; an exception escaping it
  // goes to stderr. From any thread.
  void spawn(Task<void> task);

  // Starts watching fd (edge-triggered, for reading and writing). Fails when
  // epoll refuses it. Loop thread only.
  Result<Watched> watch(int fd);

  // ---- awaitables, for coroutines on the loop's thread ----------------------

  struct Wait {
    EventLoop* loop;
    Watched::Entry* entry;  // none: a pure time wait
    uint32_t events;        // EPOLLIN or EPOLLOUT
    std::optional<TimePoint> until;
    const Context* ctx;  // ends the wait early when it ends; may be null
    // Set while parked.
    std::coroutine_handle<> handle;
    Woken outcome = Woken::Ready;
    uint64_t id = 0;
    std::multimap<TimePoint, Wait*>::iterator timer;
    bool timed = false;
    Registration registration;

    bool await_ready();
    void await_suspend(std::coroutine_handle<> h);
    Woken await_resume() const { return outcome; }
  };

  // Until watched is ready for `events`, `until` passes, or ctx ends (the
  // earlier of until and ctx's deadline ends it as TimedOut).
  Wait ready(const Watched& watched, uint32_t events, std::optional<TimePoint> until, const Context* ctx = nullptr) {
    return Wait{this, watched.entry_, events, until, ctx};
  }
  // Until `until` passes (TimedOut) or ctx ends (Ended).
  Wait sleepUntil(TimePoint until, const Context* ctx = nullptr) { return Wait{this, nullptr, 0, until, ctx}; }

  // Ends a parked wait now, as Ready. Loop thread only.
  void wake(Wait& wait) {
    if (wait.handle) finish(&wait, Woken::Ready);
  }

  // Continues the awaiting coroutine on the loop's thread (at once when it is there).
  struct Hop {
    EventLoop* loop;
    bool await_ready() const { return loop->inLoop(); }
    void await_suspend(std::coroutine_handle<> h) {
      loop->post([h] { h.resume(); });
    }
    void await_resume() const {}
  };
  Hop resumeHere() { return Hop{this}; }

 private:
  friend class Watched;
  friend struct Wait;

  void run();
  void finish(Wait* wait, Woken outcome);
  void unwatch(Watched::Entry* entry);
  void runPosted();

  int epoll_ = -1;
  int wake_ = -1;  // eventfd: something was posted
  std::thread::id threadId_;
  std::atomic<bool> stopping_{false};

  std::mutex postMu_;
  std::vector<std::function<void()>> posted_;
  bool wakePending_ = false;

  // Loop thread only.
  std::multimap<TimePoint, Wait*> timers_;
  std::unordered_map<uint64_t, Wait*> byId_;  // waits that a context may end
  uint64_t nextId_ = 1;
  std::vector<Watched::Entry*> retired_;  // freed after the current batch of events
  std::vector<std::coroutine_handle<>> resumable_;  // waits finished, to resume in this turn

  std::thread thread_;
};

// Runs task on loop and waits for its result on this thread, which must not
// be the loop's. An exception escaping the task is rethrown here.
template <class T>
T RunBlocking(EventLoop& loop, Task<T> task);

// Runs fn (which may block) on a thread of its own and continues on the loop
// with its result. For the few calls that cannot be made without blocking
// (the system's name resolver). Fails when no thread can be started; what fn
// throws is thrown to the awaiter.
template <class T>
Task<Result<T>> OffLoop(EventLoop& loop, std::function<T()> fn);

// ---- templates ------------------------------------------------------------

namespace detail {

template <class T>
struct BlockingState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};

template <class T>
Task<void> deliver(Task<T> task, std::shared_ptr<BlockingState<T>> state) {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value.emplace(true);
    } else {
      value.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard lock(state->mu);
  if (value) state->value.emplace(std::move(*value));
  state->error = error;
  state->done = true;
  state->cv.notify_all();
}

}  // namespace detail

template <class T>
T RunBlocking(EventLoop& loop, Task<T> task) {
  if (loop.inLoop()) throw std::logic_error("waiting on the event loop's own thread for the loop would never end");
  auto state = std::make_shared<detail::BlockingState<T>>();
  loop.spawn(detail::deliver(std::move(task), state));
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done; });
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

template <class T>
Task<Result<T>> OffLoop(EventLoop& loop, std::function<T()> fn) {
  struct Handoff {
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      started = detail::startDetached([this, h, loop = loop_, fn = std::move(fn_)]() mutable {
        try {
          result.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
        loop->post([h] { h.resume(); });
      });
      if (!started) loop_->post([h] { h.resume(); });
    }
    void await_resume() const {}
    EventLoop* loop_;
    std::function<T()> fn_;
    std::optional<T> result;
    std::exception_ptr error;
    Result<void> started;
  };
  Handoff handoff{&loop, std::move(fn), std::nullopt, nullptr, {}};
  co_await handoff;
  if (!handoff.started) co_return fail(handoff.started.error());
  // What the work threw reaches the awaiter, as if it had run here.
  if (handoff.error) std::rethrow_exception(handoff.error);
  co_return std::move(*handoff.result);
}

}  // namespace loadwarden
