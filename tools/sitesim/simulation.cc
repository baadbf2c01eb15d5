/*
 * Runs a virtual site behind simulated devices. Make builds the model from the site file and gives
 * each planned device an endpoint by its transport; Start then sets the endpoints going, and
 * Advance moves traffic and physics forward step by step. The devices are handed the same
 * SharedSite that Advance changes, so the methods here that touch the site, its time or the step's
 * overloads hold its mutex. Report and View read the outcome under that lock too.
 */
#include "tools/sitesim/simulation.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "tools/sitesim/families.h"

namespace loadwarden::sitesim {

namespace {

// Days count from 0 and fractions of a second are dropped: 90061.5 gives "day 1 01:01:01".
std::string clock(double t) {
  const auto s = static_cast<long long>(std::floor(t));
  return fmt::format("day {} {:02}:{:02}:{:02}", s / 86400, s / 3600 % 24, s / 60 % 60, s % 60);
}

constexpr uint32_t kSmaSerialBase = 3000000000u;

std::string wiringText(const PhaseMapping& w) { return fmt::format("{}-{}-{}", w.L1, w.L2, w.L3); }

}  // namespace

// A device that can be switched off: while off it answers nothing.
class Simulation::Switchable final : public RegisterDevice {
 public:
  explicit Switchable(std::shared_ptr<RegisterDevice> inner) : inner_(std::move(inner)) {}
  std::optional<std::vector<uint16_t>> Read(uint8_t unit, uint8_t function, uint16_t address, uint16_t count) override {
    // Checked on each request, so a switch takes effect from the next one on. The flag is atomic
    // because SetAnswering sets it without taking the site's lock.
    if (!on.load()) return std::nullopt;
    return inner_->Read(unit, function, address, count);
  }
  WriteAnswer Write(uint8_t unit, uint16_t address, std::span<const uint16_t> values) override {
    return on.load() ? inner_->Write(unit, address, values) : WriteAnswer::kNoSuchRegister;
  }
  std::atomic<bool> on{true};

