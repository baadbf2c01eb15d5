/*
 * Checks that work started through OffThread can outlast its caller's patience: the caller may
 * stop waiting and fetch the result later, or drop the handle altogether. Both tests keep the work
 * stuck in a pipe read until they write a byte.
 */
#include "core/offthread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace loadwarden {
namespace {

using namespace std::chrono_literals;

// Only a hang takes this long.
constexpr auto kHangBound = 30s;

// Work that blocks until the test writes to its pipe, as a lookup blocks on
// a name server that does not answer.
class Blocked {
 public:
  Blocked() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Blocked() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Captures the descriptor by value, not the object, whose destructor closes it; the object must
  // still outlive the read.
  std::function<std::string()> work() const {
    return [fd = fds_[0]] {
      char c = 0;
      return ::read(fd, &c, 1) == 1 ? std::string(1, c) : std::string("read failed");
    };
  }
  void unblock(char c) const { EXPECT_EQ(::write(fds_[1], &c, 1), 1); }

 private:
  int fds_[2] = {-1, -1};
};

TEST(OffThread, TheCallerStopsWaitingWhenItsContextEndsAndMayComeBackForTheResult) {
  Blocked blocked;
  auto work = OffThread<std::string>::start(blocked.work());
  ASSERT_TRUE(work.has_value()) << work.error().message();
  auto [ctx, cancel] = withCancel(Context());
  // Waiting on another thread turns a hang into a failed wait_for instead of blocking the test
  // here.
  auto waited = std::async(std::launch::async, [&, ctx = ctx] { return (*work)->wait(ctx); });
  cancel();
  ASSERT_EQ(waited.wait_for(kHangBound), std::future_status::ready);
  EXPECT_EQ(waited.get(), std::nullopt);

  blocked.unblock('x');
  EXPECT_EQ((*work)->wait(Context()), "x");
}

TEST(OffThread, AResultNobodyCollectsIsDroppedWhenTheWorkEnds) {
  Blocked blocked;
  auto result = std::make_shared<std::string>("addresses");
  // Expires only when the last shared_ptr is gone, so it shows the drop without keeping the result
  // alive.
  std::weak_ptr<std::string> watched = result;
  {
    auto work = OffThread<std::shared_ptr<std::string>>::start(
        [read = blocked.work(), result = std::move(result)]() mutable {
          read();
          return std::move(result);
        });
    ASSERT_TRUE(work.has_value()) << work.error().message();
  }
  // The handle is already gone, and only now can the work produce its result.
  blocked.unblock('x');
  const auto until = std::chrono::steady_clock::now() + kHangBound;
  while (!watched.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace loadwarden
