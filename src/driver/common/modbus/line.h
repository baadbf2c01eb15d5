// The serial lines of the process.
//
// An RS-485 line carries several devices, each answering to its own unit id,
// and often more than one of them is configured: meters of several feeders on
// one adapter. Their drivers' clients must take turns on the line for
// everything they do there: two descriptors open on one tty interleave their
// frames, and every open flushes what the other was about to read. So every
// RTU client joins the one Line of its device path for its whole life and
// takes its turns there (turns.h).
//
// A line is known by its device path with symbolic links and "." and ".."
// resolved when the client is made, so /dev/serial/by-id/usb-… and the
// /dev/ttyUSB0 it points to are one line; a path that does not exist (yet) is
// taken as written, made absolute. A line is forgotten when its last client is
// gone, so a reconfiguration may bring it back with other settings.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "core/turns.h"

namespace loadwarden::driver::modbus {

// The settings of a serial line, defaults filled in.
struct SerialSettings {
  std::string device;
  int speed = 0;
  char parity = 'N';  // 'N', 'E' or 'O'
  int dataBits = 0;
  int stopBits = 0;
  bool operator==(const SerialSettings&) const = default;
};

// "19200 baud 8N1".
std::string Describe(const SerialSettings& settings);

struct Line {
  std::string path;         // canonical, the line's identity
  SerialSettings settings;  // those of the client that opened the line first
  Turns turns;
};

// The line of settings.device, shared with every other client on it. Fails
// when those use other speed, parity, data bits or stop bits: devices on one
// line cannot differ there.
Result<std::shared_ptr<Line>> JoinLine(const SerialSettings& settings);

}  // namespace loadwarden::driver::modbus
