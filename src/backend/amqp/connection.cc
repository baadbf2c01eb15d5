#include "backend/amqp/connection.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/syserror.h"

namespace loadwarden::backend::amqp {
namespace {

constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;
constexpr auto kDialTimeout = std::chrono::seconds(30);
// Broker answers to declarations and the like; a broker that is alive but
// does not answer for this long is treated as gone.
constexpr timeval kRpcTimeout{30, 0};
// How long the owner thread sleeps when nothing happens; it must call into the
// library at least this often so heartbeats go out and a silent broker is noticed.
constexpr int kIdleWakeMs = 1000;

const Error& ErrNotOpen() {
  static const Error err("Exception (504) Reason: \"channel/connection is not open\"");
  return err;
}

std::string text(amqp_bytes_t bytes) {
  return bytes.len == 0 ? std::string() : std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

amqp_bytes_t bytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

Error libraryError(int status) { return Error(amqp_error_string2(status)); }

Error exceptionError(uint16_t code, amqp_bytes_t reason) {
  return Error(fmt::format("Exception ({}) Reason: \"{}\"", code, text(reason)));
}

// Ends a dial when its Context ends: wakes the wait for the TCP handshake,
// and shuts down the socket under a login that waits on the broker, which
// ends rabbitmq-c's own wait at once.
class DialGuard {
 public:
  explicit DialGuard(const Context& ctx) : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    registration_ = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      uint64_t one = 1;
      if (wakeFd_ >= 0) {
        [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
      }
      if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    });
  }
  ~DialGuard() {
    registration_.reset();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }
  DialGuard(const DialGuard&) = delete;
  DialGuard& operator=(const DialGuard&) = delete;

  // Readable once the Context has ended (-1 if no eventfd could be made).
  int wakeFd() const { return wakeFd_; }
  // The socket to shut down when the Context ends; -1 for none. Set it to -1
  // before the socket is closed, so a late end never hits a reused number.
  void watch(int fd) {
    std::lock_guard lock(mu_);
    fd_ = fd;
    if (cancelled_ && fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }

 private:
  std::mutex mu_;
  const int wakeFd_;
  int fd_ = -1;
  bool cancelled_ = false;
  Registration registration_;  // last: unregistered before the rest goes
};

// A TCP connection to host:port with a time limit, left non-blocking because
// rabbitmq-c waits with poll() itself. Gives up when guard's Context ends.
Result<int> dialTcp(const Context& ctx, DialGuard& guard, const std::string& host, int port) {
  const std::string address = fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return fail(fmt::format("dial tcp {}: lookup {}: {}", address, host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  int lastErrno = ECONNREFUSED;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {guard.wakeFd(), POLLIN, 0}};
      int n;
      do {
        n = poll(p, 2, static_cast<int>(std::chrono::milliseconds(kDialTimeout).count()));
      } while (n < 0 && errno == EINTR);
      if (auto err = ctx.err()) {
        close(fd);
        return fail(*err);
      }
      int soError = ETIMEDOUT;
      if (n > 0 && p[0].revents != 0) {
        socklen_t len = sizeof soError;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      }
      rc = soError == 0 ? 0 : -1;
      errno = soError;
    }
    if (rc == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    lastErrno = errno;
    close(fd);
  }
  return fail(systemError("dial tcp", address, lastErrno));
}

struct ConsumerState {
  ChannelRef channel;
  std::deque<Delivery> deliveries;
  bool ended = false;
};

// A message whose frames are still arriving on a channel.
struct Incoming {
  bool keep = false;  // a delivery for a consumer (a returned message is dropped)
  std::string consumerTag;
  Delivery delivery;
  bool haveHeader = false;
  uint64_t size = 0;      // as the header announced
  uint64_t received = 0;  // body bytes so far, kept or not
};

struct Job {
  std::function<void()> run;
  bool abandoned = false;  // the caller stopped waiting before it started
  bool finished = false;
};

}  // namespace

namespace detail {

// Everything about one connection. `conn`, `channelMax` and `incoming`
// belong to the owner thread; the rest is guarded by mu.
struct Core : std::enable_shared_from_this<Core> {
  amqp_connection_state_t conn = nullptr;
  uint16_t channelMax = 2047;
  int wakeFd = -1;
  std::thread owner;
  std::map<uint16_t, Incoming> incoming;  // by channel
  // The connection's socket, which close() cuts when the broker keeps silent.
  // Valid while socketOpen; the owner clears that before the socket goes.
  int sockFd = -1;

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;    // the connection can no longer be used
  bool stopping = false;  // Close was called
  bool socketOpen = false;
  bool cut = false;        // close() cut the socket
  bool ownerDone = false;  // the owner thread has finished its work
  // The broker has already let a close wait out its grace, or the owner waits
  // on the broker for work nobody waits for any more: closing need not wait
  // for the broker's goodbye.
  bool unresponsive = false;
  std::shared_ptr<Job> running;  // the job the owner thread runs now
  std::optional<Error> closeError;
  std::deque<std::shared_ptr<Job>> jobs;
  // Open channel numbers with the generation each was opened in: numbers are
  // reused, and a late close of an old channel must not close its successor.
  std::map<uint16_t, uint64_t> openChannels;
  uint64_t generations = 0;
  std::map<std::string, std::shared_ptr<ConsumerState>> consumers;  // by tag

