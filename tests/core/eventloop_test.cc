/*
 * Runs coroutine tasks on the shared event loop and checks the values, exceptions, wake-up reasons
 * and ordering that come back, then does the same for the Turns queue. RunBlocking is the bridge:
 * it holds the test's thread until the task has ended on the loop and hands over its value or
 * rethrows its exception. The loop is shared between tests, so a scenario that spawns children
 * counts them as finished before it returns; otherwise they would go on using locals that are
 * gone.
 */
#include "core/eventloop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/turns.h"

namespace loadwarden {
namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

// A connected pair of stream sockets, non-blocking on our end.
struct SocketPair {
  int ours = -1;
  int theirs = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
  }
  // Copying a pair would close both descriptors twice, so it is passed by reference and stays in
  // the scope that outlasts the task reading from it.
  ~SocketPair() {
    ::close(ours);
    ::close(theirs);
  }
};

Task<int> answer() { co_return 42; }
Task<int> sum() { co_return co_await answer() + co_await answer(); }
// The unreachable co_return makes this a coroutine. Without it the exception would leave the plain
// call to fails() and never travel through a task.
Task<int> fails() {
  throw std::runtime_error("broken");
  co_return 0;
}

TEST(EventLoop, TasksChainAndExceptionsReachTheWaiter) {
  EventLoop& loop = EventLoop::Shared();
  EXPECT_EQ(RunBlocking(loop, sum()), 84);
  EXPECT_THROW(RunBlocking(loop, fails()), std::runtime_error);
}

TEST(EventLoop, RunBlockingOnTheLoopItselfIsRefused) {
  EventLoop& loop = EventLoop::Shared();
  std::atomic<bool> refused{false};
  // Runs on the loop's own thread, where blocking would wait for a task that only this same thread
  // could run. The flag is atomic because the test's thread reads it.
  loop.post([&] {
    try {
      RunBlocking(loop, answer());
    } catch (const std::logic_error&) {
      refused = true;
    }
  });
  RunBlocking(loop, answer());  // after the post above
  EXPECT_TRUE(refused);
}

// Reads first and waits only when nothing was there, so bytes that arrived before the watch are
// not missed. Ready goes back to the caller only once bytes are in got; a wait that ends for
// another reason is passed on as it is. The reference parameters stay references in the coroutine
// frame, so the caller's objects must outlive the task.
Task<Woken> readOne(SocketPair& pair, std::optional<Clock::time_point> until, const Context* ctx, std::string& got) {
  EventLoop& loop = EventLoop::Shared();
  auto watched = loop.watch(pair.ours);
  if (!watched) throw std::runtime_error(watched.error().message());
  while (true) {
    char buffer[16];
    const ssize_t n = ::read(pair.ours, buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
      co_return Woken::Ready;
    }
    const Woken woken = co_await loop.ready(*watched, EPOLLIN, until, ctx);
    if (woken != Woken::Ready) co_return woken;
  }
}

TEST(EventLoop, AWaitEndsWhenTheDescriptorIsReadyItsTimeComesOrItsContextEnds) {
  EventLoop& loop = EventLoop::Shared();
  {
    SocketPair pair;
    std::string got;
    // The delay makes it likely that the first read finds nothing and the task really has to wait.
    std::thread writer([&] {
      std::this_thread::sleep_for(20ms);
      ASSERT_EQ(::write(pair.theirs, "hi", 2), 2);
    });
    EXPECT_EQ(RunBlocking(loop, readOne(pair, std::nullopt, nullptr, got)), Woken::Ready);
    writer.join();
    EXPECT_EQ(got, "hi");
  }
  {
    SocketPair pair;
    std::string got;
    // Taken before the deadline is derived from it, so the elapsed time can be held to the full
    // 50ms.
    const auto start = Clock::now();
    EXPECT_EQ(RunBlocking(loop, readOne(pair, start + 50ms, nullptr, got)), Woken::TimedOut);
    EXPECT_GE(Clock::now() - start, 50ms);
  }
  {
    SocketPair pair;
    std::string got;
    auto [ctx, cancel] = withCancel(Context::background());
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    EXPECT_EQ(RunBlocking(loop, readOne(pair, std::nullopt, &ctx, got)), Woken::Ended);
    canceller.join();
  }
  {
    // A context's deadline ends the wait as its time.
    SocketPair pair;
    std::string got;
    auto [ctx, cancel] = withTimeout(Context::background(), 30ms);
    EXPECT_EQ(RunBlocking(loop, readOne(pair, std::nullopt, &ctx, got)), Woken::TimedOut);
    cancel();
  }
}

