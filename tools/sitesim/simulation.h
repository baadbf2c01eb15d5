// A running virtual site: the model built from a site file, every device
// answering on its address, cars coming and going, and the live view of
// what flows where.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "tools/sitesim/devices.h"
#include "tools/sitesim/empro.h"
#include "tools/sitesim/modbusfarm.h"
#include "tools/sitesim/report.h"
#include "tools/sitesim/sitefile.h"
#include "tools/sitesim/smameter.h"
#include "tools/sitesim/traffic.h"

namespace loadwarden::sitesim {

class Simulation {
 public:
  // Builds the model and binds every device's address; nothing answers
  // before Start. Fails when an address is taken, naming the device.
  static Result<std::unique_ptr<Simulation>> Make(SiteFile file);
  ~Simulation();

  // Starts answering the daemon.
  Result<void> Start();

  // Lets `seconds` of site time pass as one step: cars arrive and leave,
  // batteries charge, slow cars follow lowered limits, the base load and the
  // sun move on. Every fuse is checked on every site phase at the step's
  // start (with the limits written since the last step) and at every moment
  // in it at which a draw changes. Returns the cars' comings and goings.
  std::vector<TrafficEvent> Advance(double seconds);

  // Seconds since midnight of the run's first day.
  double Time() const;

  // Every fuse over its maximum now.
  std::vector<Overload> Overloads() const;

  // Every fuse and site phase over its maximum at some moment of the last
  // step, each with the most it carried then.
  std::vector<Overload> StepOverloads() const;

  // How the run went so far.
  RunReport Report() const;

  // What a person watches: per fuse its load per phase against its maximum
  // (marked when exceeded), per charger its limit, its draw and its car.
  // At most `maxChargers` chargers are listed, the rest summed up.
  std::string View(size_t maxChargers = 24) const;

  // Lets a Modbus device fall silent (every request is answered with an
  // exception, as a device whose measuring part failed) or answer again.
  Result<void> SetAnswering(const std::string& id, bool on);

  // The Modbus farm, for a benchmark to watch and record; its devices are
  // served in the order of ModbusEndpoints().
  ModbusFarm& Farm() { return farm_; }
  const std::vector<Endpoint>& ModbusEndpoints() const { return modbusEndpoints_; }

  // The model, its time and its lock, as the devices share them.
  const std::shared_ptr<SharedSite>& Shared() const { return shared_; }
  const SiteFile& File() const { return file_; }

 private:
  Simulation(SiteFile file, Site site);

  SiteFile file_;
  std::shared_ptr<SharedSite> shared_;
  Traffic traffic_;
  ExcessTally tally_;               // under shared_->mu
  std::vector<Overload> stepOver_;  // under shared_->mu
  ModbusFarm farm_;
  std::vector<Endpoint> modbusEndpoints_;
  class Switchable;
  std::map<std::string, std::shared_ptr<Switchable>> switches_;  // every Modbus device by id
  std::unique_ptr<SmaMeterSender> sma_;                          // none without SMA meters
  std::unique_ptr<EmProServer> empro_;                           // none without EM-PRO meters
};

}  // namespace loadwarden::sitesim
