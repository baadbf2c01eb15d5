// The end of a program's work on SIGINT or SIGTERM, without code in a signal
// handler.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "core/context.h"

namespace loadwarden {

// Turns the first SIGINT or SIGTERM into the end of a context; later ones are
// absorbed until release(). The signals are blocked in every thread (threads
// inherit the mask, so make this before any other thread) and taken by one
// thread with sigtimedwait.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext() { release(); }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& context() const { return ctx_; }

  // Stops taking the signals; they stay blocked.
  void release();

 private:
  sigset_t set_;
  Context ctx_;
  std::atomic<bool> released_{false};
  std::thread thread_;
};

}  // namespace loadwarden
