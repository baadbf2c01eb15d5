// The end of a program's work on SIGINT or SIGTERM, without code in a signal
// handler.
#pragma once

#include <signal.h>

#include <future>
#include <memory>

#include "core/context.h"

namespace loadwarden {

// Turns the first SIGINT or SIGTERM into the end of a context; later ones are
// absorbed until release(). The signals are blocked in every thread (threads
// inherit the mask, so make this before any other thread) and read from a
// signalfd on the event loop, which needs no thread of its own.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext() { release(); }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& context() const { return ctx_; }

  // Stops taking the signals; they stay blocked. Not on the event loop's thread.
  void release();

 private:
  sigset_t set_;
  Context ctx_;
  CancelFunc stop_;          // ends the loop's reading
  std::future<void> ended_;  // ready once the reading has ended and closed its descriptor
};

}  // namespace loadwarden