  ~Core() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd, &one, sizeof one);
  }

  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  // Hands fn to the owner thread and waits until it ran or ctx ended. fn
  // only runs while the connection is usable; it reports through what it captured.
  Result<void> submit(const Context& ctx, std::function<void()> fn, bool wait = true) {
    auto job = std::make_shared<Job>();
    job->run = std::move(fn);
    std::unique_lock lock(mu);
    if (closed || stopping) return fail(ErrNotOpen());
    jobs.push_back(job);
    wake();
    if (!wait) return {};
    if (!ctx.waitUntil(cv, lock, [&] { return job->finished; }) && !job->finished) {
      job->abandoned = true;
      return fail(*ctx.err());
    }
    return {};
  }

  // Runs fn on the owner thread and returns what it returned; fails with
  // "not open" when the connection ended first.
  template <class T>
  Result<T> call(const Context& ctx, std::function<Result<T>()> fn) {
    auto out = std::make_shared<std::optional<Result<T>>>();
    auto submitted = submit(ctx, [out, fn = std::move(fn)] { out->emplace(fn()); });
    if (!submitted) return fail(submitted.error());
    if (!out->has_value()) return fail(ErrNotOpen());
    return std::move(**out);
  }

  // ---- owner thread only below ----

  void markClosed() {
    incoming.clear();
    std::lock_guard lock(mu);
    closed = true;
    openChannels.clear();
    for (auto& [tag, consumer] : consumers) consumer->ended = true;
    consumers.clear();
    cv.notify_all();
  }

  void channelGone(uint16_t id) {
    incoming.erase(id);
    std::lock_guard lock(mu);
    openChannels.erase(id);
    for (auto it = consumers.begin(); it != consumers.end();) {
      if (it->second->channel.id == id) {
        it->second->ended = true;
        it = consumers.erase(it);
      } else {
        ++it;
      }
    }
    cv.notify_all();
  }

  bool channelOpen(ChannelRef ch) {
    std::lock_guard lock(mu);
    auto it = openChannels.find(ch.id);
    return !closed && it != openChannels.end() && it->second == ch.generation;
  }

