// sitesim: serves a virtual site over the same transports as the real
// devices, so that loadwarden can be rehearsed, demonstrated and measured
// without standing in a car park.

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "backend/localfile.h"
#include "core/json/codec.h"
#include "core/signalcontext.h"
#include "tools/sitesim/simulation.h"

namespace {

using namespace loadwarden;
using namespace loadwarden::sitesim;

constexpr const char* kUsage = R"(usage: sitesim COMMAND SITE.json [OPTIONS]

Serves a virtual site: its chargers, meters and PV inverters answer on
addresses 127.N.x.y of this machine as the real devices would, cars come and
go, and meters measure what flows below them.

commands:
  config SITE.json
      Prints the daemon's site configuration (config.json) for the site.
  run SITE.json [--config-out FILE] [--speed X] [--view-every SECONDS]
                [--duration SECONDS] [--tick SECONDS] [--quiet]
                [--report-out FILE]
      Serves the site until SIGINT or SIGTERM (or for DURATION wall-clock
      seconds). --config-out writes config.json before the first device
      answers. Site time runs X times as fast as the wall clock (default 1)
      in steps of TICK wall-clock seconds (default 0.2). The live view is
      printed every SECONDS (default 1; redrawn in place on a terminal; 0:
      never) unless --quiet. Says "sitesim: ready" on stderr once every
      device answers, and a line for every fuse that is exceeded. Its last
      line tells how often and how far fuses were exceeded, the energy the
      cars got and how long arriving cars waited for their first current;
      --report-out writes the same as a JSON object when the run ends.
)";

struct Options {
  std::string command, siteFile, configOut, reportOut;
  double speed = 1, viewEvery = 1, tick = 0.2;
  // Empty runs until a signal; 0 is a valid duration and ends the run before its first step.
  std::optional<double> duration;
  bool quiet = false;
};

std::optional<double> number(const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // The whole text must be one finite number of 0 or more: "5s" stops at the s and fails, as do
  // "", "nan" and "-1".
  if (end == text || *end != '\0' || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

std::optional<Options> parse(int argc, char** argv) {
  // The program's name, the command and the site file must all be there; options start at index 3.
  if (argc < 3) return std::nullopt;
  Options o{.command = argv[1], .siteFile = argv[2]};
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quiet") {
      o.quiet = true;
      continue;
    }
    // Every option except --quiet takes a value, so one that ends the command line is refused.
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    if (arg == "--config-out") {
      o.configOut = value;
      continue;
    }
    if (arg == "--report-out") {
      o.reportOut = value;
      continue;
    }
    const auto v = number(value);
    if (!v) {
      fmt::print(stderr, "sitesim: {} needs a number of 0 or more, not \"{}\"\n", arg, value);
      return std::nullopt;
    }
    // "--tick 0" matches no branch and ends in the last else like an unknown option; without a
    // pause the run loop would spin.
    if (arg == "--speed")
      o.speed = *v;
    else if (arg == "--view-every")
      o.viewEvery = *v;
    else if (arg == "--duration")
      o.duration = *v;
    else if (arg == "--tick" && *v > 0)
      o.tick = *v;
    else
      return std::nullopt;
  }
  return o;
}

// Both errors name the path, so the caller adds only the program's name.
Result<SiteFile> load(const std::string& path) {
  auto text = backend::readFile(path);
  if (!text) return fail("cannot read " + path + ": " + text.error().message());
  auto site = ReadSiteFile(*text);
  if (!site) return fail(path + ": " + site.error().message());
  return site;
}

Result<std::string> configText(const SiteFile& site) {
  auto config = DaemonConfiguration(site);
  if (!config) return fail(config.error());
  return json::encode(*config);
}

