// The cost of our Modbus client over bare libmodbus, against the test server
// on 127.0.0.1 in this process:
//   - a 50-register read through a Session (on the event loop) and through
//     modbus_read_registers() (blocking, on a connection of its own), 10,000
//     reads each, interleaved;
//   - a whole open, read, close as every driver poll does it, ours and bare,
//     interleaved the same way.
// At the end the overhead of our read over the bare one is printed.
#include <modbus.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/common/modbus/client.h"
#include "support/modbusserver.h"

namespace loadwarden {
namespace {

using driver::modbus::Client;
using driver::modbus::Session;
using driver::modbus::Table;

constexpr uint16_t kAddress = 100;
constexpr int kRegisters = 50;
constexpr int kReads = 10'000;
constexpr int kOpens = 2'000;

// One server, one client and one open session for the whole run, so that
// both read benchmarks use the same connection.
struct Rig {
  testing::ModbusServer server;
  std::unique_ptr<Client> client;
  std::optional<Session> session;
  modbus_t* bare = nullptr;  // libmodbus's own connection to the same server

  Rig() {
    server.setHolding(1, kAddress, std::vector<uint16_t>(kRegisters, 0x1234));
    client = std::move(*driver::modbus::NewModbusClient(server.params(1)));
    auto s = RunBlocking(EventLoop::Shared(), client->open(Context()));
    bare = modbus_new_tcp("127.0.0.1", server.port());
    modbus_set_slave(bare, 1);
    if (!s || modbus_connect(bare) != 0) {
      std::fprintf(stderr, "open failed\n");
      std::abort();
    }
    session.emplace(std::move(*s));
  }
};

// n reads through the session, one after the other on the loop, as a driver makes them.
Task<bool> readsOnLoop(Session& session, int n) {
  bool ok = true;
  for (int i = 0; i < n; ++i) {
    auto regs = co_await session.readRegisters(kAddress, kRegisters, Table::Holding);
    ok = ok && regs.has_value();
  }
  co_return ok;
}

// n whole polls: open, read, close.
Task<bool> pollsOnLoop(Client& client, int n) {
  bool ok = true;
  for (int i = 0; i < n; ++i) {
    auto session = co_await client.open(Context());
    ok = ok && session && (co_await session->readRegisters(kAddress, kRegisters, Table::Holding)).has_value();
  }
  co_return ok;
}

Rig& rig() {
  static Rig r;
  return r;
}

// Each read handed to the loop from this thread and waited for: the loop's
// cost plus the hand-over, which the daemon does not pay per request.
void ReadThroughClient(benchmark::State& state) {
  Session& session = *rig().session;
  for (auto _ : state) {
    auto regs = RunBlocking(EventLoop::Shared(), session.readRegisters(kAddress, kRegisters, Table::Holding));
    if (!regs) state.SkipWithError(regs.error().message().c_str());
    benchmark::DoNotOptimize(regs);
  }
}

void ReadBareLibmodbus(benchmark::State& state) {
  modbus_t* ctx = rig().bare;
  uint16_t regs[kRegisters];
  for (auto _ : state) {
    if (modbus_read_registers(ctx, kAddress, kRegisters, regs) != kRegisters) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(regs);
  }
}

void OpenReadCloseThroughClient(benchmark::State& state) {
  Rig& r = rig();
  auto client = std::move(*driver::modbus::NewModbusClient(r.server.params(1)));
  for (auto _ : state) {
    if (!RunBlocking(EventLoop::Shared(), pollsOnLoop(*client, 1))) state.SkipWithError("failed");
  }
}

void OpenReadCloseBareLibmodbus(benchmark::State& state) {
  Rig& r = rig();
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", r.server.port());
  modbus_set_slave(ctx, 1);
  uint16_t regs[kRegisters];
  for (auto _ : state) {
    if (modbus_connect(ctx) != 0 || modbus_read_registers(ctx, kAddress, kRegisters, regs) != kRegisters) {
      state.SkipWithError("failed");
    }
    modbus_close(ctx);
  }
  modbus_free(ctx);
}

// The comparison itself: blocks of reads through the client and bare on the
// same connection, alternating (and swapping which goes first), so that a
// busy machine slows both alike. Reports the mean per read of each and the
// median of the per-round ratios.
void InterleavedReads(benchmark::State& state) {
  constexpr int kRounds = 100;
  constexpr int kBlock = kReads / kRounds;
  Session& session = *rig().session;
  modbus_t* ctx = rig().bare;
  uint16_t bare[kRegisters];
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    Clock::duration oursTotal{}, bareTotal{};
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
      Clock::duration ours{}, plain{};
      for (int half = 0; half < 2; ++half) {
        const bool client = (half == 0) == (round % 2 == 0);
        const auto start = Clock::now();
        if (client) {
          if (!RunBlocking(EventLoop::Shared(), readsOnLoop(session, kBlock))) state.SkipWithError("failed");
        } else {
          for (int i = 0; i < kBlock; ++i) {
            modbus_read_registers(ctx, kAddress, kRegisters, bare);
            benchmark::DoNotOptimize(bare);
          }
        }
        (client ? ours : plain) += Clock::now() - start;
      }
      oursTotal += ours;
      bareTotal += plain;
      ratios.push_back(std::chrono::duration<double>(ours) / std::chrono::duration<double>(plain));
    }
    std::nth_element(ratios.begin(), ratios.begin() + kRounds / 2, ratios.end());
    state.counters["client_us"] = std::chrono::duration<double, std::micro>(oursTotal).count() / kReads;
    state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bareTotal).count() / kReads;
    state.counters["median_ratio"] = ratios[kRounds / 2];
  }
}