  // The error of the last synchronous method, with the bookkeeping the
  // broker's answer calls for: a closed channel or connection is acknowledged
  // and forgotten; a library failure leaves the connection unusable.
  Error rpcError(uint16_t channel) {
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn);
    switch (reply.reply_type) {
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
          Error err = exceptionError(m->reply_code, m->reply_text);
          amqp_channel_close_ok_t ok{};
          amqp_send_method(conn, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          channelGone(channel);
          return err;
        }
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
          Error err = exceptionError(m->reply_code, m->reply_text);
          amqp_connection_close_ok_t ok{};
          amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          markClosed();
          return err;
        }
        markClosed();
        return Error(fmt::format("unexpected broker method {:#x}", reply.reply.id));
      case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        markClosed();
        return libraryError(reply.library_error);
      default:
        markClosed();
        return Error("no reply from the broker");
    }
  }

  void deliver(const std::string& consumerTag, Delivery&& d) {
    std::lock_guard lock(mu);
    auto it = consumers.find(consumerTag);
    if (it == consumers.end()) return;  // cancelled meanwhile
    it->second->deliveries.push_back(std::move(d));
    cv.notify_all();
  }

  // The message on channel ch is complete.
  void finish(uint16_t ch) {
    auto it = incoming.find(ch);
    Incoming in = std::move(it->second);
    incoming.erase(it);
    if (in.keep) deliver(in.consumerTag, std::move(in.delivery));
  }

  // Messages are read frame by frame rather than with amqp_consume_message,
  // which allocates whatever body size the header announces before reading
  // it: here an oversized body is only counted as it passes.
  void handleHeader(const amqp_frame_t& frame) {
    auto it = incoming.find(frame.channel);
    if (it == incoming.end() || it->second.haveHeader) return markClosed();  // out of order: a broken peer
    Incoming& in = it->second;
    in.haveHeader = true;
    in.size = frame.payload.properties.body_size;
    const auto* p = static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded);
    if (in.keep && p != nullptr && frame.payload.properties.class_id == AMQP_BASIC_CLASS) {
      if (p->_flags & AMQP_BASIC_CONTENT_TYPE_FLAG) in.delivery.contentType = text(p->content_type);
      if (p->_flags & AMQP_BASIC_CORRELATION_ID_FLAG) in.delivery.correlationId = text(p->correlation_id);
      if (p->_flags & AMQP_BASIC_REPLY_TO_FLAG) in.delivery.replyTo = text(p->reply_to);
    }
    if (in.size > kMaxBodyBytes) {
      in.delivery.refusedBodySize = in.size;
    } else if (in.keep) {
      in.delivery.body.reserve(static_cast<size_t>(in.size));
    }
    if (in.size == 0) finish(frame.channel);
  }

  void handleBody(const amqp_frame_t& frame) {
    auto it = incoming.find(frame.channel);
    if (it == incoming.end() || !it->second.haveHeader) return markClosed();
    Incoming& in = it->second;
    const amqp_bytes_t& part = frame.payload.body_fragment;
    in.received += part.len;
    if (in.received > in.size) return markClosed();  // more than announced: a broken peer
    if (in.keep && !in.delivery.refusedBodySize) in.delivery.body.append(static_cast<const char*>(part.bytes), part.len);
    if (in.received == in.size) finish(frame.channel);
  }

  // A method frame that arrived between deliveries.
  void handleMethod(const amqp_frame_t& frame) {
    switch (frame.payload.method.id) {
      case AMQP_CHANNEL_CLOSE_METHOD: {
        amqp_channel_close_ok_t ok{};
        amqp_send_method(conn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        channelGone(frame.channel);
        return;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        markClosed();
        return;
      }
      case AMQP_BASIC_CANCEL_METHOD: {  // the broker ended a consumer (its queue went)
        auto* m = static_cast<amqp_basic_cancel_t*>(frame.payload.method.decoded);
        std::lock_guard lock(mu);
        if (auto it = consumers.find(text(m->consumer_tag)); it != consumers.end()) {
          it->second->ended = true;
          consumers.erase(it);
          cv.notify_all();
        }
        return;
      }
      case AMQP_BASIC_DELIVER_METHOD: {  // a message for a consumer; its header and body follow
        auto* m = static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded);
        Incoming in;
        in.keep = true;
        in.consumerTag = text(m->consumer_tag);
        in.delivery.routingKey = text(m->routing_key);
        incoming[frame.channel] = std::move(in);
        return;
      }
      case AMQP_BASIC_RETURN_METHOD:  // a returned message: its content is read and dropped
        incoming[frame.channel] = Incoming{};
        return;
      default:
        return;
    }
  }

  // Reads what the broker sent: one frame, or nothing within a millisecond.
  // Also where rabbitmq-c sends heartbeats and notices a broker that stopped
  // sending them.
  void pump() {
    amqp_maybe_release_buffers(conn);
    timeval tv{0, 1000};
    amqp_frame_t frame;
    int rc = amqp_simple_wait_frame_noblock(conn, &frame, &tv);
    if (rc == AMQP_STATUS_TIMEOUT) return;
    if (rc != AMQP_STATUS_OK) return markClosed();
    switch (frame.frame_type) {
      case AMQP_FRAME_METHOD:
        handleMethod(frame);
        break;
      case AMQP_FRAME_HEADER:
        handleHeader(frame);
        break;
      case AMQP_FRAME_BODY:
        handleBody(frame);
        break;
      default:
        break;
    }
    // What the frame held is copied out; frames of a long body must not pile
    // up in the channel's pool (the library keeps it while other channels'
    // frames wait in its queue).
    amqp_maybe_release_buffers_on_channel(conn, frame.channel);
  }

  bool runJobs() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::lock_guard lock(mu);
        if (jobs.empty()) return stopping;
        job = std::move(jobs.front());
        jobs.pop_front();
        if (job->abandoned || closed) {
          job->finished = true;
          cv.notify_all();
          continue;
        }
      }
      {
        std::lock_guard lock(mu);
        running = job;
      }
      job->run();
      std::lock_guard lock(mu);
      running.reset();
      job->finished = true;
      cv.notify_all();
    }
  }

  void loop() {
    auto lastPump = std::chrono::steady_clock::now();
    for (;;) {
      if (runJobs()) break;
      const bool usable = !isClosed();
      if (usable && (amqp_frames_enqueued(conn) || amqp_data_in_buffer(conn))) {
        pump();
        lastPump = std::chrono::steady_clock::now();
        continue;
      }
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {usable ? amqp_get_sockfd(conn) : -1, POLLIN, 0}};
      int n = poll(fds, 2, usable ? kIdleWakeMs : -1);
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] auto r = read(wakeFd, &count, sizeof count);
      }
      auto now = std::chrono::steady_clock::now();
      if (usable && ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) ||
                     now - lastPump >= std::chrono::milliseconds(kIdleWakeMs))) {
        pump();
        lastPump = now;
      }
    }
    // Close was called.
    if (!isClosed()) {
      amqp_rpc_reply_t r = amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        std::lock_guard lock(mu);
        closeError = r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ? libraryError(r.library_error)
                                                                      : Error("the broker refused to close");
      }
      markClosed();
    }
    {
      std::lock_guard lock(mu);
      socketOpen = false;  // from here on close() must not touch the socket
    }
    amqp_destroy_connection(conn);
    conn = nullptr;
    std::lock_guard lock(mu);
    for (auto& job : jobs) job->finished = true;
    jobs.clear();
    ownerDone = true;
    cv.notify_all();
  }

  // Bounded whatever the broker does: after kCloseGrace without the broker's
  // answer (to the close, or to a method the owner still waits on) the socket
  // is shut down, which ends the owner's wait at once.
  Result<void> close() {
    {
      std::lock_guard lock(mu);
      if (stopping) return {};
      stopping = true;
    }
    wake();
    {
      std::unique_lock lock(mu);
      const auto grace = unresponsive || (running && running->abandoned) ? Duration::zero() : kCloseGrace;
      if (!cv.wait_for(lock, grace, [&] { return ownerDone || !owner.joinable(); }) && socketOpen) {
        cut = true;
        shutdown(sockFd, SHUT_RDWR);
      }
    }
    if (owner.joinable()) owner.join();
    std::lock_guard lock(mu);
    if (cut) return fail("the broker did not answer: connection cut");
    if (closeError) return fail(*closeError);
    return {};
  }

  // ---- operations, each run on the owner thread ----

  Result<ChannelRef> openChannel() {
    uint16_t id = 0;
    {
      std::lock_guard lock(mu);
      for (uint16_t candidate = 1; candidate != 0 && candidate <= channelMax; ++candidate) {
        if (!openChannels.contains(candidate)) {
          id = candidate;
          break;
        }
      }
    }
    if (id == 0) return fail("no free channel");
    amqp_maybe_release_buffers_on_channel(conn, id);
    if (amqp_channel_open(conn, id) == nullptr) return fail(rpcError(id));
    std::lock_guard lock(mu);
    openChannels[id] = ++generations;
    return ChannelRef{id, generations};
  }

  Result<void> closeChannel(ChannelRef ch) {
    if (!channelOpen(ch)) return {};
    amqp_rpc_reply_t r = amqp_channel_close(conn, ch.id, AMQP_REPLY_SUCCESS);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return fail(rpcError(ch.id));
    channelGone(ch.id);
    return {};
  }
};

}  // namespace detail

