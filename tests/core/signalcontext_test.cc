#include "core/signalcontext.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace loadwarden {
namespace {

// In a process of its own (the death test re-runs the binary): a signal sent
// there must not meet a thread that has it unblocked.
void endsOn(int signal) {
  SignalContext signals;
  ::kill(::getpid(), signal);
  for (int i = 0; i < 1000 && !signals.context().done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool ended = signals.context().done();
  // A second one is absorbed: the process is still here to say so.
  ::kill(::getpid(), signal);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  signals.release();
  std::_Exit(ended ? 0 : 1);
}

TEST(SignalContextDeathTest, ASigtermOrSigintEndsTheContext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(endsOn(SIGTERM), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(endsOn(SIGINT), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace loadwarden
