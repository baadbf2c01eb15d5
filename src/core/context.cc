#include "core/context.h"

#include "core/eventloop.h"

#include <map>
#include <system_error>
#include <thread>

namespace loadwarden {

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

namespace {

using TimePoint = Context::TimePoint;

// Far enough to mean "never" and near enough that adding it to now() and
// waiting until the result cannot overflow.
constexpr Duration kForever = std::chrono::hours(24 * 365 * 100);

TimePoint after(Duration d) { return std::chrono::steady_clock::now() + std::min(d, kForever); }

bool passed(const std::optional<TimePoint>& t) {
  return t && std::chrono::steady_clock::now() >= *t;
}

std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

namespace detail {

// Called with the error the context ended with. Must not throw.
using Callback = std::function<void(const Error&)>;

struct ContextState : std::enable_shared_from_this<ContextState> {
  ContextState(std::optional<TimePoint> deadline, bool canEnd) : deadline(deadline), canEnd(canEnd) {}
  ~ContextState();

  std::optional<Error> err() const;
  // Ends the context (once) with cause, or with ErrDeadlineExceeded if the
  // deadline has passed, then runs the callbacks one by one on this thread.
  void end(const Error& cause);
  // Registers fn for the end. When the context has already ended, fn runs now
  // if runIfEnded, and the Registration is empty. armDeadline asks the watcher
  // to end the context at its deadline, so fn is not left waiting for a cancel.
  Registration add(Callback fn, bool runIfEnded, bool armDeadline);
  void remove(uint64_t id);
  // A child of parent, ending at deadline at the latest.
  static std::pair<Context, CancelFunc> derive(const Context& parent, std::optional<TimePoint> deadline);

  const std::optional<TimePoint> deadline;  // already the earliest of the ancestors'
  const bool canEnd;                        // false only for background

  mutable std::mutex mu;
  std::condition_variable settled;  // a callback finished running
  std::optional<Error> ended;
  std::map<uint64_t, Callback> callbacks;
  uint64_t nextId = 1;
  uint64_t running = 0;  // the callback end() is running, 0 for none
  std::thread::id runner;
  Registration parentLink;  // our slot in the parent, released when we end
  bool watched = false;     // handed to the DeadlineWatcher
};

// Ends contexts at their deadlines, for those that have onDone() callbacks,
// so that a callback interrupting a wait fires on time even when nobody looks
// at the context. It keeps no thread of its own: one coroutine on the event
// loop sleeps until the earliest deadline, and the callbacks run there (they
// are brief by contract).
class DeadlineWatcher {
 public:
  // Never destroyed: contexts may still end while the process exits.
  static DeadlineWatcher& instance() {
    static DeadlineWatcher* const watcher = new DeadlineWatcher;
    return *watcher;
  }

  void watch(const std::shared_ptr<ContextState>& state) {
    bool earliest = false;
    bool start = false;
    {
      std::lock_guard lock(mu_);
      start = !std::exchange(started_, true);
      auto [it, added] = queue_.try_emplace({*state->deadline, state.get()}, state);
      earliest = added && it == queue_.begin();
    }
    EventLoop& loop = EventLoop::Shared();
    if (start) loop.spawn(run());
    // The sleeping coroutine looks again: it may have to wake earlier.
    if (earliest && !start) {
      loop.post([this, &loop] {
        if (sleeping_ != nullptr) loop.wake(*sleeping_);
      });
    }
  }

  void unwatch(const ContextState* state) {
    std::lock_guard lock(mu_);
    queue_.erase({*state->deadline, state});
  }

 private:
  Task<void> run() {
    EventLoop& loop = EventLoop::Shared();
    for (;;) {
      std::shared_ptr<ContextState> due;
      std::optional<TimePoint> next;
      {
        std::lock_guard lock(mu_);
        if (!queue_.empty()) {
          auto first = queue_.begin();
          if (passed(first->first.first)) {
            due = first->second.lock();
            queue_.erase(first);
          } else {
            next = first->first.first;
          }
        }
      }
      if (due) {
        due->end(ErrDeadlineExceeded);
        due.reset();  // may destroy the state, which unwatches: not under our lock
        continue;
      }
      auto wait = loop.sleepUntil(next.value_or(TimePoint::max()));
      if (!next) wait.until.reset();
      sleeping_ = &wait;
      co_await wait;
      sleeping_ = nullptr;
    }
  }