// ---- Connection ----

Result<std::shared_ptr<Connection>> Connection::Dial(const Context& ctx, const std::string& url) {
  std::vector<char> buffer(url.begin(), url.end());
  buffer.push_back('\0');
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  // Never quote the URL: it may carry the password.
  if (url.empty() || amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) {
    return fail("the broker URL is not a valid amqp:// URL");
  }
  if (info.ssl) return fail("amqps:// URLs are not supported");

  if (auto err = ctx.err()) return fail(*err);
  DialGuard guard(ctx);
  auto fd = dialTcp(ctx, guard, info.host, info.port);
  if (!fd) return fail(fd.error());

  auto core = std::make_shared<detail::Core>();
  core->conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(core->conn);
  if (socket == nullptr) {
    ::close(*fd);
    amqp_destroy_connection(core->conn);
    return fail("out of memory");
  }
  amqp_tcp_socket_set_sockfd(socket, *fd);
  core->sockFd = *fd;
  core->socketOpen = true;
  timeval handshake{30, 0};
  amqp_set_handshake_timeout(core->conn, &handshake);
  amqp_set_rpc_timeout(core->conn, &kRpcTimeout);
  guard.watch(*fd);
  amqp_rpc_reply_t r = amqp_login(core->conn, info.vhost, 0, kFrameMax, kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                                  info.user, info.password);
  guard.watch(-1);
  if (auto err = ctx.err()) {  // whatever the login says: the socket may have been cut under it
    amqp_destroy_connection(core->conn);
    return fail(*err);
  }
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    Error err = r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ? libraryError(r.library_error)
                : r.reply.id == AMQP_CONNECTION_CLOSE_METHOD
                    ? exceptionError(static_cast<amqp_connection_close_t*>(r.reply.decoded)->reply_code,
                                     static_cast<amqp_connection_close_t*>(r.reply.decoded)->reply_text)
                    : Error("login refused");
    amqp_destroy_connection(core->conn);
    return fail(err);
  }
  if (int max = amqp_get_channel_max(core->conn); max > 0 && max < 65535) core->channelMax = max;
  else core->channelMax = 65535;
  core->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->wakeFd < 0) {
    amqp_connection_close(core->conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(core->conn);
    return fail(systemError("eventfd", "", errno));
  }
  core->owner = std::thread([c = core.get()] { c->loop(); });
  return std::shared_ptr<Connection>(new Connection(std::move(core)));
}

