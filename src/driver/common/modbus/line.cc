#include "driver/common/modbus/line.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>

namespace loadwarden::driver::modbus {
namespace {

std::string canonical(const std::string& device) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(device, ec);
  return ec ? device : resolved.string();
}

bool sameLineSettings(const SerialSettings& a, const SerialSettings& b) {
  return a.speed == b.speed && a.parity == b.parity && a.dataBits == b.dataBits && a.stopBits == b.stopBits;
}

// The lines in use, by canonical path. The one piece of process-wide state of
// the Modbus clients: the lines are the process's, not any driver's.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<Line>> lines;

  static Registry& instance() {
    // Never destroyed: clients may still be dropped while the process exits.
    static Registry* const registry = new Registry;
    return *registry;
  }

  void forget(const Line* line) {
    std::lock_guard lock(mu);
    auto it = lines.find(line->path);
    // The entry may already belong to a new line of the same path.
    if (it != lines.end() && it->second.expired()) lines.erase(it);
  }
};

}  // namespace

std::string Describe(const SerialSettings& s) {
  return fmt::format("{} baud {}{}{}", s.speed, s.dataBits, s.parity, s.stopBits);
}

Result<std::shared_ptr<Line>> JoinLine(const SerialSettings& settings) {
  const std::string path = canonical(settings.device);
  Registry& registry = Registry::instance();
  // Declared before the lock, so released after it: if the line's last
  // other client has gone meanwhile, its release takes the lock to forget it.
  std::shared_ptr<Line> line;
  std::lock_guard lock(registry.mu);
  std::weak_ptr<Line>& entry = registry.lines[path];
  line = entry.lock();
  if (line) {
    if (!sameLineSettings(line->settings, settings)) {
      const std::string named = path == settings.device ? path : fmt::format("{} ({})", settings.device, path);
      return fail(fmt::format("serial line {} is in use at {}, not {}: every device on a line needs the same settings",
                              named, Describe(line->settings), Describe(settings)));
    }
    return line;
  }
  // Forgotten when its last client lets go of it.
  line.reset(new Line{.path = path, .settings = settings}, [](Line* l) {
    Registry::instance().forget(l);
    delete l;
  });
  entry = line;
  return line;
}

}  // namespace loadwarden::driver::modbus
