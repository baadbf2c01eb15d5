/*
 * Runs coroutines on one thread around epoll. A coroutine that awaits a Wait is parked under its
 * descriptor, its time limit and its context, whichever apply; the first to fire goes through
 * finish(), which removes the others and queues the handle for run() to resume. Other threads hand
 * work over through post(), which wakes the loop by an eventfd. Only the posted functions have a
 * lock: timers, ids and the resume queue belong to the loop thread.
 */
#include "core/eventloop.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <stdexcept>

#include "core/offthread.h"
#include "core/syserror.h"

namespace loadwarden {

struct Watched::Entry {
  int fd = -1;
  uint32_t ready = 0;  // edges seen since a wait last took them
  // One waiter per direction: a second read wait on the same descriptor would replace the first,
  // which would then miss its events.
  EventLoop::Wait* reader = nullptr;
  EventLoop::Wait* writer = nullptr;
  bool retired = false;
};

namespace {

// Hang-up and error count for both directions, so a waiter on either side wakes and learns of the
// failure from its own call.
constexpr uint32_t kReadable = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWritable = EPOLLOUT | EPOLLHUP | EPOLLERR;

// A coroutine that runs a task to its end and then frees itself.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// Taken by value, the task lives in this coroutine's frame until it finishes, even after the
// caller has returned.
Detached runDetached(Task<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task on the event loop failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task on the event loop failed: unknown exception\n");
  }
}

}  // namespace

// ---- Watched ----------------------------------------------------------------

Watched& Watched::operator=(Watched&& other) noexcept {
  if (this != &other) {
    reset();
    loop_ = other.loop_;
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

void Watched::reset() {
  if (entry_ == nullptr) return;
  loop_->unwatch(entry_);
  entry_ = nullptr;
}

// ---- EventLoop ----------------------------------------------------------------

EventLoop::EventLoop() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) throw std::runtime_error(systemError("start event loop", "", errno).message());
  epoll_event ev{};
  // Level-triggered, unlike watched descriptors: the wake-up is reported until run() has read the
  // counter.
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    throw std::runtime_error(systemError("start event loop", "", errno).message());
  }
  std::promise<void> started;
  thread_ = std::thread([this, &started] {
    threadId_ = std::this_thread::get_id();
    ::pthread_setname_np(::pthread_self(), "event-loop");
    started.set_value();
    run();
  });
  started.get_future().wait();
}

EventLoop::~EventLoop() {
  // Set before the post, so that the turn it wakes already sees the flag.
  stopping_ = true;
  post([] {});
  thread_.join();
  for (Watched::Entry* entry : retired_) delete entry;
  ::close(wake_);
  ::close(epoll_);
}

EventLoop& EventLoop::Shared() {
  // Never destroyed: detached work may still post to it while the process exits.
  static EventLoop* loop = new EventLoop();
  return *loop;
}

void EventLoop::post(std::function<void()> fn) {
  bool wake = false;
  {
    std::lock_guard lock(postMu_);
    posted_.push_back(std::move(fn));
    // Only the first post since the last batch writes to the eventfd: three posts before the loop
    // turns cost one write. runPosted() clears the flag under the same lock, so a later post wakes
    // the loop again.
    wake = !std::exchange(wakePending_, true);
  }
  if (wake) {
    const uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void EventLoop::spawn(Task<void> task) {
  if (inLoop()) {
    runDetached(std::move(task));
    return;
  }
  // std::function needs a copyable callable; the shared_ptr provides one even if the task can only
  // be moved.
  auto held = std::make_shared<Task<void>>(std::move(task));
  post([held] { runDetached(std::move(*held)); });
}

Result<Watched> EventLoop::watch(int fd) {
  auto* entry = new Watched::Entry{.fd = fd};
  epoll_event ev{};
  // Edge-triggered for both directions at once: epoll reports changes only, so run() keeps
  // unclaimed ones in ready.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = entry;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int err = errno;
    delete entry;
    return fail(systemError("watch descriptor", "", err));
  }
  return Watched(this, entry);
}

void EventLoop::unwatch(Watched::Entry* entry) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, entry->fd, nullptr);
  // Whoever still waits on it is told it is ready: its next read or write fails.
  if (entry->reader != nullptr) finish(entry->reader, Woken::Ready);
  if (entry->writer != nullptr) finish(entry->writer, Woken::Ready);
  entry->retired = true;
  // Events for it may still be in the batch being handled.
  retired_.push_back(entry);
}

