/*
 * Speaks Modbus over TCP or a serial line with its own framing on the event loop, leaving
 * libmodbus to open and set up the serial port. Opening a session takes a turn, then connects; the
 * Session holds that turn until it is closed. Typed reads and writes are turned into register
 * words and pass through readWire() or writeWire(), which call ready() and then transact(). A
 * failure that may leave stray bytes sets suspect_, and the next ready() then flushes the serial
 * line or reconnects TCP. Settings are guarded by mu_, while the connection state belongs to the
 * loop's thread.
 */
#include "driver/common/modbus/client.h"

#include <fmt/format.h>
#include <modbus.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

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
    // Indexed by the exception code itself. Slot 0 is only a filler, as the test above lets codes
    // from 1 upwards through: MODBUS_ENOBASE + 2 gives "modbus exception 2 (illegal data
    // address)".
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

// The count arrives in 64 bits and is tested before it is narrowed to the 16-bit field of a
// request. Refusing 0 also lets callers use the first element of a successful result without
// asking.
Result<void> checkCount(uint64_t count, size_t max, const char* what) {
  if (count < 1 || count > max) {
    return fail(fmt::format("{} of {} registers refused: 1 to {} per request", what, count, max));
  }
  return {};
}

// The TCP connections open at once in the whole process: three quarters of
// the descriptors the process may open, so that a site of thousands of
// devices, all polled at the same time, leaves the rest of the process the
// descriptors it needs. A session waits for a free one for at most its
// connect time-out.
size_t slotCount() {
  // Worked out once, so a limit changed later has no effect. A limit of 1024 descriptors gives 768
  // slots, and a very small one still gives 16.
  static const size_t count = [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return size_t{768};
    return std::max<size_t>(16, static_cast<size_t>(limit.rlim_cur) * 3 / 4);
  }();
  return count;
}

Turns& connectionSlots() {
  static Turns* slots = new Turns(slotCount());  // used by detached work until the process ends
  return *slots;
}

constexpr size_t kMbapLength = 7;  // transaction, protocol, length, unit
constexpr uint8_t kExceptionBit = 0x80;
constexpr size_t kMaxPdu = 253;

