#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace loadwarden {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bound for things that should happen at once; only a hang exceeds it.
constexpr auto kHang = 5s;

std::string errText(const Context& ctx) {
  auto err = ctx.err();
  return err ? err->message() : "<none>";
}

// Lets every deadline up to t pass, whatever the machine's speed.
void passDeadline(Clock::time_point t) {
  while (Clock::now() < t) std::this_thread::sleep_until(t);
}

TEST(Context, BackgroundNeverEnds) {
  const Context ctx = Context::background();
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(ctx.err().has_value());
  EXPECT_FALSE(ctx.deadline().has_value());
  EXPECT_FALSE(Context().done());
}

TEST(Context, CancelReachesDescendantsButNotAncestors) {
  auto [root, cancelRoot] = withCancel(Context::background());
  auto [mid, cancelMid] = withCancel(root);
  auto [leaf, cancelLeaf] = withTimeout(mid, 1h);
  auto [sibling, cancelSibling] = withCancel(root);

  cancelMid();
  EXPECT_TRUE(mid.done());
  EXPECT_TRUE(leaf.done());
  EXPECT_TRUE(is(*leaf.err(), ErrCanceled));
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());

  cancelRoot();
  EXPECT_TRUE(sibling.done());
  cancelRoot();  // again: harmless
  cancelLeaf();
  cancelSibling();
  EXPECT_EQ(errText(root), "context canceled");
}

TEST(Context, ErrorTextsAndSentinels) {
  auto [live, cancelLive] = withCancel(Context::background());
  auto [cancelled, cancel] = withCancel(Context::background());
  cancel();
  auto [expired, cancelExpired] = withTimeout(Context::background(), -1s);

  EXPECT_EQ(errText(live), "<none>");
  EXPECT_EQ(errText(cancelled), "context canceled");
  EXPECT_TRUE(is(*cancelled.err(), ErrCanceled));
  EXPECT_FALSE(is(*cancelled.err(), ErrDeadlineExceeded));
  EXPECT_EQ(errText(expired), "context deadline exceeded");
  EXPECT_TRUE(is(wrap("read voltages", *expired.err()), ErrDeadlineExceeded));
  cancelLive();
  cancelExpired();
}

TEST(Context, FirstCauseWins) {
  {
    SCOPED_TRACE("deadline first, then cancel");
    auto [ctx, cancel] = withTimeout(Context::background(), 10ms);
    passDeadline(*ctx.deadline());
    cancel();
    EXPECT_EQ(errText(ctx), "context deadline exceeded");
  }
  {
    SCOPED_TRACE("cancel first, then the deadline passes");
    auto [ctx, cancel] = withTimeout(Context::background(), 10ms);
    cancel();
    passDeadline(*ctx.deadline());
    EXPECT_EQ(errText(ctx), "context canceled");
  }
  {
    SCOPED_TRACE("parent cancelled after the child's own deadline passed");
    auto [parent, cancelParent] = withCancel(Context::background());
    auto [child, cancelChild] = withTimeout(parent, 10ms);
    passDeadline(*child.deadline());
    cancelParent();
    EXPECT_EQ(errText(child), "context deadline exceeded");
    EXPECT_EQ(errText(parent), "context canceled");
    cancelChild();
  }
}

TEST(Context, DeadlineIsTheEarlierOfOwnAndParents) {
  const auto now = Clock::now();
  struct Case {
    const char* name;
    std::optional<Clock::time_point> parent;  // none: a withCancel parent
    std::optional<Clock::time_point> own;     // none: a withCancel child
    std::optional<Clock::time_point> want;
  };
  const Case cases[] = {
      {"both none", std::nullopt, std::nullopt, std::nullopt},
      {"own only", std::nullopt, now + 1h, now + 1h},
      {"parent only", now + 1h, std::nullopt, now + 1h},
      {"own earlier", now + 2h, now + 1h, now + 1h},
      {"parent earlier", now + 1h, now + 2h, now + 1h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancelParent] = c.parent ? withDeadline(Context::background(), *c.parent)
                                           : withCancel(Context::background());
    auto [child, cancelChild] = c.own ? withDeadline(parent, *c.own) : withCancel(parent);
    EXPECT_EQ(child.deadline(), c.want);
    EXPECT_FALSE(child.done());
    cancelChild();
    cancelParent();
  }
}

