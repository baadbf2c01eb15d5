// The whole control cycle at scale: the real loadwarden daemon, its backend
// simulator and a virtual site of N devices of mixed families, all on this
// machine. Per cycle it reports the wall time (from the first request a
// device sees to the last answer), the daemon's CPU time per device, its
// peak threads and resident memory, and as the floor the CPU a bare
// libmodbus client spends on the very requests the daemon made in one cycle,
// on as many connections, opened and closed as the daemon did.
//
// The broker is not started here: bench/site starts one and passes its URL.

#include <fcntl.h>
#include <fmt/core.h>
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json/codec.h"
#include "tools/sitesim/simulation.h"

extern char** environ;

namespace {

using namespace loadwarden;
using namespace loadwarden::sitesim;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
  std::string url, loadwarden, backendsim, workdir = "/tmp/bench-site";
  size_t devices = 100;
  int cycles = 5;
  double interval = 5;
  int network = 120;
  double soak = 0;        // seconds; 0: measure cycles instead
  std::string brokerDir;  // for the soak's broker restarts
};

constexpr const char* kChargerFamilies[] = {"ALFEN",   "AMPERFIED_CONNECT",       "BENDER",
                                            "COMPLEO", "ALPITRONIC_HYPERCHARGER", "CHARGE_POST"};
// How late the soak's cars follow a lowered limit, in the daemon's time: the
// slowest a standard EV may be.
constexpr double kCarResponseSeconds = 5;
// How many times faster than the clock the soak's site time runs.
constexpr double kSoakSpeed = 10;

// Chargers behind each sub-distribution, which has a meter of its own.
constexpr size_t kPerSub = 49;