Connection::~Connection() { (void)Close(); }

bool Connection::IsClosed() const { return core_->isClosed(); }

Result<void> Connection::Close() { return core_->close(); }

Result<std::shared_ptr<Channel>> Connection::OpenChannel(const Context& ctx) {
  auto core = core_;
  auto ch = core->call<ChannelRef>(ctx, [core] { return core->openChannel(); });
  if (!ch) return fail(ch.error());
  return std::make_shared<Channel>(core_, *ch);
}

// ---- Channel ----

Channel::~Channel() {
  auto core = core_;
  ChannelRef id = ref_;
  (void)core->submit(Context::background(), [core, id] { (void)core->closeChannel(id); }, /*wait=*/false);
}

bool Channel::IsClosed() const {
  std::lock_guard lock(core_->mu);
  auto it = core_->openChannels.find(ref_.id);
  return core_->closed || it == core_->openChannels.end() || it->second != ref_.generation;
}

Result<void> Channel::Close() {
  if (IsClosed()) return {};  // closing what the broker or a failure already closed is no error
  auto core = core_;
  ChannelRef id = ref_;
  auto [grace, cancel] = withTimeout(Context::background(), kCloseGrace);
  auto closed = core->call<void>(grace, [core, id] { return core->closeChannel(id); });
  cancel();
  if (!closed && is(closed.error(), ErrDeadlineExceeded)) {
    std::lock_guard lock(core->mu);
    core->unresponsive = true;
  }
  return closed;
}

Result<void> Channel::DeclareExchange(const Context& ctx, const std::string& name, const std::string& kind,
                                      bool durable) {
  auto core = core_;
  ChannelRef id = ref_;
  return core->call<void>(ctx, [core, id, name, kind, durable]() -> Result<void> {
    if (!core->channelOpen(id)) return fail(ErrNotOpen());
    if (amqp_exchange_declare(core->conn, id.id, bytes(name), bytes(kind), /*passive=*/0, durable,
                              /*auto_delete=*/0, /*internal=*/0, amqp_empty_table) == nullptr) {
      return fail(core->rpcError(id.id));
    }
    return {};
  });
}

Result<std::string> Channel::DeclareQueue(const Context& ctx, const TemporaryQueue& queue) {
  auto core = core_;
  ChannelRef id = ref_;
  int64_t expires = queue.expiresMs;
  return core->call<std::string>(ctx, [core, id, expires]() -> Result<std::string> {
    if (!core->channelOpen(id)) return fail(ErrNotOpen());
    amqp_table_entry_t entry;
    entry.key = amqp_cstring_bytes("x-expires");
    entry.value.kind = AMQP_FIELD_KIND_I32;
    entry.value.value.i32 = static_cast<int32_t>(expires);
    amqp_table_t args{expires > 0 ? 1 : 0, &entry};
    auto* ok = amqp_queue_declare(core->conn, id.id, amqp_empty_bytes, /*passive=*/0, /*durable=*/0,
                                  /*exclusive=*/1, /*auto_delete=*/1, args);
    if (ok == nullptr) return fail(core->rpcError(id.id));
    return text(ok->queue);
  });
}