TEST(Context, ChildOfEndedParentIsDoneAtOnce) {
  auto [cancelled, cancel] = withCancel(Context::background());
  cancel();
  auto [expired, cancelExpired] = withTimeout(Context::background(), -1s);

  auto [a, cancelA] = withTimeout(cancelled, 1h);
  EXPECT_EQ(errText(a), "context canceled");
  auto [b, cancelB] = withCancel(expired);
  EXPECT_EQ(errText(b), "context deadline exceeded");
  // Nothing stays registered with a parent that has ended.
  EXPECT_EQ(cancelled.registrations(), 0u);
  EXPECT_EQ(expired.registrations(), 0u);
  cancelA();
  cancelB();
  cancelExpired();
}

TEST(Context, ParentDeadlineEndsChildWithoutOwnDeadline) {
  auto [parent, cancelParent] = withTimeout(Context::background(), 20ms);
  auto [child, cancelChild] = withCancel(parent);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  EXPECT_FALSE(child.waitUntil(cv, lock, [] { return false; }));
  EXPECT_EQ(errText(child), "context deadline exceeded");
  cancelChild();
  cancelParent();
}

TEST(Context, OnDoneFiresOnceOnCancelOfSelfOrAncestor) {
  for (const bool viaAncestor : {false, true}) {
    SCOPED_TRACE(viaAncestor ? "ancestor" : "self");
    auto [root, cancelRoot] = withCancel(Context::background());
    auto [ctx, cancel] = withCancel(root);
    int calls = 0;
    Registration reg = ctx.onDone([&] { ++calls; });
    EXPECT_EQ(calls, 0);
    (viaAncestor ? cancelRoot : cancel)();
    cancel();
    cancelRoot();
    EXPECT_EQ(calls, 1);
  }
}