// A site of `devices` networked devices: a SunSpec main meter and a PV
// inverter at the grid, sub-distributions of kPerSub chargers of every
// family with a SunSpec meter each, a car at every charger.
SiteFile makeSite(const Options& o) {
  SiteFile site;
  site.Network = o.network;
  site.Traffic.ArrivalsPerHour = 0;
  site.Daemon.PollingIntervalSeconds = o.interval;
  const size_t subs = (o.devices - 2 + kPerSub) / (kPerSub + 1);
  const double gridMax = 16.0 * static_cast<double>(o.devices);
  site.Fuses.push_back(FuseSpec{.Id = "grid", .Max = {gridMax, gridMax, gridMax}});
  site.Meters.push_back(MeterSpec{.Id = "main", .At = "grid", .Driver = "METER", .MainMeter = true});
  site.BaseLoads.push_back(BaseLoadSpec{.Id = "building", .Parent = "grid", .Mean = {20, 15, 10}});
  site.PvInverters.push_back(PvSpec{.Id = "pv", .Parent = "grid", .Driver = "INVERTER", .PeakCurrent = 30});
  size_t left = o.devices - 2, n = 0;
  for (size_t s = 0; s < subs && left > 0; ++s) {
    const std::string sub = fmt::format("sub-{}", s);
    site.Fuses.push_back(FuseSpec{.Id = sub, .Parent = "grid", .Max = {400, 400, 400}});
    site.Meters.push_back(MeterSpec{.Id = sub + "-meter", .At = sub, .Driver = "METER"});
    --left;
    for (size_t c = 0; c < kPerSub && left > 0; ++c, --left, ++n) {
      const std::string driver = kChargerFamilies[n % std::size(kChargerFamilies)];
      site.Chargers.push_back(ChargerSpec{.Id = fmt::format("{}-c{}", sub, c),
                                          .Parent = sub,
                                          .Driver = driver,
                                          // A ChargePost takes no limits and draws its own
                                          // maximum; with that at its minimum, the daemon
                                          // reckons with what it draws.
                                          .MaxCurrent = driver == "CHARGE_POST" ? 6.0 : 32.0,
                                          .Car = CarSpec{.MaxCurrent = 16, .CapacityKWh = 1e6, .EnergyKWh = 0}});
    }
  }
  return site;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool waitForText(const fs::path& file, const std::string& text, std::chrono::seconds patience) {
  const auto until = Clock::now() + patience;
  while (Clock::now() < until) {
    if (slurp(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The process's CPU time so far (all its threads, the ended ones too), in seconds.
double cpuSeconds(pid_t pid) {
  const std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) stime = std::stod(f);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A value of /proc/<pid>/status, such as "Threads" or "VmRSS" (kB).
long statusValue(pid_t pid, const std::string& key) {
  std::istringstream lines(slurp(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Floor {
  double cpuPerDevice = 0;  // seconds per device per cycle
  double wall = 0;          // seconds per cycle, one connection after the other
  size_t requests = 0;      // per cycle, as sent
  size_t connections = 0;   // per cycle, as made
};

// A device's connections in a cycle, in the order the farm accepted them,
// each with its requests in the order they came.
using Connections = std::map<uint64_t, std::vector<const ModbusFarm::Request*>>;

std::map<size_t, Connections> byDevice(const std::vector<ModbusFarm::Request>& record) {
  std::map<size_t, Connections> devices;
  for (const auto& r : record) devices[r.Device][r.Connection].push_back(&r);
  return devices;
}

size_t connectionsOf(const std::map<size_t, Connections>& devices) {
  size_t n = 0;
  for (const auto& [device, connections] : devices) n += connections.size();
  return n;
}

// The recorded cycle again from a bare libmodbus client, one connection
// after the other: the same connections to every device, each connected,
// given its requests in their order and closed. Connecting and closing are
// counted: the daemon opens and closes a connection for every block of
// requests, every cycle, so they are what the wire protocol costs, not what
// the daemon adds. The pause some driver families keep after a close is not
// replayed: it is idle time and costs no CPU. Like the daemon's clients,
// each device keeps one libmodbus context and connects it anew each time;
// making the contexts is not counted.
//
// libmodbus waits with select(), which cannot take a descriptor above 1023:
// this runs in a child process that closes every other descriptor, and never
// has more than one connection open.
std::optional<Floor> replay(const std::vector<ModbusFarm::Request>& record, const std::vector<Endpoint>& endpoints,
                            int rounds) {
  const auto devices = byDevice(record);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    if (::dup2(pipeFds[1], 3) < 0) ::_exit(1);
    ::close_range(4, ~0U, 0);
    std::vector<std::pair<modbus_t*, const Connections*>> clients;
    bool ok = true;
    for (const auto& [device, connections] : devices) {
      const Endpoint& e = endpoints[device];
      modbus_t* ctx = modbus_new_tcp(e.Host.c_str(), e.Port);
      if (ctx == nullptr) {
        ok = false;
        break;
      }
      clients.emplace_back(ctx, &connections);
    }
    uint8_t raw[260], answer[MODBUS_TCP_MAX_ADU_LENGTH];
    size_t sent = 0, made = 0;
    // One recorded connection: connect, its requests, close.
    auto connection = [&](modbus_t* ctx, const std::vector<const ModbusFarm::Request*>& requests) {
      if (modbus_connect(ctx) != 0) return false;
      ++made;
      bool answered = true;
      for (const auto* r : requests) {
        raw[0] = r->Unit;
        std::memcpy(raw + 1, r->Pdu.data(), r->Pdu.size());
        if (modbus_send_raw_request(ctx, raw, static_cast<int>(r->Pdu.size() + 1)) < 0 ||
            modbus_receive_confirmation(ctx, answer) < 0) {
          answered = false;
          break;
        }
        ++sent;
      }
      modbus_close(ctx);
      return answered;
    };
    const double cpu0 = threadCpuSeconds();
    const auto wall0 = Clock::now();
    for (int round = 0; ok && round < rounds; ++round) {
      for (const auto& [ctx, connections] : clients) {
        for (const auto& [number, requests] : *connections) {
          if (!(ok = connection(ctx, requests))) break;
        }
        if (!ok) break;
      }
    }
    Floor floor;
    floor.cpuPerDevice = (threadCpuSeconds() - cpu0) / (rounds * static_cast<double>(endpoints.size()));
    floor.wall = std::chrono::duration<double>(Clock::now() - wall0).count() / rounds;
    floor.requests = ok ? sent / static_cast<size_t>(rounds) : 0;
    floor.connections = made / static_cast<size_t>(rounds);
    for (const auto& [ctx, connections] : clients) modbus_free(ctx);
    (void)!::write(3, &floor, sizeof floor);
    ::_exit(ok ? 0 : 1);
  }
  ::close(pipeFds[1]);
  Floor floor;
  const bool got = ::read(pipeFds[0], &floor, sizeof floor) == static_cast<ssize_t>(sizeof floor);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got || status != 0 || floor.requests == 0) {
    fmt::print(stderr, "bench_site: the libmodbus floor failed\n");
    return std::nullopt;
  }
  return floor;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--url")
      o.url = value;
    else if (key == "--loadwarden")
      o.loadwarden = value;
    else if (key == "--backendsim")
      o.backendsim = value;
    else if (key == "--workdir")
      o.workdir = value;
    else if (key == "--devices")
      o.devices = std::stoul(value);
    else if (key == "--cycles")
      o.cycles = std::stoi(value);
    else if (key == "--interval")
      o.interval = std::stod(value);
    else if (key == "--network")
      o.network = std::stoi(value);
    else if (key == "--soak")
      o.soak = std::stod(value);
    else if (key == "--broker-dir")
      o.brokerDir = value;
    else
      return std::nullopt;
  }
  if (o.url.empty() || o.loadwarden.empty() || o.backendsim.empty() || o.devices < 3 || o.cycles < 1) {
    return std::nullopt;
  }
  return o;
}

struct Cycle {
  Clock::time_point first, last;
  uint64_t requests = 0;
  uint64_t connections = 0;  // accepted by the farm
};

// The descriptors the process has open.
long openDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

void printSample(double t, pid_t daemon, const RunReport& report, const char* what) {
  fmt::print("  {:>6.0f} s  resident {:6.1f} MB  descriptors {:5}  threads {:4}  CPU {:7.1f} s  {} {}\n", t,
             static_cast<double>(statusValue(daemon, "VmRSS")) / 1024, openDescriptors(daemon),
             statusValue(daemon, "Threads"), cpuSeconds(daemon), Summary(report), what);
  std::fflush(stdout);
}

// An hour (or `o.soak` seconds) of a living site: cars come and go at ten
// times the clock and follow a lowered limit only kCarResponseSeconds of
// the daemon's time later (ten times as many seconds of site time), the main meter falls silent for 90 s every 5 minutes (so
// the daemon enters and leaves its safe state), and the broker is stopped
// for 10 s every 15 minutes. Resident memory, descriptors and threads are
// sampled every minute; they should stay flat. Each sample tells how often
// and how far a fuse was exceeded so far.
int soak(const Options& o, Simulation& sim, pid_t daemon) {
  const auto start = Clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  double nextSample = 60, lastStep = 0;
  bool meterOn = true, brokerUp = true;
  fmt::print(
      "soak: {} devices, polling every {} s, {} s, site time {} times as fast, cars following a lowered limit {} s "
      "late (waits below in site time)\n",
      o.devices, o.interval, o.soak, kSoakSpeed, kCarResponseSeconds);
  while (seconds() < o.soak) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double t = seconds();
    sim.Advance((t - lastStep) * kSoakSpeed);
    lastStep = t;
    const double inFive = std::fmod(t, 300);
    const bool meterShould = !(inFive >= 120 && inFive < 210);
    if (meterShould != meterOn) {
      (void)sim.SetAnswering("main", meterShould);
      meterOn = meterShould;
      printSample(t, daemon, sim.Report(), meterOn ? "main meter answers again" : "main meter falls silent");
    }
    const double inFifteen = std::fmod(t, 900);
    const bool brokerShould = !(inFifteen >= 450 && inFifteen < 460);
    if (!o.brokerDir.empty() && brokerShould != brokerUp) {
      const std::string command =
          fmt::format("scripts/broker {} {} >/dev/null 2>&1", brokerShould ? "start" : "stop", o.brokerDir);
      if (std::system(command.c_str()) != 0) fmt::print(stderr, "soak: \"{}\" failed\n", command);
      brokerUp = brokerShould;
      printSample(t, daemon, sim.Report(), brokerUp ? "broker started again" : "broker stopped");
    }
    if (t >= nextSample) {
      printSample(t, daemon, sim.Report(), "");
      nextSample += 60;
    }
    if (::waitpid(daemon, nullptr, WNOHANG) == daemon) {
      fmt::print(stderr, "soak: the daemon ended after {:.0f} s\n", t);
      return 1;
    }
  }
  printSample(seconds(), daemon, sim.Report(), "end");
  return 0;
}

// One GET to the daemon's metrics port on a connection of its own, as a
// browser asks for it; the size of what came back, or none.
std::optional<size_t> fetch(const std::string& path, bool gzip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(2112);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<size_t> size;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                (gzip ? "Accept-Encoding: gzip, deflate\r\n" : "") + "\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      size_t total = 0;
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<size_t>(n);
      size = total;
    }
  }
  ::close(fd);
  return size;
}

// What the status page costs the daemon, between two cycles: the CPU of one
// request for the page and for its JSON, and the JSON's size, over many
// requests (the process's CPU time counts in clock ticks).
void measureStatusPage(pid_t daemon) {
  constexpr int kRequests = 200;
  struct Kind {
    const char* what;
    const char* path;
    bool gzip;
  };
  for (const Kind& k : {Kind{"status.json, gzip", "/status.json", true}, Kind{"status.json, plain", "/status.json", false},
                        Kind{"status page, gzip", "/status", true}}) {
    const double before = cpuSeconds(daemon);
    const auto start = Clock::now();
    size_t bytes = 0;
    for (int i = 0; i < kRequests; ++i) {
      const auto got = fetch(k.path, k.gzip);
      if (!got) {
        fmt::print("  {:<22} the daemon does not answer\n", k.what);
        return;
      }
      bytes = *got;
    }
    const double cpu = cpuSeconds(daemon) - before;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("  {:<22} {:7.0f} us daemon CPU per request, {:6.1f} ms wall, {} bytes\n", k.what,
               1e6 * cpu / kRequests, 1e3 * wall / kRequests, bytes);
  }
}

int run(const Options& o) {
  fs::remove_all(o.workdir);
  fs::create_directories(fs::path(o.workdir) / "storage");
  SiteFile file = makeSite(o);
  if (o.soak > 0) {
    // Cars come and go; half of them are there from the start.
    file.Traffic.ArrivalsPerHour = static_cast<double>(file.Chargers.size());
    file.Traffic.MeanStayMinutes = 60;
    file.Traffic.CarResponseSeconds = kCarResponseSeconds * kSoakSpeed;
    for (size_t i = 0; i < file.Chargers.size(); i += 2) file.Chargers[i].Car.reset();
    file.BaseLoads[0].Swing = {5, 5, 5};
    file.BaseLoads[0].PeriodMinutes = 30;
  }
  auto sim = Simulation::Make(file);
  if (!sim) {
    fmt::print(stderr, "bench_site: {}\n", sim.error().message());
    return 1;
  }
  auto config = DaemonConfiguration(file);
  if (!config || !(*sim)->Start()) {
    fmt::print(stderr, "bench_site: the virtual site does not start\n");
    return 1;
  }
  const fs::path dir = o.workdir;
  std::ofstream(dir / "config.json") << *json::encode(*config);
  std::ofstream(dir / "idtags.json") << "[]";
  const std::string site = fmt::format("bench-{}", ::getpid());
  const pid_t backend = spawn({o.backendsim, "serve", "--url", o.url, "--site", site, "--config",
                               (dir / "config.json").string(), "--idtags", (dir / "idtags.json").string()},
                              {}, dir / "backend.out");
  if (backend < 0 || !waitForText(dir / "backend.out", "backendsim: ready", std::chrono::seconds(30))) {
    fmt::print(stderr, "bench_site: the backend simulator did not start\n");
    return 1;
  }
  const pid_t daemon =
      spawn({o.loadwarden},
            {"SITE_ID=" + site, "AMQP_SERVER_URL=" + o.url, "STORAGE_BASE_DIR=" + (dir / "storage").string(),
             "LOG_FILE_PATH=" + (dir / "loadwarden.log").string(), "LOG_LEVEL=INFO"},
            dir / "loadwarden.out");

  if (o.soak > 0) {
    const int status = soak(o, **sim, daemon);
    ::kill(daemon, SIGTERM);
    ::kill(backend, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    ::waitpid(backend, nullptr, 0);
    return status;
  }

  // Cycles are the bursts of requests the farm sees, apart by idle time.
  const auto idle = std::chrono::milliseconds(std::clamp(static_cast<int>(o.interval * 200), 200, 1000));
  const int warmup = 2;
  std::vector<Cycle> cycles;
  std::optional<Cycle> open;
  // Connections accepted while no cycle was open: a cycle's first connection
  // may come in before its first request is answered.
  uint64_t unclaimed = 0;
  double cpuStart = 0;
  long peakThreads = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(static_cast<long>(o.interval * (o.cycles + 6) + 120));
  while (static_cast<int>(cycles.size()) < warmup + o.cycles && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto a = (*sim)->Farm().TakeActivity();
    const auto now = Clock::now();
    if (a.Requests > 0) {
      if (!open) open = Cycle{.first = a.First, .connections = std::exchange(unclaimed, 0)};
      open->last = a.Last;
      open->requests += a.Requests;
      open->connections += a.Connections;
    } else if (open && now - open->last > idle) {
      cycles.push_back(*open);
      open.reset();
      unclaimed += a.Connections;
      // The first measured cycle is recorded for the floor; CPU counts from
      // the end of the warm-up.
      if (static_cast<int>(cycles.size()) == warmup) {
        cpuStart = cpuSeconds(daemon);
        (*sim)->Farm().Record(true);
      } else if (static_cast<int>(cycles.size()) == warmup + 1) {
        (*sim)->Farm().Record(false);
      }
    } else if (open) {
      open->connections += a.Connections;
    } else {
      unclaimed += a.Connections;
    }
    if (static_cast<int>(cycles.size()) >= warmup) peakThreads = std::max(peakThreads, statusValue(daemon, "Threads"));
  }
  const double cpu = cpuSeconds(daemon) - cpuStart;
  const long rss = statusValue(daemon, "VmRSS"), hwm = statusValue(daemon, "VmHWM");
  // Between cycles: the last one has just ended.
  fmt::print("devices {:>5}  status page\n", o.devices);
  measureStatusPage(daemon);
  ::kill(daemon, SIGTERM);
  ::kill(backend, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  ::waitpid(backend, nullptr, 0);
  if (static_cast<int>(cycles.size()) < warmup + o.cycles) {
    fmt::print(stderr, "bench_site: only {} cycles seen; see {}\n", cycles.size(), o.workdir);
    return 1;
  }

  std::vector<double> walls;
  uint64_t requests = 0, connections = 0;
  for (size_t i = warmup; i < cycles.size(); ++i) {
    walls.push_back(std::chrono::duration<double>(cycles[i].last - cycles[i].first).count());
    requests += cycles[i].requests;
    connections += cycles[i].connections;
  }
  std::ranges::sort(walls);
  const double perDevice = cpu / o.cycles / static_cast<double>(o.devices);
  const auto record = (*sim)->Farm().TakeRecord();
  const auto floor = replay(record, (*sim)->ModbusEndpoints(), 5);
  fmt::print("devices {:>5}  cycles {}  interval {} s  requests/cycle {}  connections/cycle {}\n", o.devices, o.cycles,
             o.interval, requests / static_cast<uint64_t>(o.cycles), connections / static_cast<uint64_t>(o.cycles));
  fmt::print("  cycle wall time        median {:7.1f} ms  max {:7.1f} ms\n", 1e3 * walls[walls.size() / 2],
             1e3 * walls.back());
  fmt::print("  daemon CPU per device  {:7.1f} us per cycle (whole process, {:.2f} s over {} cycles)\n",
             1e6 * perDevice, cpu, o.cycles);
  // The floor replays the first measured cycle: its requests and connections
  // side by side with what the floor made of them.
  fmt::print("  recorded cycle         {} requests on {} connections\n", record.size(),
             connectionsOf(byDevice(record)));
  if (floor) {
    fmt::print(
        "  bare libmodbus floor   {:7.1f} us per device per cycle ({} requests on {} connections, connecting and "
        "closing counted, {:.1f} ms per cycle in one thread)\n",
        1e6 * floor->cpuPerDevice, floor->requests, floor->connections, 1e3 * floor->wall);
    // The recorded cycle may have carried less traffic than the measured
    // cycles on average (cars come and go, writes vary), and connecting is
    // most of a poll's cost: the floor is compared at the measured cycles'
    // connections per cycle, as well as as recorded.
    const double measured = static_cast<double>(connections) / o.cycles;
    const double scale = floor->connections > 0 ? measured / static_cast<double>(floor->connections) : 1.0;
    fmt::print("  daemon / floor         {:7.2f}  (floor scaled by {:.2f} to the measured {:.0f} connections per cycle; "
               "{:.2f} as recorded)\n",
               perDevice / (floor->cpuPerDevice * scale), scale, measured, perDevice / floor->cpuPerDevice);
  }
  fmt::print("  daemon threads (peak)  {}\n  daemon resident        {:.1f} MB now, {:.1f} MB peak\n", peakThreads,
             static_cast<double>(rss) / 1024, static_cast<double>(hwm) / 1024);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fputs(
        "usage: bench_site --url AMQP_URL --loadwarden PATH --backendsim PATH --devices N [--cycles K]\n"
        "                  [--interval SECONDS] [--network N] [--workdir DIR]\n"
        "                  [--soak SECONDS --broker-dir DIR]\n",
        stderr);
    return 2;
  }
  return run(*options);
}