  std::mutex mu_;
  std::map<std::pair<TimePoint, const ContextState*>, std::weak_ptr<ContextState>> queue_;
  bool started_ = false;
  EventLoop::Wait* sleeping_ = nullptr;  // the loop's only
};

ContextState::~ContextState() {
  if (watched) DeadlineWatcher::instance().unwatch(this);
}

std::optional<Error> ContextState::err() const {
  if (!canEnd) return std::nullopt;
  std::lock_guard lock(mu);
  if (ended) return ended;
  if (passed(deadline)) return ErrDeadlineExceeded;
  return std::nullopt;
}

void ContextState::end(const Error& cause) {
  std::unique_lock lock(mu);
  if (ended) return;
  ended = passed(deadline) ? ErrDeadlineExceeded : cause;
  const Error err = *ended;
  const bool wasWatched = watched;
  Registration link = std::move(parentLink);  // released on return: we no longer need the parent
  lock.unlock();

  if (wasWatched) DeadlineWatcher::instance().unwatch(this);
  // One callback at a time, each taken out of the map while it runs, so that
  // remove() knows whether to wait for it.
  for (;;) {
    Callback fn;
    {
      std::lock_guard guard(mu);
      if (callbacks.empty()) break;
      auto node = callbacks.extract(callbacks.begin());
      running = node.key();
      runner = std::this_thread::get_id();
      fn = std::move(node.mapped());
    }
    fn(err);
    fn = nullptr;
    {
      std::lock_guard guard(mu);
      running = 0;
    }
    settled.notify_all();
  }
}

Registration ContextState::add(Callback fn, bool runIfEnded, bool armDeadline) {
  if (!canEnd) return {};
  std::unique_lock lock(mu);
  if (!ended && !passed(deadline)) {
    const uint64_t id = nextId++;
    callbacks.emplace(id, std::move(fn));
    if (armDeadline && deadline && !watched) {
      watched = true;
      DeadlineWatcher::instance().watch(shared_from_this());
    }
    return Registration(shared_from_this(), id);
  }
  lock.unlock();
  if (!runIfEnded) return {};
  end(ErrDeadlineExceeded);  // nothing if it had ended; otherwise the deadline has passed
  fn(*err());
  return {};
}

void ContextState::remove(uint64_t id) {
  Callback dropped;  // destroyed after the lock is released: it may own anything
  std::unique_lock lock(mu);
  if (auto node = callbacks.extract(id)) {
    dropped = std::move(node.mapped());
    return;
  }
  // Running on another thread: wait, the caller may be about to free what it
  // uses. Running on this thread: we are inside it, waiting would never end.
  if (running == id && runner != std::this_thread::get_id()) {
    settled.wait(lock, [&] { return running != id; });
  }
}

// Wakes one waiter blocked in Context::wait() when its context ends.
//
// Notifying without the waiter's mutex could be lost: the waiter may have
// checked done() and not yet be waiting. Taking the mutex would deadlock when
// the thread ending the context holds it. So wake() only tries the mutex; when
// it is busy, a short-lived thread takes it blockingly and notifies, and the
// waiter does not leave (its mutex and cv must stay alive) until that is over.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  Waker(std::mutex& mutex, std::condition_variable& cv) : mutex_(mutex), cv_(cv) {}

  void wake() {
    std::unique_lock guard(guard_);
    if (retired_) return;
    if (mutex_.try_lock()) {
      mutex_.unlock();
      cv_.notify_all();
      return;
    }
    pending_ = true;
    guard.unlock();
    try {
      std::thread([self = shared_from_this()] { self->wakeBlocking(); }).detach();
    } catch (const std::system_error&) {
      wakeBlocking();  // no thread to be had: block here rather than lose the wake-up
    }
  }