bool EventLoop::Wait::await_ready() {
  if (ctx != nullptr && ctx->done()) {
    outcome = Woken::Ended;
    return true;
  }
  if (entry != nullptr) {
    const uint32_t want = events == EPOLLOUT ? kWritable : kReadable;
    if ((entry->ready & want) != 0) {
      // Takes an edge that came before this wait, so the coroutine goes on without parking.
      entry->ready &= ~want;
      outcome = Woken::Ready;
      return true;
    }
    if (entry->retired) return true;
  }
  if (ctx != nullptr) {
    // One timer serves both limits: with 5 s of its own and 2 s left in the context, the wait is
    // timed for 2 s.
    if (auto d = ctx->deadline(); d && (!until || *d < *until)) until = d;
  }
  if (until && *until <= Clock::now()) {
    outcome = Woken::TimedOut;
    return true;
  }
  return false;
}

void EventLoop::Wait::await_suspend(std::coroutine_handle<> h) {
  handle = h;
  if (entry != nullptr) (events == EPOLLOUT ? entry->writer : entry->reader) = this;
  if (until) {
    timer = loop->timers_.emplace(*until, this);
    timed = true;
  }
  if (ctx != nullptr) {
    // The callback carries an id, not the pointer: by the time the posted function runs, the wait
    // may be finished and gone, and the lookup then finds nothing.
    id = loop->nextId_++;
    loop->byId_.emplace(id, this);
    // Runs on whichever thread ends the context (here, if it just ended).
    registration = ctx->onDone([l = loop, i = id] {
      l->post([l, i] {
        if (auto it = l->byId_.find(i); it != l->byId_.end()) l->finish(it->second, Woken::Ended);
      });
    });
  }
}

void EventLoop::finish(Wait* wait, Woken outcome) {
  // Clears every other way to be woken, so a wait is resumed once: after a timeout, a later event
  // finds no reader and a late context end finds no id.
  if (wait->timed) {
    timers_.erase(wait->timer);
    wait->timed = false;
  }
  if (wait->entry != nullptr) {
    if (wait->entry->reader == wait) wait->entry->reader = nullptr;
    if (wait->entry->writer == wait) wait->entry->writer = nullptr;
  }
  if (wait->id != 0) {
    byId_.erase(wait->id);
    wait->id = 0;
  }
  wait->outcome = outcome;
  // Resumed from the loop itself, never from inside another coroutine: the
  // waiting one may run on for a while and park again.
  resumable_.push_back(std::exchange(wait->handle, nullptr));
}

void EventLoop::runPosted() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(postMu_);
    batch.swap(posted_);
    wakePending_ = false;
  }
  // Run without the lock, so a function may itself post; what it adds waits for the next turn.
  for (auto& fn : batch) fn();
}

void EventLoop::run() {
  std::array<epoll_event, 256> events{};
  while (true) {
    int timeout = -1;
    if (!timers_.empty()) {
      const auto left = timers_.begin()->first - Clock::now();
      // Rounded up: waking before the time only to sleep again costs a turn.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // With 1.2 ms left this gives 2, with the time already past 0, and with 90 s left 60,000,
      // after which the loop simply goes round again.
      timeout = ms <= 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 60'000));
    }
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "event loop: epoll_wait: %s\n", std::strerror(errno));
    }
    for (int i = 0; i < n; ++i) {
      auto* entry = static_cast<Watched::Entry*>(events[static_cast<size_t>(i)].data.ptr);
      if (entry == nullptr) {
        uint64_t count = 0;
        while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        continue;
      }
      if (entry->retired) continue;
      const uint32_t got = events[static_cast<size_t>(i)].events;
      // With only a reader parked, an event for both directions wakes it and leaves EPOLLOUT here
      // for the next write wait.
      entry->ready |= got;
      if (entry->reader != nullptr && (got & kReadable) != 0) {
        entry->ready &= ~kReadable;
        finish(entry->reader, Woken::Ready);
      }
      if (entry->writer != nullptr && (got & kWritable) != 0) {
        entry->ready &= ~kWritable;
        finish(entry->writer, Woken::Ready);
      }
    }
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) finish(timers_.begin()->second, Woken::TimedOut);
    runPosted();
    // Resuming may finish more waits (a closed descriptor), which queue here too.
    for (size_t i = 0; i < resumable_.size(); ++i) {
      // Copied out and reached by index, because resuming may append to the vector and move its
      // storage.
      const auto handle = resumable_[i];
      handle.resume();
    }
    resumable_.clear();
    for (Watched::Entry* entry : retired_) delete entry;
    retired_.clear();
    if (stopping_) {
      // Stops only once nothing is posted, so work handed over before the stop still runs.
      std::lock_guard lock(postMu_);
      if (posted_.empty()) return;
    }
  }
}

}  // namespace loadwarden