TEST(Context, OnDoneRunsAtOnceWhenAlreadyDone) {
  auto [cancelled, cancel] = withCancel(Context::background());
  cancel();
  auto [expired, cancelExpired] = withTimeout(Context::background(), -1s);
  for (const Context& ctx : {cancelled, expired}) {
    int calls = 0;
    Registration reg = ctx.onDone([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(reg);
  }
  cancelExpired();
}

TEST(Context, OnDoneFiresAtTheDeadlineWithNobodyLooking) {
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  std::promise<void> fired;
  Registration reg = ctx.onDone([&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(errText(ctx), "context deadline exceeded");
  cancel();
}

TEST(Context, OnDoneNeverRunsAfterRegistrationIsGone) {
  auto [ctx, cancel] = withCancel(Context::background());
  bool called = false;
  Registration reg = ctx.onDone([&] { called = true; });
  reg.reset();
  EXPECT_EQ(ctx.registrations(), 0u);
  cancel();
  EXPECT_FALSE(called);
}

TEST(Context, UnregisteringWaitsForARunningCallback) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::promise<void> started;
  std::atomic<bool> finished = false;
  auto reg = std::make_unique<Registration>(ctx.onDone([&] {
    started.set_value();
    std::this_thread::sleep_for(20ms);
    finished = true;
  }));
  std::thread canceller([&] { cancel(); });
  started.get_future().wait();
  reg.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, CallbackMayDropItsOwnRegistration) {
  auto [ctx, cancel] = withCancel(Context::background());
  auto reg = std::make_shared<Registration>();
  bool called = false;
  *reg = ctx.onDone([&] {
    called = true;
    reg->reset();  // from inside itself: must not wait for itself
  });
  cancel();
  EXPECT_TRUE(called);
}

enum class Ending { CancelSelf, CancelGrandparent, CancelHoldingWaitersMutex, Deadline };

class ContextWait : public testing::TestWithParam<Ending> {};

TEST_P(ContextWait, WakesWhenTheContextEnds) {
  auto [grandparent, cancelGrandparent] = withCancel(Context::background());
  auto [parent, cancelParent] = withCancel(grandparent);
  auto [ctx, cancel] = GetParam() == Ending::Deadline ? withTimeout(parent, 20ms) : withCancel(parent);
  std::mutex mu;
  std::condition_variable cv;
  std::promise<bool> result;
  std::atomic<bool> waiting = false;

  std::thread waiter([&] {
    std::unique_lock lock(mu);
    waiting = true;
    result.set_value(ctx.waitUntil(cv, lock, [] { return false; }));
  });
  while (!waiting) std::this_thread::yield();
  switch (GetParam()) {
    case Ending::CancelSelf:
      cancel();
      break;
    case Ending::CancelGrandparent:
      cancelGrandparent();
      break;
    case Ending::CancelHoldingWaitersMutex: {
      std::lock_guard hold(mu);
      cancel();
      break;
    }
    case Ending::Deadline:
      break;
  }
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(future.get());
  waiter.join();
  EXPECT_EQ(errText(ctx), GetParam() == Ending::Deadline ? "context deadline exceeded" : "context canceled");
  EXPECT_EQ(ctx.registrations(), 0u);
  cancel();
  cancelParent();
  cancelGrandparent();
}

INSTANTIATE_TEST_SUITE_P(Endings, ContextWait,
                         testing::Values(Ending::CancelSelf, Ending::CancelGrandparent,
                                         Ending::CancelHoldingWaitersMutex, Ending::Deadline));

TEST(Context, WaitUntilReturnsTrueWhenThePredicateHolds) {
  auto [ctx, cancel] = withTimeout(Context::background(), 1h);
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread setter([&] {
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(ctx.waitUntil(cv, lock, [&] { return ready; }));
  EXPECT_TRUE(lock.owns_lock());
  lock.unlock();
  setter.join();
  EXPECT_EQ(ctx.registrations(), 0u);
  cancel();
}

TEST(Context, SleepFor) {
  EXPECT_TRUE(Context::background().sleepFor(10ms));

  auto [short_, cancelShort] = withTimeout(Context::background(), 10ms);
  EXPECT_FALSE(short_.sleepFor(1h));
  cancelShort();
  EXPECT_FALSE(short_.sleepFor(0ms));  // already done

  auto [ctx, cancel] = withCancel(Context::background());
  auto slept = std::async(std::launch::async, [&] { return ctx.sleepFor(1h); });
  cancel();
  ASSERT_EQ(slept.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(slept.get());
}

TEST(Context, LongLivedParentDoesNotAccumulate) {
  auto [parent, cancelParent] = withCancel(Context::background());
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancelChild] = withTimeout(parent, 5s);  // cancelled when done
    Registration reg = child.onDone([] {});
    cancelChild();
  }
  for (int i = 0; i < 1000; ++i) {
    [[maybe_unused]] auto [child, cancelChild] = withCancel(parent);  // dropped, never cancelled
    Registration reg = parent.onDone([] {});         // released by its destructor
  }
  EXPECT_EQ(parent.registrations(), 0u);
  cancelParent();
}

TEST(Context, ConcurrentChildrenAndCancel) {
  auto [root, cancelRoot] = withCancel(Context::background());
  constexpr int kThreads = 4, kChildren = 200;
  std::atomic<int> fired = 0;
  std::atomic<int> started = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, root = root] {
      ++started;
      for (int i = 0; i < kChildren; ++i) {
        auto [child, cancel] = withTimeout(root, 1h);
        Registration reg = child.onDone([&] { ++fired; });
        if (i % 2 == 0) {
          cancel();
          EXPECT_TRUE(child.done());
        }
      }
    });
  }
  while (started < kThreads) std::this_thread::yield();
  cancelRoot();
  for (auto& t : threads) t.join();
  // Every child was ended, by its own cancel or the root's, before its
  // Registration went away — except odd ones created and dropped before the
  // root ended, which never fired.
  EXPECT_LE(fired, kThreads * kChildren);
  EXPECT_GE(fired, kThreads * kChildren / 2);
  EXPECT_EQ(root.registrations(), 0u);
}

}  // namespace
}  // namespace loadwarden
