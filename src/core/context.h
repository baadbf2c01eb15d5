// Context: cancellation and deadlines handed down a call tree.
//
// A Context is a cheap copyable handle on shared state. It ends when its
// CancelFunc is called, when its parent ends (with the parent's error), or when
// its deadline passes. Ending never travels upwards.
//
// What notices a deadline, and when (there is no timer per context):
//   - done() and err() compare the deadline with the clock on every call;
//   - sleepFor(), waitUntil() and WaitGroup::wait(ctx) wait no longer than it;
//   - onDone() callbacks run at the deadline too: the first onDone() on a
//     context with a deadline hands that deadline to one shared watcher thread
//     (started on first use), which ends the context when it passes.
//   Children are ended by their parent's cancellation; a parent's deadline is
//   already part of each child's own deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/timestamp.h"

namespace loadwarden {

// err() of a cancelled context: "context canceled".
extern const Error ErrCanceled;
// err() of a context whose deadline passed first: "context deadline exceeded".
extern const Error ErrDeadlineExceeded;

namespace detail {
struct ContextState;
}

// Keeps an onDone() callback registered; destroying (or reset()) unregisters it.
// Once that returns the callback is neither running nor ever called again,
// except when done from inside the callback itself, which simply returns.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  void reset();
  // False when nothing is registered: the callback already ran, or the
  // context can never end.
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend struct detail::ContextState;
  Registration(std::shared_ptr<detail::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

// Ends a context with ErrCanceled. Copyable; calls after the first do nothing.
// It also releases the context's slot in its parent, so call it when the work
// is over even if nothing needs cancelling.
using CancelFunc = std::function<void()>;

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The same as background().
  Context();
  // Never ends and has no deadline.
  static Context background();

  bool done() const { return err().has_value(); }
  // Empty while the context runs; ErrCanceled or ErrDeadlineExceeded after. The
  // first cause wins: a cancel after the deadline passed keeps ErrDeadlineExceeded.
  std::optional<Error> err() const;
  // The earlier of this context's own deadline and its ancestors'.
  std::optional<TimePoint> deadline() const;

  // Sleeps for d. True when the whole time elapsed, false as soon as the
  // context ends (also when it already had).
  bool sleepFor(Duration d) const;

  // Waits on cv until pred() holds (true) or the context ends (false), like
  // cv.wait(lock, pred). The caller holds lock; pred() runs under it. Cancelling
  // this context or any ancestor wakes the wait, even from a thread holding the
  // same mutex. The lock may be released and taken again more than once.
  template <class Pred>
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred pred) const {
    return wait(cv, lock, std::ref(pred), std::nullopt);
  }

  // Runs fn once when the context ends, on the thread that ends it (or on the
  // watcher thread at the deadline), or right now on this thread if it already
  // has. fn must not throw. Keep the Registration for as long as fn may run.
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  // Callbacks and children currently registered to hear of this context's end.
  // For tests and diagnostics: a long-lived context must not accumulate them.
  size_t registrations() const;

 private:
  friend struct detail::ContextState;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

  bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
            const std::function<bool()>& pred, std::optional<TimePoint> limit) const;

  std::shared_ptr<detail::ContextState> state_;
};

// A child that ends when cancelled or when parent ends.
std::pair<Context, CancelFunc> withCancel(const Context& parent);
// A child that also ends at the deadline (or the parent's, if earlier).
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Context::TimePoint deadline);
// withDeadline(parent, now + d).
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration d);

}  // namespace loadwarden
