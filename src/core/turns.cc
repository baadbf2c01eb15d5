/*
 * Hands out a limited number of turns in the order they were asked for, on the event loop. A
 * caller that cannot go at once queues a Waiter from its own coroutine frame and sleeps until it
 * is woken, its time limit passes or its context ends. held_ and openAt_ say whether a turn may
 * start, the queue says whose it is.
 */
#include "core/turns.h"

#include <algorithm>

namespace loadwarden {

// A turn already held here is given back first. Without the self check, moving a turn onto itself
// would release it.
Turns::Turn& Turns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    turns_ = other.turns_;
    other.turns_ = nullptr;
  }
  return *this;
}

void Turns::Turn::release(std::chrono::milliseconds pause) {
  if (turns_ == nullptr) return;
  turns_->release(pause);
  turns_ = nullptr;
}

bool Turns::free() const { return held_ < capacity_ && EventLoop::Clock::now() >= openAt_; }

void Turns::wakeFront() {
  if (!queue_.empty() && queue_.front()->wait != nullptr) EventLoop::Shared().wake(*queue_.front()->wait);
}

Task<Result<Turns::Turn>> Turns::take(Context ctx, std::optional<EventLoop::TimePoint> until) {
  if (auto err = ctx.err()) co_return fail(*err);
  // A newcomer must not overtake a waiter that has been woken but has not resumed yet, so a free
  // turn alone is not enough.
  if (queue_.empty() && free()) {
    ++held_;
    co_return Turn(this);
  }
  EventLoop& loop = EventLoop::Shared();
  Waiter me;
  queue_.push_back(&me);
  waiting_.fetch_add(1, std::memory_order_relaxed);
  std::optional<Error> failed;
  while (true) {
    if (queue_.front() == &me && free()) break;
    std::optional<EventLoop::TimePoint> wakeAt = until;
    // At the front, only the pause after the last release holds it back.
    if (queue_.front() == &me && held_ < capacity_ && (!wakeAt || openAt_ < *wakeAt)) wakeAt = openAt_;
    auto wait = loop.sleepUntil(wakeAt.value_or(EventLoop::TimePoint::max()), &ctx);
    if (!wakeAt) wait.until.reset();
    me.wait = &wait;
    const Woken woken = co_await wait;
    me.wait = nullptr;
    // Tested before the context and the limit: a turn that is free at this wake-up is taken even
    // if either has just ended.
    if (queue_.front() == &me && free()) break;
    if (woken == Woken::Ended || ctx.done()) {
      failed = ctx.err().value_or(ErrCanceled);
      break;
    }
    // The sleep may have been timed for openAt_ instead, so a timeout counts as failure only once
    // `until` itself has passed.
    if (woken == Woken::TimedOut && until && EventLoop::Clock::now() >= *until) {
      failed = ErrDeadlineExceeded;
      break;
    }
  }
  const bool wasFront = queue_.front() == &me;
  queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  if (failed) {
    // Leaving from the front may let the next one in.
    if (wasFront) wakeFront();
    co_return fail(*failed);
  }
  ++held_;
  // Room for more than one: the next in line may go at once.
  if (held_ < capacity_) wakeFront();
  co_return Turn(this);
}

void Turns::release(std::chrono::milliseconds pause) {
  --held_;
  // A shorter pause never pulls openAt_ forward. The front waiter is woken during a pause too, and
  // goes back to sleep with openAt_ as its time.
  if (pause.count() > 0) openAt_ = std::max(openAt_, EventLoop::Clock::now() + pause);
  wakeFront();
}

}  // namespace loadwarden