Result<void> Channel::BindQueue(const Context& ctx, const std::string& queue, const std::string& routingKey,
                                const std::string& exchange) {
  auto core = core_;
  ChannelRef id = ref_;
  return core->call<void>(ctx, [core, id, queue, routingKey, exchange]() -> Result<void> {
    if (!core->channelOpen(id)) return fail(ErrNotOpen());
    if (amqp_queue_bind(core->conn, id.id, bytes(queue), bytes(exchange), bytes(routingKey), amqp_empty_table) ==
        nullptr) {
      return fail(core->rpcError(id.id));
    }
    return {};
  });
}

Result<std::shared_ptr<Consumer>> Channel::Consume(const Context& ctx, const std::string& queue) {
  auto core = core_;
  ChannelRef id = ref_;
  auto tag = core->call<std::string>(ctx, [core, id, queue]() -> Result<std::string> {
    if (!core->channelOpen(id)) return fail(ErrNotOpen());
    auto* ok = amqp_basic_consume(core->conn, id.id, bytes(queue), amqp_empty_bytes, /*no_local=*/0,
                                  /*no_ack=*/1, /*exclusive=*/0, amqp_empty_table);
    if (ok == nullptr) return fail(core->rpcError(id.id));
    std::string tag = text(ok->consumer_tag);
    // Registered here, on the owner thread, so no delivery can arrive before it.
    auto state = std::make_shared<ConsumerState>();
    state->channel = id;
    std::lock_guard lock(core->mu);
    core->consumers[tag] = state;
    return tag;
  });
  if (!tag) return fail(tag.error());
  return std::make_shared<Consumer>(core_, ref_, *tag);
}

Result<void> Channel::Publish(const Context& ctx, const std::string& exchange, const std::string& routingKey,
                              const Publishing& message) {
  if (auto err = ctx.err()) return fail(*err);
  auto core = core_;
  ChannelRef id = ref_;
  return core->call<void>(ctx, [core, id, exchange, routingKey, message]() -> Result<void> {
    if (!core->channelOpen(id)) return fail(ErrNotOpen());
    amqp_basic_properties_t props{};
    if (!message.contentType.empty()) {
      props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
      props.content_type = bytes(message.contentType);
    }
    if (!message.correlationId.empty()) {
      props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
      props.correlation_id = bytes(message.correlationId);
    }
    if (!message.replyTo.empty()) {
      props._flags |= AMQP_BASIC_REPLY_TO_FLAG;
      props.reply_to = bytes(message.replyTo);
    }
    int rc = amqp_basic_publish(core->conn, id.id, bytes(exchange), bytes(routingKey), /*mandatory=*/0,
                                /*immediate=*/0, &props, bytes(message.body));
    if (rc != AMQP_STATUS_OK) {
      core->markClosed();
      return fail(libraryError(rc));
    }
    return {};
  });
}

// ---- Consumer ----

Consumer::Consumer(std::shared_ptr<detail::Core> core, ChannelRef channel, std::string tag)
    : core_(std::move(core)), channel_(channel), tag_(std::move(tag)) {}

Consumer::~Consumer() { Cancel(); }

Result<Delivery> Consumer::Next(const Context& ctx) {
  std::shared_ptr<ConsumerState> state;
  std::unique_lock lock(core_->mu);
  if (auto it = core_->consumers.find(tag_); it != core_->consumers.end()) state = it->second;
  if (!state) return Delivery{};
  if (!ctx.waitUntil(core_->cv, lock, [&] { return !state->deliveries.empty() || state->ended; })) {
    return fail(*ctx.err());
  }
  if (state->deliveries.empty()) return Delivery{};
  Delivery d = std::move(state->deliveries.front());
  state->deliveries.pop_front();
  return d;
}

void Consumer::Cancel() {
  {
    std::lock_guard lock(core_->mu);
    auto it = core_->consumers.find(tag_);
    if (it == core_->consumers.end()) return;
    it->second->ended = true;
    core_->consumers.erase(it);
    core_->cv.notify_all();
  }
  auto core = core_;
  ChannelRef channel = channel_;
  std::string tag = tag_;
  (void)core->submit(
      Context::background(),
      [core, channel, tag] {
        if (!core->channelOpen(channel)) return;
        if (amqp_basic_cancel(core->conn, channel.id, bytes(tag)) == nullptr) (void)core->rpcError(channel.id);
      },
      /*wait=*/false);
}

}  // namespace loadwarden::backend::amqp