 private:
  std::shared_ptr<RegisterDevice> inner_;
};

// The traffic options read file_, since the parameter has been moved from by then; file_ must
// therefore stay declared before traffic_ in the class.
Simulation::Simulation(SiteFile file, Site site)
    : file_(std::move(file)),
      shared_(std::make_shared<SharedSite>()),
      traffic_(TrafficOptions{.Seed = file_.Traffic.Seed,
                              .ArrivalsPerHour = file_.Traffic.ArrivalsPerHour,
                              .MeanStaySeconds = file_.Traffic.MeanStayMinutes * 60,
                              .CarResponseSeconds = file_.Traffic.CarResponseSeconds}) {
  shared_->site = std::move(site);
  // Site time starts at the file's hour, not at 0, so that the sun and the base load match the
  // time of day: a StartHour of 6 gives 21600.
  shared_->t = file_.StartHour * 3600;
}

Simulation::~Simulation() = default;

Result<std::unique_ptr<Simulation>> Simulation::Make(SiteFile file) {
  // The model is built before the file is moved into the simulation; from there on only sim->file_
  // may be read.
  auto site = BuildModel(file);
  if (!site) return fail(site.error());
  std::unique_ptr<Simulation> sim(new Simulation(std::move(file), std::move(*site)));

  // An id that is neither a meter nor a PV inverter counts as a charger.
  auto roleOf = [&](const std::string& id) {
    for (const MeterSpec& m : sim->file_.Meters) {
      if (m.Id == id) return Role::Meter;
    }
    for (const PvSpec& p : sim->file_.PvInverters) {
      if (p.Id == id) return Role::PvInverter;
    }
    return Role::Charger;
  };
  const std::vector<PlannedDevice> planned = PlanAddresses(sim->file_);
  for (const PlannedDevice& p : planned) {
    const Role role = roleOf(p.Id);
    auto transport = TransportOf(role, p.Driver);
    if (!transport) return fail(p.Id + ": " + transport.error().message());
    const std::string where = fmt::format("{} ({} at {}:{})", p.Id, p.Driver, p.At.Host, p.At.Port);
    switch (*transport) {
      case Transport::ModbusTcp: {
        auto device = MakeModbusDevice(role, p.Driver, sim->shared_, p.Id);
        if (!device) return fail(where + ": " + device.error().message());
        auto switchable = std::make_shared<Switchable>(*device);
        // The farm and switches_ share one wrapper, which is how SetAnswering reaches a device
        // that is already being served. Devices on the other transports get no switch.
        sim->switches_[p.Id] = switchable;
        if (auto port = sim->farm_.Serve(p.At.Host, p.At.Port, switchable); !port) {
          return fail(where + ": " + port.error().message());
        }
        sim->modbusEndpoints_.push_back(p.At);
        break;
      }
      case Transport::Multicast: {
        // Created for the first device that needs it, so a site without such meters has no sender
        // and Start passes over it. The HTTP server below works the same way.
        if (!sim->sma_) sim->sma_ = std::make_unique<SmaMeterSender>(sim->shared_);
        // A serial number of the meter's own, from its place on the site.
        const auto serial = static_cast<uint32_t>(kSmaSerialBase + (&p - planned.data()));
        if (auto r = sim->sma_->Add(p.Id, p.At.Host, serial); !r) return fail(where + ": " + r.error().message());
        break;
      }
      case Transport::Http: {
        if (!sim->empro_) sim->empro_ = std::make_unique<EmProServer>(sim->shared_);
        if (auto r = sim->empro_->Serve(p.At.Host, p.At.Port, p.Id); !r) {
          return fail(where + ": " + r.error().message());
        }
        break;
      }
    }
  }
  return sim;
}

Result<void> Simulation::Start() {
  if (auto r = farm_.Start(); !r) return r;
  if (sma_) {
    if (auto r = sma_->Start(); !r) return r;
  }
  if (empro_) {
    if (auto r = empro_->Start(); !r) return r;
  }
  return {};
}

// Fails for an id that Make did not serve over Modbus TCP, even when the site has such a device.
Result<void> Simulation::SetAnswering(const std::string& id, bool on) {
  const auto it = switches_.find(id);
  if (it == switches_.end()) return fail("no Modbus device '" + id + "'");
  it->second->on = on;
  return {};
}

std::vector<TrafficEvent> Simulation::Advance(double seconds) {
  std::lock_guard lock(shared_->mu);
  Site& site = shared_->site;
  stepOver_.clear();
  // Merges what is seen at several moments of the step into one entry for each fuse and phase, the
  // one with the highest current. If a fuse carries 70 A and later 66 A over the same maximum, the
  // 70 A entry stays, along with its parts.
  auto look = [&](double t) {
    for (const Overload& o : site.Overloads(t)) {
      const auto same = std::ranges::find_if(
          stepOver_, [&](const Overload& x) { return x.Fuse == o.Fuse && x.SitePhase == o.SitePhase; });
      if (same == stepOver_.end()) {
        stepOver_.push_back(o);
      } else if (o.Amperes > same->Amperes) {
        *same = o;
      }
    }
  };
  // The site moves on to each coming and going, then to the step's end.
  double now = shared_->t;
  const double end = now + seconds;
  // Brings the site up to t before anything changes at t, so that energy is charged with the draws
  // that held until then. With now at 100 and a step of 10 s, a car coming at 104 splits the step
  // into 4 s and 6 s. A t that is already past passes no time and never moves now back.
  auto passTo = [&](double t) {
    site.Advance(now, std::max(0.0, t - now), look);
    now = std::max(now, t);
  };
  auto events = traffic_.Step(site, now, seconds, passTo);
  // Covers the time after the last event, or the whole step when there was none.
  passTo(end);
  shared_->t = end;
  // Tallied once per call, however many moments were looked at, so a fuse exceeded twice within
  // the step counts as one exceeded step.
  tally_.Step(stepOver_);
  return events;
}

// What was exceeded at some moment of the last Advance, even if it was over by the step's end;
// Overloads tells only of the present moment. Returns a copy, because the next Advance clears the
// list.
std::vector<Overload> Simulation::StepOverloads() const {
  std::lock_guard lock(shared_->mu);
  return stepOver_;
}

RunReport Simulation::Report() const {
  std::lock_guard lock(shared_->mu);
  // Takes the starting hour off again to get the length of the run: from hour 6 to a site time of
  // 25200 is 3600 s.
  return MakeReport(tally_, shared_->site, shared_->t - file_.StartHour * 3600);
}

double Simulation::Time() const {
  std::lock_guard lock(shared_->mu);
  return shared_->t;
}

std::vector<Overload> Simulation::Overloads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->site.Overloads(shared_->t);
}

