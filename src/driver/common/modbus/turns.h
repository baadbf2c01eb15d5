// Turns: first come, first served, for everything that shares one connection
// or one serial line.
//
// A mutex would do for taking turns, but it promises no order: under load a
// meter polled every cycle can lose to its neighbours on the line again and
// again until its poll's deadline passes. Here turns are given in the order
// they were asked for, and a caller whose context ends while it waits leaves
// the queue with the context's error.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/context.h"
#include "core/error.h"

namespace loadwarden::driver::modbus {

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

    // Lets the next caller in; later calls do nothing.
    void release();
    bool held() const { return turns_ != nullptr; }

   private:
    friend class Turns;
    explicit Turn(Turns* turns) : turns_(turns) {}
    Turns* turns_ = nullptr;
  };

  Turns() = default;
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Waits for the caller's turn, after everyone who asked before. Fails with
  // ctx's error when ctx ends first, also when it had ended already: work whose
  // context is over does not start.
  Result<Turn> take(const Context& ctx);

  // Callers waiting now, not counting the one whose turn it is. For tests and
  // diagnostics.
  size_t waiting() const;

 private:
  void release();

  mutable std::mutex mu_;
  std::condition_variable next_;
  std::deque<uint64_t> queue_;  // tickets in arrival order; the front one has the turn
  uint64_t nextTicket_ = 0;
};

}  // namespace loadwarden::driver::modbus