// The same for a whole open, read, close: blocks of each, alternating.
void InterleavedOpenReadClose(benchmark::State& state) {
  constexpr int kRounds = 40;
  constexpr int kBlock = kOpens / kRounds;
  Rig& r = rig();
  auto client = std::move(*driver::modbus::NewModbusClient(r.server.params(1)));
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", r.server.port());
  modbus_set_slave(ctx, 1);
  uint16_t bare[kRegisters];
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    Clock::duration oursTotal{}, bareTotal{};
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
      Clock::duration ours{}, plain{};
      for (int half = 0; half < 2; ++half) {
        const bool viaClient = (half == 0) == (round % 2 == 0);
        const auto start = Clock::now();
        if (viaClient) {
          if (!RunBlocking(EventLoop::Shared(), pollsOnLoop(*client, kBlock))) state.SkipWithError("failed");
        } else {
          for (int i = 0; i < kBlock; ++i) {
            if (modbus_connect(ctx) != 0 || modbus_read_registers(ctx, kAddress, kRegisters, bare) != kRegisters) {
              state.SkipWithError("failed");
            }
            modbus_close(ctx);
          }
        }
        (viaClient ? ours : plain) += Clock::now() - start;
      }
      oursTotal += ours;
      bareTotal += plain;
      ratios.push_back(std::chrono::duration<double>(ours) / std::chrono::duration<double>(plain));
    }
    std::nth_element(ratios.begin(), ratios.begin() + kRounds / 2, ratios.end());
    state.counters["client_us"] = std::chrono::duration<double, std::micro>(oursTotal).count() / kOpens;
    state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bareTotal).count() / kOpens;
    state.counters["median_ratio"] = ratios[kRounds / 2];
  }
  modbus_free(ctx);
}

BENCHMARK(InterleavedReads)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(InterleavedOpenReadClose)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadThroughClient)->Iterations(kReads)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadBareLibmodbus)->Iterations(kReads)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenReadCloseThroughClient)->Iterations(kOpens)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenReadCloseBareLibmodbus)->Iterations(kOpens)->Repetitions(3)->Unit(benchmark::kMicrosecond);

// Prints as usual and remembers each benchmark's median, for the verdict.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        for (const auto& [name, counter] : run.counters) medians[run.run_name.function_name + "." + name] = counter;
      }
    }
  }
  std::map<std::string, double> medians;
};

}  // namespace
}  // namespace loadwarden

int main(int argc, char** argv) {
  // Repetitions of the two read benchmarks alternate, so that both see the
  // same machine: other work on a shared controller shifts both alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  loadwarden::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& m = reporter.medians;
  auto at = [&](const char* name) {
    auto it = m.find(name);
    return it != m.end() ? it->second : 0.0;
  };
  const double ours = at("InterleavedReads.client_us"), bare = at("InterleavedReads.bare_us");
  if (ours > 0 && bare > 0) {
    std::printf("\nper read (interleaved, same connection): client %.2f us, bare libmodbus %.2f us; "
                "overhead %+.1f %% by means, %+.1f %% by the median per-round ratio\n",
                ours, bare, 100.0 * (ours - bare) / bare, 100.0 * (at("InterleavedReads.median_ratio") - 1));
  }
  const double openOurs = at("InterleavedOpenReadClose.client_us"), openBare = at("InterleavedOpenReadClose.bare_us");
  if (openOurs > 0 && openBare > 0) {
    std::printf("connect+read+close (interleaved): client %.2f us, bare libmodbus %.2f us; "
                "median per-round ratio %+.1f %%\n",
                openOurs, openBare, 100.0 * (at("InterleavedOpenReadClose.median_ratio") - 1));
  }
  benchmark::Shutdown();
  return 0;
}
