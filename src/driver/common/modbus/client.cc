#include "driver/common/modbus/client.h"

#include <fmt/format.h>
#include <modbus.h>
#include <sys/select.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <semaphore>
#include <thread>

#include "core/syserror.h"

namespace loadwarden::driver::modbus {
namespace {

using std::chrono::milliseconds;

// The client's serial defaults for fields left at 0.
constexpr uint64_t kDefaultSpeed = 19200;
constexpr uint64_t kDefaultDataBits = 8;

// The speeds the serial line can be set to; libmodbus quietly uses 9600 baud
// for any other, so those are refused when the client is made.
constexpr std::array<uint64_t, 24> kSpeeds{110,     300,     600,     1200,    2400,    4800,    9600,    19200,
                                           38400,   57600,   115200,  230400,  460800,  500000,  576000,  921600,
                                           1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

// The text of a failed request. modbus_strerror() is not thread-safe, so
// libmodbus's own codes are named here and system errors go through strerror_r.
Error requestError(int errnum) {
  if (errnum > MODBUS_ENOBASE && errnum < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX) {
    const int code = errnum - MODBUS_ENOBASE;
    static constexpr std::array<const char*, MODBUS_EXCEPTION_MAX> names{
        "",
        "illegal function",
        "illegal data address",
        "illegal data value",
        "server device failure",
        "acknowledge",
        "server device busy",
        "negative acknowledge",
        "memory parity error",
        "undefined exception",
        "gateway path unavailable",
        "gateway target device failed to respond",
    };
    return Error(fmt::format("modbus exception {} ({})", code, names[static_cast<size_t>(code)]));
  }
  switch (errnum) {
    case ETIMEDOUT:
      return Error("request timed out");
    case EMBBADCRC:
      return Error("invalid CRC in response");
    case EMBBADDATA:
      return Error("invalid data in response");
    case EMBBADEXC:
      return Error("invalid exception code in response");
    case EMBUNKEXC:
      return Error("unknown exception code in response");
    case EMBMDATA:
      return Error("too many data");
    case EMBBADSLAVE:
      return Error("response from an unexpected unit");
    default:
      return systemError("", "", errnum);
  }
}

// Exceptions are whole, well-formed answers; anything else may leave bytes of
// a late or partial answer on the line.
bool leavesLineSuspect(int errnum) {
  return !(errnum > MODBUS_ENOBASE && errnum < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX);
}

void setTimeout(modbus_t* ctx, milliseconds timeout) {
  const auto ms = timeout.count() > 0 ? timeout.count() : 1;
  modbus_set_response_timeout(ctx, static_cast<uint32_t>(ms / 1000), static_cast<uint32_t>(ms % 1000 * 1000));
}

Result<void> checkCount(uint64_t count, size_t max, const char* what) {
  if (count < 1 || count > max) {
    return fail(fmt::format("{} of {} registers refused: 1 to {} per request", what, count, max));
  }
  return {};
}

// The TCP connections open at once in the whole process. Descriptors are
// handed out lowest first and libmodbus can use none from FD_SETSIZE (1024)
// on, so a site of thousands of devices, all polled at the same time, must
// not hold thousands of connections: the rest of the process keeps the
// descriptors above this many for itself. A session waits for a free one
// for at most its connect time-out.
std::counting_semaphore<>& connectionSlots() {
  static std::counting_semaphore<> slots(FD_SETSIZE * 3 / 4);
  return slots;
}

}  // namespace

// ---- Client -----------------------------------------------------------------

void Client::Free::operator()(_modbus* ctx) const {
  modbus_close(ctx);
  modbus_free(ctx);
}

Client::~Client() { releaseSlot(); }

Result<std::unique_ptr<Client>> NewModbusClient(const Params& params) {
  std::unique_ptr<Client> client(new Client());
  if (params.ConnectionType == kRtu) {
    const RtuParams& rtu = params.Rtu;
    const char parity = rtu.Parity == kOdd ? 'O' : rtu.Parity == kEven ? 'E' : 'N';
    const uint64_t speed = rtu.Speed != 0 ? rtu.Speed : kDefaultSpeed;
    const uint64_t dataBits = rtu.DataBits != 0 ? rtu.DataBits : kDefaultDataBits;
    const uint64_t stopBits = rtu.StopBits != 0 ? rtu.StopBits : parity == 'N' ? 2 : 1;
    if (rtu.SerialPort.empty()) return fail("new client", Error("no serial port given"));
    if (std::find(kSpeeds.begin(), kSpeeds.end(), speed) == kSpeeds.end()) {
      return fail("new client", Error(fmt::format("unsupported serial speed {}", speed)));
    }
    if (dataBits < 5 || dataBits > 8) {
      return fail("new client", Error(fmt::format("unsupported number of data bits {}", dataBits)));
    }
    if (stopBits > 2) return fail("new client", Error(fmt::format("unsupported number of stop bits {}", stopBits)));
    client->ctx_.reset(modbus_new_rtu(rtu.SerialPort.c_str(), static_cast<int>(speed), parity,
                                      static_cast<int>(dataBits), static_cast<int>(stopBits)));
    if (!client->ctx_) return fail("new client", systemError("", "", errno));
    client->rtu_ = true;
    client->serial_ = SerialSettings{.device = rtu.SerialPort,
                                     .speed = static_cast<int>(speed),
                                     .parity = parity,
                                     .dataBits = static_cast<int>(dataBits),
                                     .stopBits = static_cast<int>(stopBits)};
    auto line = JoinLine(*client->serial_);
    if (!line) return fail("new client", line.error());
    // The client keeps its line for as long as it lives.
    client->turns_ = std::shared_ptr<Turns>(*line, &(*line)->turns);
    client->address_ = "rtu://" + rtu.SerialPort;
  } else if (params.ConnectionType == kTcp) {
    if (params.Tcp.Port < 0 || params.Tcp.Port > 65535) {
      return fail("new client", Error(fmt::format("invalid port {}", params.Tcp.Port)));
    }
    client->host_ = params.Tcp.Host;
    client->port_ = static_cast<int>(params.Tcp.Port);
    // The context only frames requests; connecting is done by Dial().
    client->ctx_.reset(modbus_new_tcp_pi(nullptr, std::to_string(client->port_).c_str()));
    if (!client->ctx_) return fail("new client", systemError("", "", errno));
    client->address_ = fmt::format("tcp://{}:{}", params.Tcp.Host, params.Tcp.Port);
    client->turns_ = std::make_shared<Turns>();
  } else {
    return fail(fmt::format("unknown connection type: {}", params.ConnectionType));
  }
  setTimeout(client->ctx_.get(), client->requestTimeout_);
  // Byte and word order are applied by our own decoding and cannot be refused.
  client->encoding_ = encodingOf(params);
  if (auto r = client->applyUnitId(params.DeviceId == 0 ? 1 : params.DeviceId); !r) {
    return fail("set unit ID", r.error());
  }
  return client;
}

Result<void> Client::applyUnitId(uint8_t unitId) {
  // RTU refuses the addresses above 247. TCP takes any byte, but libmodbus
  // refuses 248 to 254 there too; requests to those units are framed by
  // Session::rawTransaction instead.
  if (modbus_set_slave(ctx_.get(), unitId) == 0) {
    rawUnit_ = false;
  } else if (!rtu_ && errno == EINVAL) {
    rawUnit_ = true;
  } else {
    return fail(systemError("", "", errno));
  }
  unitId_ = unitId;
  return {};
}

uint8_t Client::unitId() const {
  std::lock_guard lock(mu_);
  return unitId_;
}

Result<void> Client::setUnitId(uint8_t unitId) {
  std::lock_guard lock(mu_);
  return applyUnitId(unitId);
}

Encoding Client::encoding() const {
  std::lock_guard lock(mu_);
  return encoding_;
}

void Client::setEncoding(Encoding encoding) {
  std::lock_guard lock(mu_);
  encoding_ = encoding;
}

void Client::setTimeouts(milliseconds connect, milliseconds request) {
  std::lock_guard lock(mu_);
  connectTimeout_ = connect;
  requestTimeout_ = request;
  setTimeout(ctx_.get(), request);
}

void Client::setPauseAfterClose(milliseconds pause) {
  std::lock_guard lock(mu_);
  pauseAfterClose_ = pause;
}

Result<Session> Client::open(const Context& ctx) {
  auto turn = turns_->take(ctx);
  if (!turn) {
    return fail(rtu_ ? fmt::format("wait for serial line {}", serial_->device) : fmt::format("wait for {}", address_),
                turn.error());
  }
  std::unique_lock lock(mu_);
  if (auto r = connect(ctx); !r) return fail(r.error());
  return Session(*this, ctx, std::move(*turn), std::move(lock));
}

Result<void> Client::connect(const Context& ctx) {
  if (rtu_) {
    const std::string& device = serial_->device;
    if (modbus_connect(ctx_.get()) != 0) {
      return fail(systemError("open", device, errno));
    }
    if (auto selectable = RequireSelectable(modbus_get_socket(ctx_.get())); !selectable) {
      modbus_close(ctx_.get());
      return fail(fmt::format("open {}", device), selectable.error());
    }
    // Whatever a device sent while nobody listened is not an answer to us.
    modbus_flush(ctx_.get());
  } else {
    if (!slot_) {
      if (!connectionSlots().try_acquire_for(connectTimeout_)) {
        return fail(fmt::format("connect {}", address_),
                    Error(fmt::format("more than {} Modbus TCP connections open at once", FD_SETSIZE * 3 / 4)));
      }
      slot_ = true;
    }
    auto fd = Dial(ctx, host_, port_, connectTimeout_, lookup_);
    if (!fd) {
      releaseSlot();
      return fail(fmt::format("connect {}", address_), fd.error());
    }
    modbus_set_socket(ctx_.get(), *fd);
  }
  connected_ = true;
  suspect_ = false;
  return {};
}

void Client::disconnect() {
  if (connected_) modbus_close(ctx_.get());
  connected_ = false;
  suspect_ = false;
  releaseSlot();
}

void Client::releaseSlot() {
  if (!slot_) return;
  connectionSlots().release();
  slot_ = false;
}

// ---- Session ----------------------------------------------------------------

Session::Session(Session&& other) noexcept
    : client_(other.client_), ctx_(other.ctx_), turn_(std::move(other.turn_)), lock_(std::move(other.lock_)) {}

Session::~Session() { close(); }

void Session::close() {
  if (!lock_.owns_lock()) return;
  client_->disconnect();
  // Still holding the turn: the next session connects only after the pause.
  if (client_->pauseAfterClose_.count() > 0) std::this_thread::sleep_for(client_->pauseAfterClose_);
  lock_.unlock();
  turn_.release();
}

_modbus* Session::native() const { return client_->ctx_.get(); }

Result<void> Session::ready() {
  if (!lock_.owns_lock()) return fail("connection is closed");
  if (client_->connected_ && !client_->suspect_) return {};
  if (client_->connected_ && client_->rtu_) {
    modbus_flush(client_->ctx_.get());
    client_->suspect_ = false;
    return {};
  }
  // A fresh connection cannot receive the late answer to an earlier request;
  // this also retries a reconnection that failed before.
  client_->disconnect();
  return client_->connect(ctx_);
}

Result<std::vector<uint16_t>> Session::readWire(uint16_t address, uint64_t count, Table table) {
  if (auto r = checkCount(count, kMaxReadRegisters, "read"); !r) return fail(r.error());
  if (auto r = ready(); !r) return fail(r.error());
  std::vector<uint16_t> wire(count);
  if (client_->rawUnit_) {
    if (auto r = rawRead(address, wire, table); !r) return fail(r.error());
    return wire;
  }
  modbus_t* ctx = client_->ctx_.get();
  const int n = table == Table::Holding
                    ? modbus_read_registers(ctx, address, static_cast<int>(count), wire.data())
                    : modbus_read_input_registers(ctx, address, static_cast<int>(count), wire.data());
  if (n < 0) {
    const int errnum = errno;
    client_->suspect_ = leavesLineSuspect(errnum);
    return fail(requestError(errnum));
  }
  // libmodbus checks that the answer carries as many registers as asked for.
  return wire;
}

Result<void> Session::writeWire(uint16_t address, std::span<const uint16_t> wire, bool single) {
  if (auto r = checkCount(wire.size(), kMaxWriteRegisters, "write"); !r) return fail(r.error());
  if (auto r = ready(); !r) return fail(r.error());
  if (client_->rawUnit_) return rawWrite(address, wire, single);
  modbus_t* ctx = client_->ctx_.get();
  const int n = single ? modbus_write_register(ctx, address, wire[0])
                       : modbus_write_registers(ctx, address, static_cast<int>(wire.size()), wire.data());
  if (n < 0) {
    const int errnum = errno;
    client_->suspect_ = leavesLineSuspect(errnum);
    return fail(requestError(errnum));
  }
  return {};
}

// ---- requests to the units libmodbus will not address over TCP ----------------
//
// libmodbus sends the unit byte of a raw request as given and reads back one
// whole answer within the request time-out; the checks it makes of its own
// requests' answers are made here.

namespace {

constexpr size_t kMbapLength = 7;  // transaction, protocol, length, unit
constexpr uint8_t kExceptionBit = 0x80;

void putWord(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

uint16_t wordAt(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

Result<std::vector<uint8_t>> Session::rawTransaction(std::vector<uint8_t> request) {
  modbus_t* ctx = client_->ctx_.get();
  const uint8_t unit = request[0];
  const uint8_t function = request[1];
  if (modbus_send_raw_request(ctx, request.data(), static_cast<int>(request.size())) < 0) {
    const int errnum = errno;
    client_->suspect_ = true;
    return fail(requestError(errnum));
  }
  std::vector<uint8_t> answer(MODBUS_MAX_ADU_LENGTH);
  const int n = modbus_receive_confirmation(ctx, answer.data());
  if (n < 0) {
    const int errnum = errno;
    client_->suspect_ = true;
    return fail(requestError(errnum));
  }
  answer.resize(static_cast<size_t>(n));
  // Raw requests go out with transaction 0 and protocol 0.
  const bool framed = answer.size() >= kMbapLength + 2 && wordAt(&answer[0]) == 0 && wordAt(&answer[2]) == 0;
  if (framed && answer[kMbapLength] == (function | kExceptionBit)) {
    const uint8_t code = answer[kMbapLength + 1];
    if (answer[kMbapLength - 1] == unit && code >= 1 && code < MODBUS_EXCEPTION_MAX) {
      return fail(requestError(MODBUS_ENOBASE + code));
    }
  }
  if (!framed || answer[kMbapLength] != function) {
    client_->suspect_ = true;
    return fail(requestError(EMBBADDATA));
  }
  if (answer[kMbapLength - 1] != unit) {
    client_->suspect_ = true;
    return fail(requestError(EMBBADSLAVE));
  }
  answer.erase(answer.begin(), answer.begin() + kMbapLength + 1);
  return answer;  // the data after the function code
}

Result<void> Session::rawRead(uint16_t address, std::span<uint16_t> wire, Table table) {
  std::vector<uint8_t> request{client_->unitId_,
                               static_cast<uint8_t>(table == Table::Holding ? MODBUS_FC_READ_HOLDING_REGISTERS
                                                                            : MODBUS_FC_READ_INPUT_REGISTERS)};
  putWord(request, address);
  putWord(request, static_cast<uint16_t>(wire.size()));
  auto data = rawTransaction(std::move(request));
  if (!data) return fail(data.error());
  if (data->size() != 1 + 2 * wire.size() || (*data)[0] != 2 * wire.size()) {
    client_->suspect_ = true;
    return fail(requestError(EMBBADDATA));
  }
  for (size_t i = 0; i < wire.size(); ++i) wire[i] = wordAt(&(*data)[1 + 2 * i]);
  return {};
}

Result<void> Session::rawWrite(uint16_t address, std::span<const uint16_t> wire, bool single) {
  std::vector<uint8_t> request{client_->unitId_, static_cast<uint8_t>(single ? MODBUS_FC_WRITE_SINGLE_REGISTER
                                                                             : MODBUS_FC_WRITE_MULTIPLE_REGISTERS)};
  putWord(request, address);
  if (single) {
    putWord(request, wire[0]);
  } else {
    putWord(request, static_cast<uint16_t>(wire.size()));
    request.push_back(static_cast<uint8_t>(2 * wire.size()));
    for (uint16_t w : wire) putWord(request, w);
  }
  // Both answers echo the address and then the value or the count.
  const std::vector<uint8_t> echo(request.begin() + 2, request.begin() + 6);
  auto data = rawTransaction(std::move(request));
  if (!data) return fail(data.error());
  if (*data != echo) {
    client_->suspect_ = true;
    return fail(requestError(EMBBADDATA));
  }
  return {};
}

Result<std::vector<uint16_t>> Session::readRegisters(uint16_t address, size_t count, Table table) {
  auto wire = readWire(address, count, table);
  if (!wire) return wire;
  for (uint16_t& r : *wire) r = registerValue(r, client_->encoding_.bytes);
  return wire;
}

Result<uint16_t> Session::readRegister(uint16_t address, Table table) {
  auto regs = readRegisters(address, 1, table);
  if (!regs) return fail(regs.error());
  return (*regs)[0];
}

namespace {

// count values of T, each sizeof(T)/2 registers wide.
template <class T, class Decode>
Result<std::vector<T>> readValues(Result<std::vector<uint16_t>> wire, size_t width, Decode decode) {
  if (!wire) return fail(wire.error());
  std::vector<T> values(wire->size() / width);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = decode(std::span<const uint16_t>(wire->data() + i * width, width));
  }
  return values;
}

template <class T>
Result<T> first(Result<std::vector<T>> values) {
  if (!values) return fail(values.error());
  return (*values)[0];
}

// In 64 bits, so that a huge count is refused instead of wrapping on 32-bit targets.
uint64_t registersFor(size_t count, size_t width) { return uint64_t{count} * width; }

}  // namespace

Result<std::vector<uint32_t>> Session::readUint32s(uint16_t address, size_t count, Table table) {
  const Encoding enc = client_->encoding_;
  return readValues<uint32_t>(readWire(address, registersFor(count, 2), table), 2,
                              [enc](std::span<const uint16_t> w) { return toUint32(w, enc); });
}

Result<uint32_t> Session::readUint32(uint16_t address, Table table) { return first(readUint32s(address, 1, table)); }

Result<std::vector<uint64_t>> Session::readUint64s(uint16_t address, size_t count, Table table) {
  const Encoding enc = client_->encoding_;
  return readValues<uint64_t>(readWire(address, registersFor(count, 4), table), 4,
                              [enc](std::span<const uint16_t> w) { return toUint64(w, enc); });
}

Result<uint64_t> Session::readUint64(uint16_t address, Table table) { return first(readUint64s(address, 1, table)); }

Result<std::vector<float>> Session::readFloat32s(uint16_t address, size_t count, Table table) {
  const Encoding enc = client_->encoding_;
  return readValues<float>(readWire(address, registersFor(count, 2), table), 2,
                           [enc](std::span<const uint16_t> w) { return toFloat32(w, enc); });
}

Result<float> Session::readFloat32(uint16_t address, Table table) { return first(readFloat32s(address, 1, table)); }

Result<std::vector<double>> Session::readFloat64s(uint16_t address, size_t count, Table table) {
  const Encoding enc = client_->encoding_;
  return readValues<double>(readWire(address, registersFor(count, 4), table), 4,
                            [enc](std::span<const uint16_t> w) { return toFloat64(w, enc); });
}

Result<double> Session::readFloat64(uint16_t address, Table table) { return first(readFloat64s(address, 1, table)); }

Result<std::vector<uint8_t>> Session::readBytes(uint16_t address, size_t byteCount, Table table) {
  const uint64_t registers = (uint64_t{byteCount} + 1) / 2;
  auto wire = readWire(address, registers, table);
  if (!wire) return fail(wire.error());
  std::vector<uint8_t> bytes;
  bytes.reserve(2 * wire->size());
  for (uint16_t r : *wire) {
    const uint16_t v = registerValue(r, client_->encoding_.bytes);
    bytes.push_back(static_cast<uint8_t>(v >> 8));
    bytes.push_back(static_cast<uint8_t>(v & 0xFF));
  }
  bytes.resize(byteCount);
  return bytes;
}

Result<void> Session::writeRegister(uint16_t address, uint16_t value) {
  const uint16_t wire = registerValue(value, client_->encoding_.bytes);
  return writeWire(address, std::span<const uint16_t>(&wire, 1), true);
}

Result<void> Session::writeRegisters(uint16_t address, std::span<const uint16_t> values) {
  std::vector<uint16_t> wire(values.begin(), values.end());
  for (uint16_t& r : wire) r = registerValue(r, client_->encoding_.bytes);
  return writeWire(address, wire, false);
}

namespace {

template <class T, class Bits>
std::vector<uint16_t> encodeValues(std::span<const T> values, Encoding enc, Bits bits) {
  std::vector<uint16_t> wire(values.size() * 2);
  for (size_t i = 0; i < values.size(); ++i) split(bits(values[i]), enc, std::span(wire).subspan(2 * i, 2));
  return wire;
}

}  // namespace

Result<void> Session::writeUint32s(uint16_t address, std::span<const uint32_t> values) {
  return writeWire(address, encodeValues(values, client_->encoding_, [](uint32_t v) { return v; }), false);
}

Result<void> Session::writeUint32(uint16_t address, uint32_t value) {
  return writeUint32s(address, std::span<const uint32_t>(&value, 1));
}

Result<void> Session::writeFloat32s(uint16_t address, std::span<const float> values) {
  return writeWire(address,
                   encodeValues(values, client_->encoding_, [](float v) { return std::bit_cast<uint32_t>(v); }), false);
}

Result<void> Session::writeFloat32(uint16_t address, float value) {
  return writeFloat32s(address, std::span<const float>(&value, 1));
}

Result<void> Session::setUnitId(uint8_t unitId) {
  if (!lock_.owns_lock()) return fail("connection is closed");
  return client_->applyUnitId(unitId);
}

void Session::setEncoding(Encoding encoding) {
  if (lock_.owns_lock()) client_->encoding_ = encoding;
}

}  // namespace loadwarden::driver::modbus