// Modbus sends the high byte first: 0x1234 is appended as 0x12, 0x34. Only the CRC of a serial
// frame goes the other way round.
void putWord(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// The reverse of putWord(); the caller must know that two bytes are there.
uint16_t wordAt(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The CRC of serial frames, taken bit by bit from the lowest bit with the reflected polynomial
// 0xA001. The frame carries it low byte first.
uint16_t crc16(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// The bytes of an answer's PDU after its function code, for the request's
// function: 0 while that depends on the byte count still to come.
size_t answerDataLength(uint8_t function, std::span<const uint8_t> soFar) {
  // An exception answer holds a single code byte, whatever the request was.
  if ((function & kExceptionBit) != 0) return 1;
  switch (function) {
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
      // The byte count itself plus the bytes it announces: a count of 4 gives 5. A count of 0
      // gives 1, so it cannot be mistaken for "not known yet".
      return soFar.empty() ? 0 : 1 + soFar[0];
    default:
      return 4;  // writes echo the address and the value or the count
  }
}

}  // namespace

// The open descriptor of a connection or serial line, watched by the loop.
struct Client::Wire {
  int fd = -1;
  Watched watched;
  _modbus* serial = nullptr;  // the serial line's libmodbus context, which closes the descriptor
  // The watch goes first, so the loop never watches a descriptor that is already closed and whose
  // number may have been given to something else.
  ~Wire() {
    watched.reset();
    if (serial != nullptr) {
      modbus_close(serial);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
};

// ---- Client -----------------------------------------------------------------

void Client::Free::operator()(_modbus* ctx) const {
  // modbus_free() does not close the descriptor, and modbus_close() needs the context, so the
  // order matters.
  modbus_close(ctx);
  modbus_free(ctx);
}

Client::Client() = default;

Client::~Client() {
  if (!wire_ && !slot_) return;
  EventLoop& loop = EventLoop::Shared();
  if (loop.inLoop()) {
    disconnect();
    return;
  }
  // Only the loop touches what it watches.
  auto wire = std::make_shared<std::unique_ptr<Wire>>(std::move(wire_));
  auto slot = std::make_shared<std::optional<Turns::Turn>>(std::move(slot_));
  loop.post([wire, slot] {
    wire->reset();
    slot->reset();
  });
}

// Checks the settings and prepares the client; the line or connection itself is opened by
// connect() when a session starts.
Result<std::unique_ptr<Client>> NewModbusClient(const Params& params) {
  std::unique_ptr<Client> client(new Client());
  if (params.ConnectionType == kRtu) {
    const RtuParams& rtu = params.Rtu;
    const char parity = rtu.Parity == kOdd ? 'O' : rtu.Parity == kEven ? 'E' : 'N';
    const uint64_t speed = rtu.Speed != 0 ? rtu.Speed : kDefaultSpeed;
    const uint64_t dataBits = rtu.DataBits != 0 ? rtu.DataBits : kDefaultDataBits;
    // The default keeps a character of 8 data bits at 11 bits on the line: start + 8 + 2 stop bits
    // without parity, or start + 8 + parity + 1 stop bit with it.
    const uint64_t stopBits = rtu.StopBits != 0 ? rtu.StopBits : parity == 'N' ? 2 : 1;
    if (rtu.SerialPort.empty()) return fail("new client", Error("no serial port given"));
    if (std::find(kSpeeds.begin(), kSpeeds.end(), speed) == kSpeeds.end()) {
      return fail("new client", Error(fmt::format("unsupported serial speed {}", speed)));
    }
    if (dataBits < 5 || dataBits > 8) {
      return fail("new client", Error(fmt::format("unsupported number of data bits {}", dataBits)));
    }
    // A 0 was replaced by the default above, so only the upper bound is left to test.
    if (stopBits > 2) return fail("new client", Error(fmt::format("unsupported number of stop bits {}", stopBits)));
    // libmodbus opens the line and sets its speed and framing; the requests are ours.
    client->serialCtx_.reset(modbus_new_rtu(rtu.SerialPort.c_str(), static_cast<int>(speed), parity,
                                            static_cast<int>(dataBits), static_cast<int>(stopBits)));
    if (!client->serialCtx_) return fail("new client", systemError("", "", errno));
    client->rtu_ = true;
    // Holds the values after the defaults were filled in, so a client that leaves the speed at 0
    // joins with the same speed as one that asks for 19200.
    client->serial_ = SerialSettings{.device = rtu.SerialPort,
                                     .speed = static_cast<int>(speed),
                                     .parity = parity,
                                     .dataBits = static_cast<int>(dataBits),
                                     .stopBits = static_cast<int>(stopBits)};
    // A serial client queues on the turns of its line, not on turns of its own. The pointer made
    // from it below refers to that member but shares ownership of the whole line.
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
    client->address_ = fmt::format("tcp://{}:{}", params.Tcp.Host, params.Tcp.Port);
    // Each TCP client has its own turns, so two clients of the same host do not wait for each
    // other here.
    client->turns_ = std::make_shared<Turns>();
  } else {
    return fail(fmt::format("unknown connection type: {}", params.ConnectionType));
  }
  // Byte and word order are applied by our own decoding and cannot be refused.
  client->encoding_ = encodingOf(params);
  // An ID of 0 counts as not given and becomes 1. This has to come after rtu_ is set, because the
  // serial limit depends on it.
  if (auto r = client->applyUnitId(params.DeviceId == 0 ? 1 : params.DeviceId); !r) {
    return fail("set unit ID", r.error());
  }
  return client;
}

// Takes no lock itself: the caller holds mu_, or is still the only one to know the client, as in
// NewModbusClient(). A refused ID leaves the former one in force.
Result<void> Client::applyUnitId(uint8_t unitId) {
  // A serial line addresses units 1 to 247 (0 is everyone); TCP takes any byte.
  if (rtu_ && unitId > 247) return fail(systemError("", "", EINVAL));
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

// connect() and transact() copy these when they begin, so a change applies from the next
// connection or request, not to one under way.
void Client::setTimeouts(milliseconds connect, milliseconds request) {
  std::lock_guard lock(mu_);
  connectTimeout_ = connect;
  requestTimeout_ = request;
}

void Client::setPauseAfterClose(milliseconds pause) {
  std::lock_guard lock(mu_);
  pauseAfterClose_ = pause;
}

// Waits out the pause that closeHere() set. It moves to the loop first because restUntil_ is
// written there and has no lock.
Task<void> Client::rest() {
  co_await EventLoop::Shared().resumeHere();
  if (restUntil_ > EventLoop::Clock::now()) co_await EventLoop::Shared().sleepUntil(restUntil_);
}

// The turn is taken before connecting, since the client has room for one wire and whoever holds
// the turn uses it. The turn moves into the Session only once the connection stands.
Task<Result<Session>> Client::open(Context ctx) {
  co_await EventLoop::Shared().resumeHere();
  auto turn = co_await turns_->take(ctx);
  if (!turn) {
    co_return fail(rtu_ ? fmt::format("wait for serial line {}", serial_->device) : fmt::format("wait for {}", address_),
                   turn.error());
  }
  if (auto r = co_await connect(ctx); !r) co_return fail(r.error());
  co_return Session(*this, ctx, std::move(*turn));
}

// Expects no wire to be open and leaves none behind on failure, so ready() can simply call it
// again for the next request.
Task<Result<void>> Client::connect(Context ctx) {
  EventLoop& loop = EventLoop::Shared();
  if (rtu_) {
    const std::string& device = serial_->device;
    if (modbus_connect(serialCtx_.get()) != 0) co_return fail(systemError("open", device, errno));
    const int fd = modbus_get_socket(serialCtx_.get());
    auto watched = loop.watch(fd);
    // No Wire owns the descriptor yet, so it has to be closed by hand here.
    if (!watched) {
      modbus_close(serialCtx_.get());
      co_return fail(fmt::format("open {}", device), watched.error());
    }
    // Whatever a device sent while nobody listened is not an answer to us.
    ::tcflush(fd, TCIOFLUSH);
    wire_ = std::make_unique<Wire>();
    wire_->fd = fd;
    wire_->watched = std::move(*watched);
    wire_->serial = serialCtx_.get();
  } else {
    milliseconds timeout;
    {
      // The lock covers just the copy. Held across the co_await below, it would stay locked while
      // the coroutine is parked and could block the loop's thread.
      std::lock_guard lock(mu_);
      timeout = connectTimeout_;
    }
    // Waiting for a slot and dialing are each given the whole time-out, so with 2 s a connection
    // may take about 4 s.
    if (!slot_) {
      auto slot = co_await connectionSlots().take(Context::background(), EventLoop::Clock::now() + timeout);
      if (!slot) {
        co_return fail(fmt::format("connect {}", address_),
                       Error(fmt::format("more than {} Modbus TCP connections open at once", slotCount())));
      }
      slot_ = std::move(*slot);
    }
    auto dialed = co_await Dial(ctx, host_, port_, timeout, lookup_);
    if (!dialed) {
      // Without a connection the slot is given back for others to use; the next attempt takes a
      // new one.
      slot_.reset();
      co_return fail(fmt::format("connect {}", address_), dialed.error());
    }
    wire_ = std::make_unique<Wire>();
    wire_->fd = dialed->fd;
    wire_->watched = std::move(dialed->watched);
  }
  suspect_ = false;
  co_return Result<void>{};
}

// The descriptor is closed before its slot is given up, so that the open connections never
// outnumber the slots. Calling it with nothing open does no harm.
void Client::disconnect() {
  wire_.reset();
  suspect_ = false;
  slot_.reset();
}

// Sends one request and returns the answer's data without the function code. The caller has run
// ready() first, so wire_ is set, and pdu starts with its function code.
Task<Result<std::vector<uint8_t>>> Client::transact(std::vector<uint8_t> pdu) {
  EventLoop& loop = EventLoop::Shared();
  uint8_t unit;
  milliseconds timeout;
  {
    std::lock_guard lock(mu_);
    // The answer is checked against this copy, so a setUnitId() during the exchange does not make
    // a good answer look wrong.
    unit = unitId_;
    timeout = requestTimeout_;
  }
  const uint8_t function = pdu[0];
  std::vector<uint8_t> adu;
  adu.reserve(kMbapLength + pdu.size() + 2);
  uint16_t transaction = 0;
  if (rtu_) {
    // Serial frame: unit, PDU, CRC. Reading one holding register at address 0 from unit 1 gives 01
    // 03 00 00 00 01 84 0A.
    adu.push_back(unit);
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    const uint16_t crc = crc16(adu);
    adu.push_back(static_cast<uint8_t>(crc & 0xFF));
    adu.push_back(static_cast<uint8_t>(crc >> 8));
  } else {
    transaction = ++transaction_;
    putWord(adu, transaction);
    putWord(adu, 0);
    // The length field counts the unit byte and the PDU: a read request's 5 bytes give 6.
    putWord(adu, static_cast<uint16_t>(pdu.size() + 1));
    adu.push_back(unit);
    adu.insert(adu.end(), pdu.begin(), pdu.end());
  }
  auto failed = [this](int errnum) {
    suspect_ = leavesLineSuspect(errnum);
    return std::unexpected<Error>(requestError(errnum));
  };

  const int fd = wire_->fd;
  const auto sendBy = EventLoop::Clock::now() + timeout;
  for (size_t sent = 0; sent < adu.size();) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE that
    // could end the process. It exists for sockets only, hence write() for the serial line.
    const ssize_t n = rtu_ ? ::write(fd, adu.data() + sent, adu.size() - sent)
                           : ::send(fd, adu.data() + sent, adu.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return failed(errno);
    // All waits share the one deadline, so a peer that takes the request in small pieces cannot
    // stretch it.
    if (co_await loop.ready(wire_->watched, EPOLLOUT, sendBy) != Woken::Ready) co_return failed(ETIMEDOUT);
  }

  // The answer: its first bytes within the request time-out, each later part
  // within the byte time-out of the one before.
  std::vector<uint8_t> answer;
  auto until = EventLoop::Clock::now() + timeout;
  auto receive = [&](size_t total) -> std::optional<int> {
    // Reads what is there; an errno when the connection failed, EAGAIN when more must be awaited.
    while (answer.size() < total) {
      uint8_t buffer[260];
      // Asks for no more than the missing bytes, so nothing after the expected end is taken for
      // part of this answer.
      const size_t want = std::min(total - answer.size(), sizeof buffer);
      const ssize_t n = ::read(fd, buffer, want);
      if (n > 0) {
        answer.insert(answer.end(), buffer, buffer + n);
        continue;
      }
      // On TCP a read of 0 bytes means the peer has closed. On a serial line it can just mean that
      // nothing has arrived, so that case goes on to EAGAIN.
      if (n == 0 && !rtu_) return ECONNRESET;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      return EAGAIN;
    }
    return std::nullopt;
  };
  // The expected total grows as the answer arrives. For two registers, TCP wants 7 bytes, then
  // with a length of 7 in the header 7 + 7 - 1 = 13. Serial wants 2, then 3 to see the byte count
  // of 4, then 2 + 5 + 2 = 9.
  auto needed = [&]() -> size_t {
    if (!rtu_) return answer.size() < kMbapLength ? kMbapLength : kMbapLength + wordAt(&answer[4]) - 1;
    if (answer.size() < 2) return 2;
    const size_t data = answerDataLength(answer[1], std::span(answer).subspan(2));
    return data == 0 ? 3 : 2 + data + 2;
  };
  while (true) {
    const size_t total = needed();
    // Tested as soon as the header is in, before a wrong length is waited for. A length of at
    // least 2 guarantees a function code after the unit. A late answer to an earlier request fails
    // here by its transaction number, and the next request then reconnects.
    if (!rtu_ && answer.size() >= kMbapLength) {
      const uint16_t length = wordAt(&answer[4]);
      if (wordAt(&answer[0]) != transaction || wordAt(&answer[2]) != 0 || length < 2 || length > kMaxPdu + 1) {
        co_return failed(EMBBADDATA);
      }
    }
    if (answer.size() >= total) break;
    const size_t before = answer.size();
    if (auto err = receive(total); err && *err != EAGAIN) co_return failed(*err);
    // The total just reached may cover only the header, so needed() is asked again before the
    // answer counts as complete.
    if (answer.size() >= total) continue;
    if (answer.size() > before) until = EventLoop::Clock::now() + kByteTimeout;
    if (co_await loop.ready(wire_->watched, EPOLLIN, until) != Woken::Ready) {
      // The wire may have been dropped during the wait, and fd would then no longer be this
      // connection's to read.
      if (!wire_) co_return failed(ECONNRESET);
      // Ready or not, look once more: the wait may have ended as the bytes came.
      if (auto err = receive(needed()); err && *err != EAGAIN) co_return failed(*err);
      // Nothing new came, so the time-out is real. Had even one byte arrived, the rest would get
      // another byte time-out.
      if (answer.size() == before) co_return failed(ETIMEDOUT);
      until = EventLoop::Clock::now() + kByteTimeout;
    }
  }

  // The answer's unit and PDU.
  uint8_t answerUnit;
  std::vector<uint8_t> answerPdu;
  if (rtu_) {
    // needed() never settles on fewer than 5 bytes for a serial answer, so there is always a body
    // in front of the two CRC bytes.
    const size_t body = answer.size() - 2;
    const uint16_t crc = crc16(std::span(answer).first(body));
    if ((answer[body] | answer[body + 1] << 8) != crc) co_return failed(EMBBADCRC);
    answerUnit = answer[0];
    answerPdu.assign(answer.begin() + 1, answer.begin() + static_cast<ptrdiff_t>(body));
  } else {
    answerUnit = answer[kMbapLength - 1];
    answerPdu.assign(answer.begin() + kMbapLength, answer.end());
  }
  if (answerUnit != unit) co_return failed(EMBBADSLAVE);
  // An exception repeats the function code with the top bit set: 0x83 answers a request 0x03.
  if (answerPdu[0] == (function | kExceptionBit)) {
    // A PDU that is not exactly function and code yields 0, which fails the range test below and
    // is reported as an invalid exception.
    const uint8_t code = answerPdu.size() == 2 ? answerPdu[1] : 0;
    if (code >= 1 && code < MODBUS_EXCEPTION_MAX) co_return failed(MODBUS_ENOBASE + code);
    co_return failed(EMBBADEXC);
  }
  if (answerPdu[0] != function) co_return failed(EMBBADDATA);
  answerPdu.erase(answerPdu.begin());
  co_return answerPdu;  // the data after the function code
}

// ---- Session ----------------------------------------------------------------

Session::Session(Session&& other) noexcept
    : client_(other.client_), ctx_(other.ctx_), turn_(std::move(other.turn_)), open_(std::exchange(other.open_, false)) {}

// Off the loop's thread this blocks until the loop has closed the connection.
Session::~Session() { close(); }

namespace {
// The bare pointer holds because close() waits in RunBlocking() until this task has ended.
Task<void> closeOnLoop(Session* session) {
  session->close();
  co_return;
}
}  // namespace

void Session::close() {
  // Makes a second close harmless, and also that of a moved-from session, whose open_ was set to
  // false by the move.
  if (!open_) return;
  EventLoop& loop = EventLoop::Shared();
  if (!loop.inLoop()) {
    RunBlocking(loop, closeOnLoop(this));
    return;
  }
  closeHere();
}

// Runs on the loop. The turn is released last: the next session may start at once and must find
// the old wire gone and restUntil_ already set.
void Session::closeHere() {
  open_ = false;
  client_->disconnect();
  milliseconds pause;
  {
    std::lock_guard lock(client_->mu_);
    pause = client_->pauseAfterClose_;
  }
  // The next session connects only after the pause.
  if (pause.count() > 0) client_->restUntil_ = EventLoop::Clock::now() + pause;
  turn_.release(pause);
}

// Run before each request. A sound wire is used as it is, a suspect serial line is only flushed,
// and a suspect or missing TCP connection is made anew.
Task<Result<void>> Session::ready() {
  if (!open_) co_return fail("connection is closed");
  if (client_->wire_ && !client_->suspect_) co_return Result<void>{};
  if (client_->wire_ && client_->rtu_) {
    ::tcflush(client_->wire_->fd, TCIOFLUSH);
    client_->suspect_ = false;
    co_return Result<void>{};
  }
  // A fresh connection cannot receive the late answer to an earlier request;
  // this also retries a reconnection that failed before.
  client_->disconnect();
  co_return co_await client_->connect(ctx_);
}

// Returns the registers as they were sent, high byte first; the client's encoding is left to the
// callers.
Task<Result<std::vector<uint16_t>>> Session::readWire(uint16_t address, uint64_t count, Table table) {
  if (auto r = checkCount(count, kMaxReadRegisters, "read"); !r) co_return fail(r.error());
  co_await EventLoop::Shared().resumeHere();
  if (auto r = co_await ready(); !r) co_return fail(r.error());
  std::vector<uint8_t> pdu{
      static_cast<uint8_t>(table == Table::Holding ? MODBUS_FC_READ_HOLDING_REGISTERS : MODBUS_FC_READ_INPUT_REGISTERS)};
  putWord(pdu, address);
  putWord(pdu, static_cast<uint16_t>(count));
  auto data = co_await client_->transact(std::move(pdu));
  if (!data) co_return fail(data.error());
  // For two registers the data must be 5 bytes, the first of them 4. transact() took the answer
  // for a success, so the suspect mark has to be set here.
  if (data->size() != 1 + 2 * count || (*data)[0] != 2 * count) {
    client_->suspect_ = true;
    co_return fail(requestError(EMBBADDATA));
  }
  std::vector<uint16_t> wire(count);
  for (size_t i = 0; i < wire.size(); ++i) wire[i] = wordAt(&(*data)[1 + 2 * i]);
  co_return wire;
}

// Takes the words by value because the coroutine may run after the caller's own buffer is gone.
// With single set, only wire[0] is sent.
Task<Result<void>> Session::writeWire(uint16_t address, std::vector<uint16_t> wire, bool single) {
  if (auto r = checkCount(wire.size(), kMaxWriteRegisters, "write"); !r) co_return fail(r.error());
  co_await EventLoop::Shared().resumeHere();
  if (auto r = co_await ready(); !r) co_return fail(r.error());
  std::vector<uint8_t> pdu{
      static_cast<uint8_t>(single ? MODBUS_FC_WRITE_SINGLE_REGISTER : MODBUS_FC_WRITE_MULTIPLE_REGISTERS)};
  putWord(pdu, address);
  if (single) {
    putWord(pdu, wire[0]);
  } else {
    putWord(pdu, static_cast<uint16_t>(wire.size()));
    pdu.push_back(static_cast<uint8_t>(2 * wire.size()));
    for (uint16_t w : wire) putWord(pdu, w);
  }
  // Both answers echo the address and then the value or the count.
  const std::vector<uint8_t> echo(pdu.begin() + 1, pdu.begin() + 5);
  // This moves pdu away, so the echo was copied before. Writing two registers at 0x0010 must be
  // answered with 00 10 00 02.
  auto data = co_await client_->transact(std::move(pdu));
  if (!data) co_return fail(data.error());
  if (*data != echo) {
    client_->suspect_ = true;
    co_return fail(requestError(EMBBADDATA));
  }
  co_return Result<void>{};
}

Task<Result<std::vector<uint16_t>>> Session::readRegisters(uint16_t address, size_t count, Table table) {
  auto wire = co_await readWire(address, count, table);
  if (!wire) co_return wire;
  // Only the byte order matters for single registers. It is taken after the answer has come,
  // whereas the 32- and 64-bit reads take theirs before asking.
  const Encoding enc = client_->encoding();
  for (uint16_t& r : *wire) r = registerValue(r, enc.bytes);
  co_return wire;
}

Task<Result<uint16_t>> Session::readRegister(uint16_t address, Table table) {
  auto regs = co_await readRegisters(address, 1, table);
  if (!regs) co_return fail(regs.error());
  co_return (*regs)[0];
}

namespace {

// count values of T, each sizeof(T)/2 registers wide.
template <class T, class Decode>
Result<std::vector<T>> readValues(Result<std::vector<uint16_t>> wire, size_t width, Decode decode) {
  if (!wire) return fail(wire.error());
  // Divides without remainder: readWire() returns exactly the count of registers asked for, and
  // that was a multiple of width.
  std::vector<T> values(wire->size() / width);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = decode(std::span<const uint16_t>(wire->data() + i * width, width));
  }
  return values;
}

// Relies on a successful read holding at least one value, which holds as checkCount() refuses 0.
template <class T>
Result<T> first(Result<std::vector<T>> values) {
  if (!values) return fail(values.error());
  return (*values)[0];
}

// In 64 bits, so that a huge count is refused instead of wrapping on 32-bit targets.
uint64_t registersFor(size_t count, size_t width) { return uint64_t{count} * width; }

}  // namespace

// Each value takes two registers, so a request holds half as many values as registers. With a
// count of 3, six registers are read and words 0-1, 2-3 and 4-5 make the values.
Task<Result<std::vector<uint32_t>>> Session::readUint32s(uint16_t address, size_t count, Table table) {
  const Encoding enc = client_->encoding();
  auto wire = co_await readWire(address, registersFor(count, 2), table);
  co_return readValues<uint32_t>(std::move(wire), 2,
         [enc](std::span<const uint16_t> w) { return toUint32(w, enc); });
}

Task<Result<uint32_t>> Session::readUint32(uint16_t address, Table table) {
  co_return first(co_await readUint32s(address, 1, table));
}

// Each value takes four registers, which leaves a quarter of the register limit as the largest
// count.
Task<Result<std::vector<uint64_t>>> Session::readUint64s(uint16_t address, size_t count, Table table) {
  const Encoding enc = client_->encoding();
  auto wire = co_await readWire(address, registersFor(count, 4), table);
  co_return readValues<uint64_t>(std::move(wire), 4,
         [enc](std::span<const uint16_t> w) { return toUint64(w, enc); });
}

Task<Result<uint64_t>> Session::readUint64(uint16_t address, Table table) {
  co_return first(co_await readUint64s(address, 1, table));
}

Task<Result<std::vector<float>>> Session::readFloat32s(uint16_t address, size_t count, Table table) {
  const Encoding enc = client_->encoding();
  auto wire = co_await readWire(address, registersFor(count, 2), table);
  co_return readValues<float>(std::move(wire), 2,
      [enc](std::span<const uint16_t> w) { return toFloat32(w, enc); });
}

Task<Result<float>> Session::readFloat32(uint16_t address, Table table) {
  co_return first(co_await readFloat32s(address, 1, table));
}

Task<Result<std::vector<double>>> Session::readFloat64s(uint16_t address, size_t count, Table table) {
  const Encoding enc = client_->encoding();
  auto wire = co_await readWire(address, registersFor(count, 4), table);
  co_return readValues<double>(std::move(wire), 4,
       [enc](std::span<const uint16_t> w) { return toFloat64(w, enc); });
}

Task<Result<double>> Session::readFloat64(uint16_t address, Table table) {
  co_return first(co_await readFloat64s(address, 1, table));
}

Task<Result<std::vector<uint8_t>>> Session::readBytes(uint16_t address, size_t byteCount, Table table) {
  // Rounds up to whole registers: 5 bytes need 3 registers. A count of 0 gives 0 registers and is
  // refused by readWire().
  const uint64_t registers = (uint64_t{byteCount} + 1) / 2;
  auto wire = co_await readWire(address, registers, table);
  if (!wire) co_return fail(wire.error());
  const Encoding enc = client_->encoding();
  std::vector<uint8_t> bytes;
  bytes.reserve(2 * wire->size());
  for (uint16_t r : *wire) {
    const uint16_t v = registerValue(r, enc.bytes);
    bytes.push_back(static_cast<uint8_t>(v >> 8));
    bytes.push_back(static_cast<uint8_t>(v & 0xFF));
  }
  // Drops the spare byte of the last register when an odd number was asked for.
  bytes.resize(byteCount);
  co_return bytes;
}

Task<Result<void>> Session::writeRegister(uint16_t address, uint16_t value) {
  const uint16_t wire = registerValue(value, client_->encoding().bytes);
  return writeWire(address, {wire}, true);
}

// The values are copied and encoded during the call itself, so the span need not outlive it even
// if the task is awaited later.
Task<Result<void>> Session::writeRegisters(uint16_t address, std::span<const uint16_t> values) {
  std::vector<uint16_t> wire(values.begin(), values.end());
  const Encoding enc = client_->encoding();
  for (uint16_t& r : wire) r = registerValue(r, enc.bytes);
  return writeWire(address, std::move(wire), false);
}

namespace {

template <class T, class Bits>
std::vector<uint16_t> encodeValues(std::span<const T> values, Encoding enc, Bits bits) {
  // Sized for 32-bit values only: value i fills the words 2i and 2i + 1, in the order split()
  // gives them. The bits function turns a value into its 32-bit pattern.
  std::vector<uint16_t> wire(values.size() * 2);
  for (size_t i = 0; i < values.size(); ++i) split(bits(values[i]), enc, std::span(wire).subspan(2 * i, 2));
  return wire;
}

}  // namespace

Task<Result<void>> Session::writeUint32s(uint16_t address, std::span<const uint32_t> values) {
  return writeWire(address, encodeValues(values, client_->encoding(), [](uint32_t v) { return v; }), false);
}

Task<Result<void>> Session::writeUint32(uint16_t address, uint32_t value) {
  // The span over the parameter is used up before this function returns, as encodeValues() makes a
  // vector of its own.
  return writeWire(address, encodeValues(std::span<const uint32_t>(&value, 1), client_->encoding(),
                                         [](uint32_t v) { return v; }),
                   false);
}

// The float's bit pattern is sent unchanged, not its value converted to an integer.
Task<Result<void>> Session::writeFloat32s(uint16_t address, std::span<const float> values) {
  return writeWire(address,
                   encodeValues(values, client_->encoding(), [](float v) { return std::bit_cast<uint32_t>(v); }), false);
}

Task<Result<void>> Session::writeFloat32(uint16_t address, float value) {
  return writeWire(address, encodeValues(std::span<const float>(&value, 1), client_->encoding(),
                                         [](float v) { return std::bit_cast<uint32_t>(v); }),
                   false);
}

// Changes the client's unit, so the new ID stays in force for later sessions too.
Result<void> Session::setUnitId(uint8_t unitId) {
  if (!open_) return fail("connection is closed");
  return client_->setUnitId(unitId);
}

// Has no result to report with, so on a closed session the call is ignored. Otherwise the encoding
// stays with the client after the session ends.
void Session::setEncoding(Encoding encoding) {
  if (open_) client_->setEncoding(encoding);
}

}  // namespace loadwarden::driver::modbus
