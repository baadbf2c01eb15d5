// TaskPool: where every concurrent task of the daemon runs.
//
// Most tasks are a few microseconds of work, but some block in device I/O for
// seconds. Waking a thread for every task would make the kernel's context
// switches cost more than the tasks, so only about one thread per core is kept
// awake for the queue: go() wakes (or starts) a thread only when fewer than
// that are working through it, and a thread that finishes a task takes the next
// queued one before it sleeps. A blocked task must still not hold up the rest:
// a monitor thread, awake only while tasks are queued, treats a thread whose
// task has run longer than stallAfter and that the kernel has asleep as
// blocked, and brings in another thread; when those get blocked too it brings
// in twice as many, so N blocked tasks soon have N+ threads. Threads idle for
// longer than idleTimeout exit, so the number of threads follows the number of
// tasks blocked at the same time, not the number ever submitted. Threads get a
// small explicit stack: on the 32-bit controller hundreds of default 8 MiB
// stacks would exhaust the address space.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/timestamp.h"

namespace loadwarden {

class TaskPool {
 public:
  struct Options {
    Duration idleTimeout = std::chrono::seconds(30);
    size_t stackSize = 512 * 1024;
    // How long the destructor waits for running tasks before leaving them be.
    Duration shutdownGrace = std::chrono::seconds(5);
    // Told what escaped a task: the exception's what(), or "unknown exception".
    // Called on the task's thread. The default writes a line to stderr.
    std::function<void(std::string_view what)> onUncaught;
    // Threads kept awake for the queue; 0 means max(2, number of cores).
    size_t awakeThreads = 0;
    // A task running longer than this while its thread sleeps is taken to be
    // blocked, and its thread no longer counts as one working through the
    // queue. So is one computing for twenty times as long.
    Duration stallAfter = std::chrono::milliseconds(1);
  };

  TaskPool();
  explicit TaskPool(Options options);
  // Stops taking tasks, lets idle threads go and waits up to shutdownGrace for
  // running ones (not counting the calling thread, if it is one of ours). Tasks
  // still running after that carry on detached; they keep the pool's internals
  // alive, so they never touch freed memory.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs task on a pool thread, soon: it waits at most for a running task to
  // finish or, if those are blocked, a few stallAfter for a thread to be added.
  // An exception escaping the task goes to onUncaught and the thread carries
  // on. Once destruction has begun, tasks are dropped without running.
  void go(std::function<void()> task);

  size_t threads() const;      // alive now, not counting the monitor
  size_t peakThreads() const;  // most ever alive at once
  size_t busy() const;         // running a task or about to

 private:
  struct State;
  struct Worker;
  static void work(const std::shared_ptr<State>& state);
  static void monitor(const std::shared_ptr<State>& state);
  static void* threadMain(void* arg);
  static void* monitorMain(void* arg);
  static bool spawn(const std::shared_ptr<State>& state, void* (*main)(void*));

  std::shared_ptr<State> state_;
};

// Waits for a number of tasks to finish, like Go's sync.WaitGroup.
class WaitGroup {
 public:
  // Adds n (which may be negative) to the count of unfinished tasks. A count
  // below zero is a bug in the caller: throws std::logic_error.
  void add(int64_t n = 1);
  void done() { add(-1); }
  // Until the count is zero.
  void wait();
  // Until the count is zero (true) or ctx ends (false).
  bool wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int64_t count_ = 0;
};

// The calling thread's stack, one frame a line, innermost first.
std::string stackTrace();

}  // namespace loadwarden
