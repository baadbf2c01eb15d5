/*
 * Turns the kernel's text under /proc, sysconf values and resource limits into Prometheus metric
 * families. Collect calls the readers in turn and hands their results to add, which appends one
 * family per value present. A reader that fails returns an empty optional, so one unreadable
 * source costs only the values that depend on it. Nothing is kept between calls.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace loadwarden::metrics {

namespace {

// The fields of /proc/self/stat we use. Sizes and counters are read as 64-bit
// whatever the platform's long is, so a 32-bit controller parses them alike.
struct ProcStat {
  uint64_t utimeTicks = 0;
  uint64_t stimeTicks = 0;
  uint64_t threads = 0;
  uint64_t startTicks = 0;  // since boot
  uint64_t vsizeBytes = 0;
  uint64_t rssPages = 0;
};

// All or nothing: a result comes back only once field 24 has been read, so a line that ends early
// never yields a half-filled struct.
std::optional<ProcStat> readProcStat() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name (field 2) is in parentheses and may itself contain
  // spaces and parentheses, so fields are counted from the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string token;
  ProcStat stat;
  // The text after the last ')' begins with field 3: in "42 (a) b) S 1 ..." the token "S" is field
  // 3 and "1" is field 4.
  for (int field = 3; rest >> token && field <= 24; ++field) {
    const uint64_t value = std::strtoull(token.c_str(), nullptr, 10);
    switch (field) {
      case 14: stat.utimeTicks = value; break;
      case 15: stat.stimeTicks = value; break;
      case 20: stat.threads = value; break;
      case 22: stat.startTicks = value; break;
      case 23: stat.vsizeBytes = value; break;
      case 24: stat.rssPages = value; return stat;
      default: break;
    }
  }
  return std::nullopt;
}

// Seconds since the epoch at which the system booted ("btime" of /proc/stat).
std::optional<uint64_t> bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  uint64_t value = 0;
  // Reads the first word of a line and drops the rest, so "btime" matches only at the start of a
  // line. If no number follows it, the stream has failed and the loop ends.
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::optional<uint64_t> openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  // opendir holds a descriptor that its own listing shows. With 0, 1 and 2 open it may appear as
  // 3, and skipping it keeps the count at 3.
  const int own = ::dirfd(dir);
  uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own) continue;  // the descriptor of this listing
    ++count;
  }
  ::closedir(dir);
  return count;
}

std::optional<double> softLimit(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) return std::nullopt;
  // RLIM_INFINITY is a marker, not a size; cast to double it would look like a huge finite limit.
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<double>::infinity();
  return static_cast<double>(limit.rlim_cur);
}

void add(std::vector<prometheus::MetricFamily>& out, const char* name, const char* help,
         prometheus::MetricType type, std::optional<double> value) {
  if (!value) return;
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = *value;
  } else {
    metric.gauge.value = *value;
  }
  out.push_back(prometheus::MetricFamily{name, help, type, {metric}});
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;

  const auto stat = readProcStat();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure. At 100 ticks per second, 250 user and 50 system ticks give 3
  // seconds of CPU time.
  if (stat && ticks > 0) {
    const double tick = 1.0 / static_cast<double>(ticks);
    add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        MetricType::Counter, static_cast<double>(stat->utimeTicks + stat->stimeTicks) * tick);
    // startTicks counts from boot: booted at 1000 and started at tick 500, with 100 ticks per
    // second, gives 1005.
    if (const auto boot = bootTime()) {
      add(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          MetricType::Gauge, static_cast<double>(*boot) + static_cast<double>(stat->startTicks) * tick);
    }
  }
  // These values need no tick length, so they are reported even when that is unknown.
  if (stat) {
    add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
        static_cast<double>(stat->vsizeBytes));
    if (pageSize > 0) {
      add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
          static_cast<double>(stat->rssPages) * static_cast<double>(pageSize));
    }
    add(out, "process_threads", "Number of OS threads in the process.", MetricType::Gauge,
        static_cast<double>(stat->threads));
  }
  const auto fds = openFds();
  add(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
      fds ? std::optional<double>(static_cast<double>(*fds)) : std::nullopt);
  add(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
      softLimit(RLIMIT_NOFILE));
  add(out, "process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
      MetricType::Gauge, softLimit(RLIMIT_AS));
  return out;
}

}  // namespace loadwarden::metrics
