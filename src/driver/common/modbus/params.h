// The connection block that every Modbus driver carries in its parameters
// (its "Modbus" member), in the JSON form the site configuration uses.
#pragma once

#include <cstdint>
#include <string>

namespace loadwarden::driver::modbus {

// "TCP" or "RTU"; anything else is refused when the client is made.
using ConnectionType = std::string;
// "LITTLE_ENDIAN" swaps the two bytes of every register; anything else is big-endian.
using ByteOrder = std::string;
// "LOW_WORD_FIRST" puts the low word of a multi-register value first; anything
// else puts the high word first.
using WordOrder = std::string;
// "ODD", "EVEN"; anything else means no parity.
using Parity = std::string;

inline constexpr const char* kTcp = "TCP";
inline constexpr const char* kRtu = "RTU";
inline constexpr const char* kLittleEndian = "LITTLE_ENDIAN";
inline constexpr const char* kBigEndian = "BIG_ENDIAN";
inline constexpr const char* kLowWordFirst = "LOW_WORD_FIRST";
inline constexpr const char* kHighWordFirst = "HIGH_WORD_FIRST";
inline constexpr const char* kOdd = "ODD";
inline constexpr const char* kEven = "EVEN";

struct TcpParams {
  std::string Host;
  int64_t Port = 0;  // no default: 0 stays 0
  bool operator==(const TcpParams&) const = default;
};

struct RtuParams {
  std::string SerialPort;
  modbus::Parity Parity;
  uint64_t StopBits = 0;  // 0: 2 without parity, 1 with parity
  uint64_t DataBits = 0;  // 0: 8
  uint64_t Speed = 0;     // 0: 19200 baud
  bool operator==(const RtuParams&) const = default;
};

struct Params {
  uint8_t DeviceId = 0;  // unit identifier; 0 means 1
  modbus::ConnectionType ConnectionType;
  TcpParams Tcp;
  RtuParams Rtu;
  modbus::ByteOrder ByteOrder;
  modbus::WordOrder WordOrder;
  bool operator==(const Params&) const = default;
};

template <class V>
void describe(V& v, TcpParams& r) {
  v.field("Host", r.Host);
  v.field("Port", r.Port);
}

template <class V>
void describe(V& v, RtuParams& r) {
  v.field("SerialPort", r.SerialPort);
  v.field("Parity", r.Parity);
  v.field("StopBits", r.StopBits);
  v.field("DataBits", r.DataBits);
  v.field("Speed", r.Speed);
}

template <class V>
void describe(V& v, Params& r) {
  v.field("DeviceId", r.DeviceId);
  v.field("ConnectionType", r.ConnectionType);
  v.field("Tcp", r.Tcp);
  v.field("Rtu", r.Rtu);
  v.field("ByteOrder", r.ByteOrder);
  v.field("WordOrder", r.WordOrder);
}

// The parameters of a driver that needs nothing but the connection block.
struct ConnectionOnly {
  Params Modbus;
};

template <class V>
void describe(V& v, ConnectionOnly& r) {
  v.field("Modbus", r.Modbus);
}

// For devices that speak Modbus TCP in its default encoding (big-endian, high
// word first) and nothing else, whatever their parameters say.
inline void ForceTcpDefaultEncoding(Params& p) {
  p.ConnectionType = kTcp;
  p.ByteOrder = kBigEndian;
  p.WordOrder = kHighWordFirst;
}

}  // namespace loadwarden::driver::modbus