  // Called by the waiter, holding lock, before it leaves. Returns true when it
  // had to release the lock for a pending wake-up to finish.
  bool retire(std::unique_lock<std::mutex>& lock) {
    std::unique_lock guard(guard_);
    retired_ = true;
    if (!pending_) return false;
    lock.unlock();
    settled_.wait(guard, [&] { return !pending_; });
    guard.unlock();
    lock.lock();
    return true;
  }

 private:
  void wakeBlocking() {
    { std::lock_guard wait(mutex_); }  // alive: the waiter cannot retire while pending_
    cv_.notify_all();
    std::lock_guard guard(guard_);
    pending_ = false;
    settled_.notify_all();
  }

  std::mutex& mutex_;
  std::condition_variable& cv_;
  std::mutex guard_;
  std::condition_variable settled_;
  bool retired_ = false;
  bool pending_ = false;
};

}  // namespace detail

using detail::ContextState;

Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

Registration::~Registration() { reset(); }

void Registration::reset() {
  if (auto state = std::move(state_)) state->remove(id_);
}

Context::Context() : Context(background()) {}

Context Context::background() {
  // Never destroyed: threads still running at exit may copy it.
  static const auto* const state =
      new std::shared_ptr<ContextState>(std::make_shared<ContextState>(std::nullopt, false));
  return Context(*state);
}

std::optional<Error> Context::err() const { return state_->err(); }

std::optional<Context::TimePoint> Context::deadline() const { return state_->deadline; }

bool Context::sleepFor(Duration d) const {
  if (done()) return false;
  const TimePoint until = after(d);
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock lock(mutex);
  return wait(cv, lock, [&] { return std::chrono::steady_clock::now() >= until; }, until);
}

bool Context::wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   const std::function<bool()>& pred, std::optional<TimePoint> limit) const {
  if (pred()) return true;
  const std::optional<TimePoint> until = earliest(limit, state_->deadline);
  for (;;) {
    auto waker = std::make_shared<detail::Waker>(*lock.mutex(), cv);
    // Not run if already ended: the loop below sees that through done().
    Registration wakeUp = state_->add([waker](const Error&) { waker->wake(); }, false, false);
    bool result;
    for (;;) {
      if (pred()) {
        result = true;
        break;
      }
      if (done() || passed(until)) {
        result = false;
        break;
      }
      if (until) {
        cv.wait_until(lock, *until);
      } else {
        cv.wait(lock);
      }
    }
    // If the lock had to be released on the way out, pred() may have changed.
    if (!waker->retire(lock)) return result;
  }
}

Registration Context::onDone(std::function<void()> fn) const {
  return state_->add([fn = std::move(fn)](const Error&) noexcept { fn(); }, true, true);
}

size_t Context::registrations() const {
  std::lock_guard lock(state_->mu);
  return state_->callbacks.size();
}

std::pair<Context, CancelFunc> ContextState::derive(const Context& parent,
                                                    std::optional<TimePoint> deadline) {
  const auto& up = parent.state_;
  auto child = std::make_shared<ContextState>(earliest(deadline, up->deadline), true);
  if (up->canEnd) {
    // Weak: a child dropped without being cancelled must not be kept alive by
    // its parent; its destructor releases the link instead.
    Registration link = up->add(
        [weak = std::weak_ptr<ContextState>(child)](const Error& err) {
          if (auto c = weak.lock()) c->end(err);
        },
        true, false);
    std::lock_guard lock(child->mu);
    if (!child->ended) child->parentLink = std::move(link);
  }
  // An already ended child lets go of the link here, outside its lock.
  return {Context(child), [child] { child->end(ErrCanceled); }};
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  return ContextState::derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, Context::TimePoint deadline) {
  return ContextState::derive(parent, deadline);
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration d) {
  return withDeadline(parent, after(d));
}

}  // namespace loadwarden
