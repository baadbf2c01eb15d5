#include "core/taskpool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace loadwarden {
namespace {

using namespace std::chrono_literals;

// Bound for things that should happen at once; only a hang exceeds it.
constexpr auto kHang = 5s;

// Awaits cond, polling; false only if it did not hold within kHang.
bool eventually(const std::function<bool()>& cond) {
  const auto limit = std::chrono::steady_clock::now() + kHang;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs n tasks that each wait for all n to have started: they finish only if
// the pool ran them all at the same time. False if they did not within a bound
// generous enough for any machine; the pool may take a moment to see that its
// threads are blocked, but not seconds.
bool runTogether(TaskPool& pool, int n) {
  struct Shared {
    explicit Shared(int n) : together(n) {}
    std::latch together;
    WaitGroup wg;
  };
  // Shared, so that tasks still blocked after a failure touch no freed memory.
  auto shared = std::make_shared<Shared>(n);
  shared->wg.add(n);
  for (int i = 0; i < n; ++i) {
    pool.go([shared] {
      shared->together.arrive_and_wait();
      shared->wg.done();
    });
  }
  auto [ctx, cancel] = withTimeout(Context::background(), 6 * kHang);
  const bool together = shared->wg.wait(ctx);
  cancel();
  return together;
}

TEST(TaskPool, ReusesAnIdleThread) {
  TaskPool pool;
  std::vector<std::thread::id> ran;
  for (int i = 0; i < 5; ++i) {
    std::promise<std::thread::id> id;
    pool.go([&] { id.set_value(std::this_thread::get_id()); });
    ran.push_back(id.get_future().get());
    ASSERT_TRUE(eventually([&] { return pool.busy() == 0; }));
  }
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_EQ(pool.peakThreads(), 1u);
  for (const auto& id : ran) EXPECT_EQ(id, ran.front());
}

TEST(TaskPool, GrowsWhenAllThreadsAreBusy) {
  TaskPool pool;
  constexpr int kTasks = 16;
  std::latch started(kTasks);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  WaitGroup wg;
  wg.add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    pool.go([&, released] {
      started.count_down();
      released.wait();
      wg.done();
    });
  }
  ASSERT_TRUE(eventually([&] { return started.try_wait(); }));
  EXPECT_EQ(pool.threads(), size_t{kTasks});
  EXPECT_EQ(pool.busy(), size_t{kTasks});
  release.set_value();
  wg.wait();
  ASSERT_TRUE(eventually([&] { return pool.busy() == 0; }));
}

// Blocked tasks are noticed, and the pool grows by more than the few threads
// it keeps awake for the queue: every one of them gets a thread.
TEST(TaskPool, ManyBlockedTasksAllGetAThread) {
  TaskPool pool({.awakeThreads = 2});
  constexpr int kTasks = 100;
  ASSERT_TRUE(runTogether(pool, kTasks));
  EXPECT_GE(pool.peakThreads(), size_t{kTasks});
}

// With every awake thread blocked, a task queued later still runs.
TEST(TaskPool, BlockedTasksDoNotHoldUpTheQueue) {
  TaskPool pool({.awakeThreads = 2});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch blocked(2);
  for (int i = 0; i < 2; ++i) {
    pool.go([&, released] {
      blocked.count_down();
      released.wait();
    });
  }
  blocked.wait();
  for (int round = 0; round < 3; ++round) {
    std::promise<void> ran;
    pool.go([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(kHang), std::future_status::ready);
  }
  release.set_value();
  EXPECT_TRUE(eventually([&] { return pool.busy() == 0; }));
}

// A burst of short tasks is worked through by the few awake threads, not by a
// thread for each task.
TEST(TaskPool, BurstOfShortTasksRunsOnFewThreads) {
  TaskPool pool({.awakeThreads = 2});
  constexpr int kTasks = 2000;
  std::atomic<int> done = 0;
  std::atomic<uint64_t> sink = 0;
  for (int i = 0; i < kTasks; ++i) {
    pool.go([&, i] {
      uint64_t x = i;
      for (int k = 0; k < 100; ++k) x = x * 6364136223846793005u + 1442695040888963407u;
      sink.fetch_add(x, std::memory_order_relaxed);
      done.fetch_add(1, std::memory_order_release);
    });
  }
  ASSERT_TRUE(eventually([&] { return done.load(std::memory_order_acquire) == kTasks; }));
  // Two are kept awake; a few more may be added while a thread is preempted or
  // waits for a lock, but nowhere near one per task.
  EXPECT_LE(pool.peakThreads(), size_t{kTasks / 20});
  ASSERT_TRUE(eventually([&] { return pool.busy() == 0; }));
}

// Tasks queued behind a blocked task all run before the destructor returns:
// the blocked thread is noticed and another one takes them.
TEST(TaskPool, DestructorRunsWhatWasQueued) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::promise<void> release;
  {
    TaskPool pool({.shutdownGrace = 6 * kHang, .awakeThreads = 1});
    std::promise<void> started;
    pool.go([&started, ran, released = release.get_future().share()] {
      started.set_value();
      released.wait();
      ++*ran;
    });
    started.get_future().wait();
    for (int i = 0; i < 5; ++i) pool.go([ran] { ++*ran; });
    // Only a queued task can release the blocked one.
    pool.go([&release] { release.set_value(); });
  }
  EXPECT_EQ(*ran, 6);
}

TEST(TaskPool, ThreadsFollowConcurrencyNotTotalTasks) {
  TaskPool pool;
  constexpr int kWidth = 6;
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(runTogether(pool, kWidth));
    ASSERT_TRUE(eventually([&] { return pool.busy() == 0; }));
  }
  EXPECT_EQ(pool.peakThreads(), size_t{kWidth});
  EXPECT_EQ(pool.threads(), size_t{kWidth});
}