int run(const Options& o, const SiteFile& site) {
  SignalContext signals;  // before any thread, which inherits the blocked signals
  const Context& ctx = signals.context();

  auto sim = Simulation::Make(site);
  if (!sim) {
    fmt::print(stderr, "sitesim: {}\n", sim.error().message());
    return 1;
  }
  // Done before Start, so a configuration that cannot be built or written ends the run with no
  // device started.
  if (!o.configOut.empty()) {
    auto text = configText(site);
    if (!text) {
      fmt::print(stderr, "sitesim: the daemon's configuration: {}\n", text.error().message());
      return 1;
    }
    if (auto w = backend::replaceFile(o.configOut, *text + "\n"); !w) {
      fmt::print(stderr, "sitesim: cannot write {}: {}\n", o.configOut, w.error().message());
      return 1;
    }
  }
  if (auto r = (*sim)->Start(); !r) {
    fmt::print(stderr, "sitesim: {}\n", r.error().message());
    return 1;
  }
  fmt::print(stderr, "sitesim: ready\n");

  using Clock = std::chrono::steady_clock;
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  const auto start = Clock::now();
  // Due at once, so the first round already prints a view.
  auto nextView = start;
  auto last = start;
  std::vector<std::string> over;  // the fuses and phases exceeded in the last step
  while (!ctx.done()) {
    const auto now = Clock::now();
    if (o.duration && now - start >= std::chrono::duration<double>(*o.duration)) break;
    // Measured, not taken to be one tick, so a late wake-up does not make site time fall behind:
    // 0.25 s at speed 10 advances the site by 2.5 s.
    const double elapsed = std::chrono::duration<double>(now - last).count();
    last = now;
    for (const TrafficEvent& e : (*sim)->Advance(elapsed * o.speed)) {
      // The loop header has advanced the site in any case; only the printing depends on this. On a
      // terminal the next redraw would wipe these lines.
      if (!o.quiet && !terminal) {
        fmt::print("sitesim: a car {} charger {}\n", e.Arrived ? "arrives at" : "leaves", e.Charger);
      }
    }
    std::vector<std::string> nowOver;
    for (const Overload& x : (*sim)->StepOverloads()) {
      // Fuse and phase together form the key, such as "F1 L2", so a second phase of the same fuse
      // gets a line of its own.
      nowOver.push_back(fmt::format("{} L{}", x.Fuse, x.SitePhase));
      // Only what was not over in the step before is reported: a lasting overload gives one line,
      // and one that ends and returns gives another.
      if (std::ranges::find(over, nowOver.back()) == over.end()) {
        fmt::print(stderr, "sitesim: fuse {} exceeded on site phase {}: {:.2f} A of {:.2f} A: {}\n", x.Fuse,
                   x.SitePhase, x.Amperes, x.Max, x.Parts);
      }
    }
    // Replaced even when nothing is over, which is what lets a returning overload be reported
    // again.
    over = std::move(nowOver);
    if (!o.quiet && o.viewEvery > 0 && now >= nextView) {
      // On a terminal the view is drawn over the last one.
      fmt::print("{}{}{} so far\n\n", terminal ? "\x1b[H\x1b[2J" : "", (*sim)->View(), Summary((*sim)->Report()));
      // stdout is fully buffered when it goes to a pipe or file, so without the flush a view could
      // show up much later.
      std::fflush(stdout);
      // Counted from now and not from the time it was due, so a delay is not followed by a burst
      // of views.
      nextView = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.viewEvery));
    }
    // The pause comes on top of the time the step took; the next round's elapsed covers both.
    ctx.sleepFor(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(o.tick)));
  }
  // Taken once after the loop, so the report file and the last line tell the same numbers.
  const RunReport report = (*sim)->Report();
  int status = 0;
  if (!o.reportOut.empty()) {
    const auto text = json::encode(report);
    // An encoding error and a write error both end up in w and share one message. The run still
    // prints its last line, but exits with 1.
    if (auto w = text ? backend::replaceFile(o.reportOut, *text + "\n") : Result<void>(fail(text.error())); !w) {
      fmt::print(stderr, "sitesim: cannot write {}: {}\n", o.reportOut, w.error().message());
      status = 1;
    }
  }
  fmt::print(stderr, "sitesim: stopped after {:.0f} s of site time; {}\n", report.SiteSeconds, Summary(report));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  // A bad number has already printed its own message in parse; the usage follows it. Status 2
  // marks a wrong command line, 1 a failure later on.
  if (!options || (options->command != "config" && options->command != "run")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto site = load(options->siteFile);
  if (!site) {
    fmt::print(stderr, "sitesim: {}\n", site.error().message());
    return 1;
  }
  if (options->command == "config") {
    auto text = configText(*site);
    if (!text) {
      fmt::print(stderr, "sitesim: the daemon's configuration: {}\n", text.error().message());
      return 1;
    }
    // The configuration goes to stdout and errors to stderr, so the output can be redirected
    // straight into a file.
    fmt::print("{}\n", *text);
    return 0;
  }
  return run(*options, *site);
}
