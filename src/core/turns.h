// Turns: first come, first served, for everything that shares one connection
// or one serial line, and for the process's connection slots.
//
// A mutex would do for taking turns, but it promises no order: under load a
// meter polled every cycle can lose to its neighbours on the line again and
// again until its poll's deadline passes. Here turns are given in the order
// they were asked for, and a caller whose context ends while it waits leaves
// the queue with the context's error. Up to `capacity` callers hold a turn at
// once (one, for a line or a connection).
//
// Waiting is done on the event loop: take() and release() run on the loop's
// thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "core/eventloop.h"
#include "core/task.h"

namespace loadwarden {

class Turns {
 public:
  // One caller's turn, until it is released or destroyed. Must not outlive its Turns.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : turns_(other.turns_) { other.turns_ = nullptr; }
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }

    // Lets the next caller in, after `pause`; later calls do nothing.
    void release(std::chrono::milliseconds pause = std::chrono::milliseconds(0));
    bool held() const { return turns_ != nullptr; }

   private:
    friend class Turns;
    explicit Turn(Turns* turns) : turns_(turns) {}
    Turns* turns_ = nullptr;
  };

  explicit Turns(size_t capacity = 1) : capacity_(capacity) {}
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Waits for the caller's turn, after everyone who asked before. Fails with
  // ctx's error when ctx ends first, also when it had ended already: work whose
  // context is over does not start. With `until`, gives up then too, failing
  // with ErrDeadlineExceeded.
  Task<Result<Turn>> take(Context ctx, std::optional<EventLoop::TimePoint> until = std::nullopt);

  // Callers waiting now, not counting those whose turn it is. From any thread.
  size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  struct Waiter {
    EventLoop::Wait* wait = nullptr;
  };
  void release(std::chrono::milliseconds pause);
  bool free() const;
  void wakeFront();

  const size_t capacity_;
  size_t held_ = 0;
  EventLoop::TimePoint openAt_{};  // no turn starts before this (a pause after a release)
  std::deque<Waiter*> queue_;
  std::atomic<size_t> waiting_{0};
};

}  // namespace loadwarden