TEST(TaskPool, TrimsIdleThreads) {
  TaskPool pool({.idleTimeout = 20ms});
  ASSERT_TRUE(runTogether(pool, 4));
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  EXPECT_EQ(pool.peakThreads(), 4u);
  // And starts afresh afterwards.
  EXPECT_TRUE(runTogether(pool, 2));
}

TEST(TaskPool, UsesTheConfiguredStackSize) {
  constexpr size_t kStack = 256 * 1024;
  TaskPool pool({.stackSize = kStack});
  std::promise<size_t> size;
  pool.go([&] {
    pthread_attr_t attr;
    size_t bytes = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
    size.set_value(bytes);
  });
  const size_t got = size.get_future().get();
  // glibc may hand over the cached stack of an exited thread up to four times
  // the size asked for; the point is not getting the 8 MiB default.
  EXPECT_GE(got, kStack);
  EXPECT_LE(got, 4 * kStack);
}

TEST(TaskPool, CatchesWhatEscapesATaskAndTheThreadLivesOn) {
  struct Case {
    const char* name;
    std::function<void()> task;
    std::string want;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("modbus read failed"); }, "modbus read failed"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::pair<std::string, std::thread::id>> caught;
    TaskPool pool({.onUncaught = [&](std::string_view what) {
      caught.set_value({std::string(what), std::this_thread::get_id()});
    }});
    pool.go(c.task);
    auto [what, thrower] = caught.get_future().get();
    EXPECT_EQ(what, c.want);

    ASSERT_TRUE(eventually([&] { return pool.busy() == 0; }));
    std::promise<std::thread::id> next;
    pool.go([&] { next.set_value(std::this_thread::get_id()); });
    EXPECT_EQ(next.get_future().get(), thrower);
    EXPECT_EQ(pool.peakThreads(), 1u);
  }
}

TEST(TaskPool, DestructorWaitsForTasksThatFinishInTime) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    TaskPool pool({.shutdownGrace = kHang});
    std::promise<void> started;
    pool.go([&started, finished] {
      started.set_value();
      std::this_thread::sleep_for(20ms);
      *finished = true;
    });
    started.get_future().wait();
  }
  EXPECT_TRUE(*finished);
}

TEST(TaskPool, DestructorLeavesAStuckTaskAfterTheGrace) {
  struct Shared {
    std::promise<void> release;
    std::atomic<bool> finished = false;
  };
  auto shared = std::make_shared<Shared>();
  std::promise<void> started;
  {
    TaskPool pool({.shutdownGrace = 20ms});
    pool.go([&started, shared, done = shared->release.get_future().share()] {
      started.set_value();
      done.wait();
      shared->finished = true;
    });
    started.get_future().wait();
  }  // returns although the task still runs
  EXPECT_FALSE(shared->finished);
  shared->release.set_value();
  EXPECT_TRUE(eventually([&] { return shared->finished.load(); }));
}

TEST(TaskPool, DestroyedFromItsOwnTask) {
  auto pool = std::make_shared<TaskPool>(TaskPool::Options{.shutdownGrace = 1h});
  std::promise<void> destroyed;
  pool->go([&, pool]() mutable {
    pool.reset();  // may be the last owner: must not wait for itself
    destroyed.set_value();
  });
  pool.reset();
  ASSERT_EQ(destroyed.get_future().wait_for(kHang), std::future_status::ready);
}

TEST(WaitGroup, WaitsForEveryTask) {
  TaskPool pool;
  WaitGroup wg;
  std::atomic<int> done = 0;
  constexpr int kTasks = 10;
  wg.add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    pool.go([&] {
      ++done;
      wg.done();
    });
  }
  wg.wait();
  EXPECT_EQ(done, kTasks);
}

TEST(WaitGroup, WaitWithContext) {
  WaitGroup idle;
  EXPECT_TRUE(idle.wait(Context::background()));  // nothing to wait for

  auto [ctx, cancel] = withCancel(Context::background());
  WaitGroup stuck;
  stuck.add(1);
  auto waited = std::async(std::launch::async, [&] { return stuck.wait(ctx); });
  cancel();
  ASSERT_EQ(waited.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(waited.get());

  auto [timed, cancelTimed] = withTimeout(Context::background(), 20ms);
  EXPECT_FALSE(stuck.wait(timed));
  cancelTimed();
  stuck.done();
  EXPECT_TRUE(stuck.wait(Context::background()));
}

TEST(WaitGroup, NegativeCountIsRefused) {
  WaitGroup wg;
  wg.add(1);
  wg.done();
  EXPECT_THROW(wg.done(), std::logic_error);
}

TEST(TaskPool, StackTraceListsTheCallers) {
  const std::string trace = stackTrace();
  EXPECT_GE(std::count(trace.begin(), trace.end(), '\n'), 2);
}

}  // namespace
}  // namespace loadwarden
