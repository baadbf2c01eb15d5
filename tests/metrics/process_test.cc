/*
 * Runs the process collector on the test binary itself and checks its figures against the clock,
 * the resource limits and one another. collect() flattens a collection into a map from family name
 * to value, and both tests read that map. The first judges a single snapshot by plausible ranges.
 * The second takes snapshots before, during and after it holds one more descriptor and one more
 * thread, so there the differences count.
 */
#include "metrics/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <latch>
#include <map>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace loadwarden::metrics {
namespace {

std::map<std::string, double> collect() {
  std::map<std::string, double> values;
  for (const auto& family : ProcessCollector().Collect()) {
    EXPECT_EQ(family.metric.size(), 1u) << family.name;
    const auto& m = family.metric.front();
    // Counters and gauges keep their value in different members; reading the wrong one would give
    // 0.
    values[family.name] = family.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
  }
  return values;
}

TEST(ProcessCollector, ReportsThisProcess) {
  const auto v = collect();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                           "process_start_time_seconds", "process_open_fds", "process_max_fds",
                           "process_threads"}) {
    EXPECT_TRUE(v.contains(name)) << name;
  }
  EXPECT_GE(v.at("process_cpu_seconds_total"), 0);
  EXPECT_GT(v.at("process_resident_memory_bytes"), 0);
  EXPECT_GE(v.at("process_virtual_memory_bytes"), v.at("process_resident_memory_bytes"));
  EXPECT_GE(v.at("process_threads"), 1);
  EXPECT_GE(v.at("process_open_fds"), 3);  // at least the standard streams

  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(v.at("process_max_fds"), static_cast<double>(files.rlim_cur));

  // Started before now, and not before the machine booted a day ago or so.
  const double now = static_cast<double>(std::time(nullptr));
  // One second of slack, because time() drops the fraction of the current second.
  EXPECT_LE(v.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(v.at("process_start_time_seconds"), now - 365 * 24 * 3600.0);
}

TEST(ProcessCollector, FollowsOpenFilesAndThreads) {
  const auto before = collect();
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::latch release(1);
  // Blocks on the latch until the snapshot is taken, so the thread is still alive when it is
  // counted.
  std::thread extra([&] { release.wait(); });
  const auto during = collect();
  release.count_down();
  extra.join();
  ::close(fd);

  EXPECT_EQ(during.at("process_open_fds"), before.at("process_open_fds") + 1);
  EXPECT_GE(during.at("process_threads"), before.at("process_threads") + 1);
  EXPECT_EQ(collect().at("process_open_fds"), before.at("process_open_fds"));
}

}  // namespace
}  // namespace loadwarden::metrics
