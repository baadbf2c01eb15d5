// What every simulated device of a virtual site shares: the site's model
// behind a lock, and the helpers that lay values out in registers. The
// model is shared with the simulation, which moves time on; every access
// holds the site's lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/sitesim/model.h"

namespace loadwarden::sitesim {

// The site, its time and the lock that every thread takes to use them.
struct SharedSite {
  std::mutex mu;
  Site site;
  double t = 0;  // seconds since the start of the run
};

// A text in `count` registers, two characters each, high byte first,
// padded with NUL.
std::vector<uint16_t> TextRegisters(std::string_view text, size_t count);

// IEEE 754 single precision, high word first.
void PutFloat32(std::vector<uint16_t>& out, double value);
float Float32(uint16_t high, uint16_t low);

// The registers [address, address + count) out of a block that starts at
// `start`; none when the read does not lie inside it.
std::optional<std::vector<uint16_t>> Slice(const std::vector<uint16_t>& block, uint16_t start, uint16_t address,
                                           uint16_t count);

}  // namespace loadwarden::sitesim