Task<std::vector<int>> sleepers() {
  EventLoop& loop = EventLoop::Shared();
  std::vector<int> order;
  // A coroutine lambda reaches its captures through the closure object, not through its own frame.
  // Both one and track must therefore remain named locals here until the spawned tasks are done.
  auto one = [&](int id, std::chrono::milliseconds after) -> Task<void> {
    co_await loop.sleepUntil(Clock::now() + after);
    order.push_back(id);
  };
  // Started in reverse order of their times; they end in the order of their times.
  auto c = one(3, 60ms);
  auto b = one(2, 40ms);
  auto a = one(1, 20ms);
  // Keeps this frame, and with it order and the closures, alive until the three sleepers have
  // finished. Sleeping between checks lets the loop's thread run them.
  std::atomic<int> left{3};
  auto track = [&](Task<void> t) -> Task<void> {
    co_await std::move(t);
    --left;
  };
  loop.spawn(track(std::move(c)));
  loop.spawn(track(std::move(b)));
  loop.spawn(track(std::move(a)));
  while (left > 0) co_await loop.sleepUntil(Clock::now() + 5ms);
  co_return order;
}

TEST(EventLoop, ManyWaitsShareTheOneThread) {
  EXPECT_EQ(RunBlocking(EventLoop::Shared(), sleepers()), (std::vector<int>{1, 2, 3}));
}

TEST(EventLoop, BlockingWorkRunsOffTheLoop) {
  EventLoop& loop = EventLoop::Shared();
  auto work = [&]() -> Task<std::pair<bool, int>> {
    // The result tells the outcomes apart: 7 means the function ran off the loop, -1 that it ran
    // on it, and the 0 below that no value came back. The bool shows that the task itself resumed
    // on the loop.
    std::function<int()> fn = [&loop] { return loop.inLoop() ? -1 : 7; };
    auto r = co_await OffLoop<int>(loop, fn);
    co_return std::pair{loop.inLoop(), r.value_or(0)};
  };
  EXPECT_EQ(RunBlocking(loop, work()), (std::pair{true, 7}));
}

// ---- Turns ------------------------------------------------------------------------

TEST(Turns, AreGivenInTheOrderAskedForAndACallerWhoseContextEndsLeaves) {
  EventLoop& loop = EventLoop::Shared();
  Turns turns;
  std::vector<std::string> log;
  auto [quitCtx, quit] = withCancel(Context::background());
  auto scenario = [&]() -> Task<void> {
    // Holds the only turn, so the three callers below have to queue.
    auto first = co_await turns.take(Context::background());
    auto waiter = [&](std::string name, Context ctx) -> Task<void> {
      // Nothing releases this turn explicitly. It is given back when the waiter's frame lets go of
      // it, which is how b gets in after a.
      auto turn = co_await turns.take(ctx);
      log.push_back(name + (turn ? " got it" : " gave up: " + turn.error().message()));
    };
    std::atomic<int> ended{0};
    auto tracked = [&](Task<void> t) -> Task<void> {
      co_await std::move(t);
      ++ended;
    };
    loop.spawn(tracked(waiter("a", Context::background())));
    loop.spawn(tracked(waiter("quitter", quitCtx)));
    loop.spawn(tracked(waiter("b", Context::background())));
    // No await lies between the spawns and this check, so it relies on spawn running a task up to
    // its first wait before returning.
    EXPECT_EQ(turns.waiting(), 3u);
    // The quitter must have left the queue before the release, or a's line could come first in the
    // log.
    quit();
    while (turns.waiting() != 2) co_await loop.sleepUntil(Clock::now() + 1ms);
    first->release();
    while (ended < 3) co_await loop.sleepUntil(Clock::now() + 1ms);
  };
  RunBlocking(loop, scenario());
  EXPECT_EQ(log, (std::vector<std::string>{"quitter gave up: context canceled", "a got it", "b got it"}));
}

TEST(Turns, ThePauseAfterAReleaseHoldsTheNextOneBack) {
  EventLoop& loop = EventLoop::Shared();
  Turns turns;
  auto scenario = [&]() -> Task<Clock::duration> {
    auto first = co_await turns.take(Context::background());
    const auto released = Clock::now();
    // The argument is the pause before the next turn may be given. The clock was read before this
    // call, so the 80ms bound needs no tolerance.
    first->release(80ms);
    auto second = co_await turns.take(Context::background());
    co_return Clock::now() - released;
  };
  EXPECT_GE(RunBlocking(loop, scenario()), 80ms);
}

TEST(Turns, ACapacityLetsThatManyInAtOnceAndAWaitCanHaveATimeLimit) {
  EventLoop& loop = EventLoop::Shared();
  Turns slots(2);
  auto scenario = [&]() -> Task<std::string> {
    auto a = co_await slots.take(Context::background());
    auto b = co_await slots.take(Context::background());
    auto c = co_await slots.take(Context::background(), Clock::now() + 30ms);
    // Also guards the next line: c.error() may be read only when c holds no turn.
    if (!a || !b || c) co_return "wrong";
    const std::string timedOut = c.error().message();
    b->release();
    // A slot is already free here, so the one second is only a generous upper bound.
    auto d = co_await slots.take(Context::background(), Clock::now() + 1s);
    co_return timedOut + (d ? ", then one was free" : ", then none");
  };
  EXPECT_EQ(RunBlocking(loop, scenario()), "context deadline exceeded, then one was free");
}

}  // namespace
}  // namespace loadwarden