std::string Simulation::View(size_t maxChargers) const {
  std::lock_guard lock(shared_->mu);
  const Site& site = shared_->site;
  const double t = shared_->t;
  std::string out;

  size_t plugged = 0, charging = 0;
  for (const Charger& c : site.Chargers()) {
    plugged += c.PluggedIn ? 1 : 0;
    const Phases d = Site::Draw(c);
    charging += d[0] + d[1] + d[2] > 0 ? 1 : 0;
  }
  double pv = 0;
  for (const PvInverter& p : site.PvInverters()) {
    // Dereferenced without a check because the id comes from the site's own list; the same holds
    // for Flow and Measure below.
    const Phases f = *site.Feed(p.Id, t);
    pv += f[0] + f[1] + f[2];
  }
  out += fmt::format("sitesim  {}  cars {} at {} chargers, {} charging  PV {:.1f} A\n", clock(t), plugged,
                     site.Chargers().size(), charging, pv);

  out += fmt::format("{:<16} {:>13} {:>13} {:>13}\n", "fuse", "L1 A", "L2 A", "L3 A");
  for (const Fuse& f : site.Fuses()) {
    const Phases flow = *site.Flow(f.Id, t);
    std::string line = fmt::format("{:<16}", f.Id);
    bool over = false;
    for (size_t s = 0; s < 3; ++s) {
      const std::string max = f.Max[s] ? fmt::format("{:.0f}", *f.Max[s]) : "-";
      line += fmt::format(" {:>13}", fmt::format("{:.1f}/{}", flow[s], max));
      // The absolute value makes current fed into the grid count against the fuse as well. A fuse
      // at exactly its maximum is not marked.
      over = over || (f.Max[s] && std::fabs(flow[s]) > *f.Max[s]);
    }
    out += line + (over ? "  EXCEEDED\n" : "\n");
  }
  for (const Meter& m : site.Meters()) {
    const Phases r = *site.Measure(m.Id, t);
    out +=
        fmt::format("meter {:<10} {:>13.1f} {:>13.1f} {:>13.1f}  (at {}, own phases)\n", m.Id, r[0], r[1], r[2], m.At);
  }

  out +=
      fmt::format("{:<16} {:<24} {:<6} {:<17} {:>6}  {}\n", "charger", "driver", "wiring", "limit A", "draw A", "car");
  size_t shown = 0;
  for (const Charger& c : site.Chargers()) {
    if (shown++ == maxChargers) break;
    std::string driver;
    // The model's charger knows no driver, so it is looked up by id in the site file.
    for (const ChargerSpec& spec : file_.Chargers) {
      if (spec.Id == c.Id) driver = spec.Driver;
    }
    const Phases d = Site::Draw(c);
    std::string car = "-";
    if (c.PluggedIn) {
      const Car& k = *c.PluggedIn;
      // The lower bound keeps a capacity of 0 from dividing by zero.
      car = fmt::format("{:.0f} A {}, {:.0f}% of {:.0f} kWh", k.MaxCurrent, k.ThreePhase ? "3-phase" : "1-phase",
                        100 * k.EnergyKWh / std::max(k.CapacityKWh, 1e-9), k.CapacityKWh);
    }
    // A car draws the same current on each phase it uses, so the largest of the three is its
    // current per phase, not a sum.
    out += fmt::format("{:<16} {:<24} {:<6} {:<17} {:>6.1f}  {}\n", c.Id, driver, wiringText(c.Wiring),
                       fmt::format("{:.1f}/{:.1f}/{:.1f}", c.Limit[0], c.Limit[1], c.Limit[2]),
                       std::max({d[0], d[1], d[2]}), car);
  }
  if (site.Chargers().size() > maxChargers) {
    out += fmt::format("... and {} chargers more\n", site.Chargers().size() - maxChargers);
  }
  return out;
}

}  // namespace loadwarden::sitesim
