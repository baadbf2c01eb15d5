#include "metrics/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/syserror.h"
#include "metrics/exposition.h"
#include "metrics/gzip.h"
#include "metrics/requesthead.h"

// One thread serves every connection from a poll loop: a scrape is a few
// milliseconds of work, while a client that sends its request slowly (or not
// at all) would hold a thread of its own for as long as it likes. Here such a
// client holds only a buffer, and a deadline cuts it off.

namespace loadwarden::metrics {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Nobody needs to send us anything; a body up to this size is read and
// dropped so that the connection can carry the next request, a larger one (or
// one of unknown length) ends the connection after the answer.
constexpr uint64_t kMaxRequestBody = 64 * 1024;
// After the last answer on a connection, what the client still sends is read
// and dropped for this long before closing: closing with unread data makes the
// kernel reset the connection, which can destroy the answer on its way.
constexpr auto kLinger = 2s;
// When the process is out of descriptors, accepting again at once only spins.
constexpr auto kAcceptPause = 100ms;
constexpr size_t kReadChunk = 16 * 1024;

// "listen tcp :2112: bind: address already in use".
Error socketError(const std::string& context, const char* op, int errnum) {
  return wrap(context, systemError(op, "", errnum));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// SO_REUSEADDR lets a restarted daemon bind while the old connections linger
// in TIME_WAIT; SO_REUSEPORT is left off, with which a second server would
// share a port in use without complaint and silently take part of the scrapes.
// On failure errnum tells why, for the caller to decide on another family.
Result<Fd> listenSocket(int family, int port, int& errnum) {
  auto failed = [&errnum](const char* op) {
    errnum = errno;
    return fail(systemError(op, "", errnum));
  };
  Fd sock(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return failed("socket");
  const int yes = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int bound = 0;
  if (family == AF_INET6) {
    // One socket for both: IPv4 clients arrive as ::ffff:a.b.c.d.
    const int no = 0;
    if (::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) != 0) {
      return failed("setsockopt IPV6_V6ONLY");
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    bound = ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bound = ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (bound != 0) return failed("bind");
  if (::listen(sock.get(), SOMAXCONN) != 0) return failed("listen");
  return sock;
}

// Every interface, IPv6 and IPv4 on one socket; IPv4 alone on a host whose
// kernel has no IPv6. A port in use is an error either way.
Result<Fd> listenEverywhere(int port) {
  int errnum = 0;
  auto dual = listenSocket(AF_INET6, port, errnum);
  if (dual) return dual;
  const bool noIpv6 = errnum == EAFNOSUPPORT || errnum == EADDRNOTAVAIL || errnum == EPROTONOSUPPORT;
  if (!noIpv6) return fail(wrap(fmt::format("listen tcp :{}", port), dual.error()));
  auto v4 = listenSocket(AF_INET, port, errnum);
  if (!v4) return fail(wrap(fmt::format("listen tcp :{}", port), v4.error()));
  return v4;
}

// The answer to every request that can be read: the metrics.
std::string metricsResponse(const RequestHead& req, bool close) {
  std::string body = Exposition();
  bool compressed = false;
  if (req.acceptsGzip) {
    if (auto packed = Gzip(body)) {
      body = std::move(*packed);
      compressed = true;
    }
  }
  std::string out = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\n", kExpositionContentType);
  if (compressed) out += "Content-Encoding: gzip\r\n";
  out += "Vary: Accept-Encoding\r\n";
  out += fmt::format("Content-Length: {}\r\n", body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (req.method != "HEAD") out += body;
  return out;
}

// The path of a request target: "/status" of "/status?x=1" and of
// "http://host:2112/status".
std::string_view pathOf(std::string_view target) {
  if (const size_t scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
    const size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find_first_of("?#"));
}

// A page's answer: its head, and its body (none for HEAD or a refusal) to
// be sent after it.
std::pair<std::string, std::shared_ptr<const std::string>> pageResponse(const RequestHead& req, const Page& page,
                                                                        bool close) {
  if (req.method != "GET" && req.method != "HEAD") {
    const std::string body = "405 Method Not Allowed\n";
    return {fmt::format("HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\nContent-Length: {}\r\n{}\r\n{}",
                        body.size(), close ? "Connection: close\r\n" : "", body),
            nullptr};
  }
  std::shared_ptr<const std::string> packed;
  if (req.acceptsGzip && page.gzipped) packed = page.gzipped();
  std::shared_ptr<const std::string> body = packed ? nullptr : page.body ? page.body() : nullptr;
  if (body && req.acceptsGzip && body->size() > 1024) {
    if (auto zipped = Gzip(*body)) packed = std::make_shared<const std::string>(std::move(*zipped));
  }
  if (packed) body = packed;
  std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\n", page.contentType);
  if (packed) head += "Content-Encoding: gzip\r\n";
  head += "Vary: Accept-Encoding\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  head += page.headers;
  head += fmt::format("Content-Length: {}\r\n", body ? body->size() : 0);
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  if (req.method == "HEAD") body.reset();
  return {std::move(head), std::move(body)};
}

std::string refusalResponse(const Refusal& refusal) {
  const std::string body = fmt::format("{} {}\n", refusal.status, refusal.reason);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      refusal.status, refusal.reason, body.size(), body);
}

struct Connection {
  enum class Phase {
    Idle,    // between requests: nothing of the next one has arrived
    Head,    // reading a request's head
    Body,    // reading (and dropping) its body
    Answer,  // sending the answer; what arrives meanwhile waits
    Linger,  // answered for the last time, reading until the client closes
  };

  Fd fd;
  Phase phase = Phase::Idle;
  TimePoint deadline;
  std::string in;  // received, not yet consumed
  std::string out;  // to send, from sent on
  // A page's body, sent after out: shared with every other client of the
  // same body rather than copied, so that slow readers of a large status
  // cost no memory of their own.
  std::shared_ptr<const std::string> outBody;
  size_t sent = 0;
  std::optional<RequestHead> request;  // the one being read or answered
  uint64_t bodyLeft = 0;
  bool closeAfterAnswer = false;
  bool closed = false;

  bool wantsToRead() const { return phase != Phase::Answer; }
  size_t outSize() const { return out.size() + (outBody ? outBody->size() : 0); }
  bool wantsToWrite() const { return sent < outSize(); }
  // A request in progress: what a graceful shutdown waits for.
  bool busy() const { return phase == Phase::Head || phase == Phase::Body || phase == Phase::Answer; }
};

class Server {
 public:
  Server(Fd listener, const ServerLimits& limits, Pages pages)
      : listener_(std::move(listener)), limits_(limits), pages_(std::move(pages)) {}

  // Until ctx ends and the connections are done (nothing), or the server
  // fails (the error). Logs a shutdown that outlasts the grace.
  std::optional<Error> run(int port, const Context& ctx, const log::Logger& logger) {
    Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake.get() < 0) return systemError("eventfd", "", errno);
    const int wakeFd = wake.get();
    // Declared after wake, so unregistered before wake is closed.
    Registration onDone = ctx.onDone([wakeFd] {
      const uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
    });

    std::vector<pollfd> fds;
    for (;;) {
      const TimePoint now = Clock::now();
      if (!stopping_ && ctx.done()) beginShutdown(now);
      expire(now);
      if (stopping_ && connections_.empty()) return std::nullopt;
      if (stopping_ && now >= graceEnd_) {
        logger.error("Error while shutting down metrics HTTP server", {{"error", ErrDeadlineExceeded}});
        connections_.clear();
        return std::nullopt;
      }

      fds.clear();
      // Once stopping, the wake-up has been seen; it would only keep poll awake.
      fds.push_back({wakeFd, static_cast<short>(stopping_ ? 0 : POLLIN), 0});
      const bool accepting = !stopping_ && connections_.size() < limits_.connections && now >= acceptPausedUntil_;
      if (accepting) fds.push_back({listener_.get(), POLLIN, 0});
      for (const Connection& c : connections_) {
        short events = 0;
        if (c.wantsToRead()) events |= POLLIN;
        if (c.wantsToWrite()) events |= POLLOUT;
        fds.push_back({c.fd.get(), events, 0});
      }
      const int ready = ::poll(fds.data(), fds.size(), timeoutMs(now, accepting));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return socketError(fmt::format("serve tcp :{}", port), "poll", errno);
      }

      size_t next = 1;
      if (accepting) {
        if (fds[next].revents != 0) {
          if (auto failure = acceptAll(port)) return failure;
        }
        ++next;
      }
      // New connections sit at the end of the list, past the ones polled.
      auto it = connections_.begin();
      for (; next < fds.size(); ++next, ++it) {
        if (fds[next].revents != 0) serve(*it, fds[next].revents);
      }
      std::erase_if(connections_, [](const Connection& c) { return c.closed; });
    }
  }

 private:
  void beginShutdown(TimePoint now) {
    stopping_ = true;
    graceEnd_ = now + limits_.shutdownGrace;
    listener_.reset();
    std::erase_if(connections_, [](const Connection& c) { return !c.busy() && c.phase != Connection::Phase::Linger; });
  }

  // Closes connections whose client took too long.
  void expire(TimePoint now) {
    std::erase_if(connections_, [now](const Connection& c) { return now >= c.deadline; });
  }

  int timeoutMs(TimePoint now, bool accepting) const {
    TimePoint until = now + 1h;
    for (const Connection& c : connections_) until = std::min(until, c.deadline);
    if (stopping_) until = std::min(until, graceEnd_);
    if (!stopping_ && !accepting && connections_.size() < limits_.connections) {
      until = std::min(until, acceptPausedUntil_);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    return static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 3'600'000));
  }

  std::optional<Error> acceptAll(int port) {
    while (connections_.size() < limits_.connections) {
      Fd sock(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (sock.get() < 0) {
        switch (errno) {
          case EAGAIN:
          case EINTR:
          case ECONNABORTED:
          case EPROTO:
          case EPERM:
            return std::nullopt;
          case EMFILE:
          case ENFILE:
          case ENOBUFS:
          case ENOMEM:
            acceptPausedUntil_ = Clock::now() + kAcceptPause;
            return std::nullopt;
          default:
            return socketError(fmt::format("serve tcp :{}", port), "accept", errno);
        }
      }
      // Answers go out in one piece; do not let them wait for an ACK.
      const int yes = 1;
      ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      Connection& c = connections_.emplace_back();
      c.fd = std::move(sock);
      c.deadline = Clock::now() + limits_.idle;
    }
    return std::nullopt;
  }

  void serve(Connection& c, short revents) {
    if ((revents & POLLOUT) != 0 && !send(c)) return close(c);
    if (c.closed) return;
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && c.wantsToRead()) {
      if (!receive(c)) return close(c);
    }
    advance(c);
  }

  // False when the connection is over: the client closed it or it failed.
  bool receive(Connection& c) {
    char buf[kReadChunk];
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    if (c.phase != Connection::Phase::Linger) c.in.append(buf, static_cast<size_t>(n));
    return true;
  }

  bool send(Connection& c) {
    const bool head = c.sent < c.out.size();
    const std::string& from = head ? c.out : *c.outBody;
    const size_t at = head ? c.sent : c.sent - c.out.size();
    // MSG_MORE: the head and the body go out in full segments, not a small one first.
    const int more = head && c.outBody && !c.outBody->empty() ? MSG_MORE : 0;
    const ssize_t n = ::send(c.fd.get(), from.data() + at, from.size() - at, MSG_NOSIGNAL | more);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    c.sent += static_cast<size_t>(n);
    if (c.sent == c.outSize()) {
      c.out.clear();
      c.outBody.reset();
      c.sent = 0;
      if (c.phase == Connection::Phase::Answer) answered(c);
    }
    return true;
  }

  void answered(Connection& c) {
    c.request.reset();
    if (c.closeAfterAnswer || stopping_) {
      if (stopping_ && !c.closeAfterAnswer) {
        close(c);  // an idle keep-alive connection is what shutdown closes
        return;
      }
      ::shutdown(c.fd.get(), SHUT_WR);
      c.in.clear();
      c.phase = Connection::Phase::Linger;
      c.deadline = Clock::now() + kLinger;
      return;
    }
    c.phase = Connection::Phase::Idle;
    c.deadline = Clock::now() + limits_.idle;
  }

  // Moves the connection on as far as what has arrived allows; a client may
  // send its next requests before the answer to the first.
  void advance(Connection& c) {
    using Phase = Connection::Phase;
    for (;;) {
      switch (c.phase) {
        case Phase::Idle: {
          c.in.erase(0, skipEmptyLines(c.in));
          if (c.in.empty()) return;
          c.phase = Phase::Head;
          c.deadline = Clock::now() + limits_.request;
          break;
        }
        case Phase::Head: {
          const size_t length = headLength(c.in);
          if (length == 0) {
            if (c.in.size() > kMaxRequestHead) refuse(c, Refusal{431, "Request Header Fields Too Large"});
            return;
          }
          auto head = parseRequestHead(std::string_view(c.in).substr(0, length));
          c.in.erase(0, length);
          if (!head) return refuse(c, head.error());
          c.request = std::move(*head);
          if (c.request->bodyLengthUnknown || c.request->contentLength > kMaxRequestBody) {
            // Answered at once; the body is dropped while lingering.
            return answer(c, true);
          }
          c.bodyLeft = c.request->contentLength;
          if (c.bodyLeft > 0 && c.request->expectContinue && c.request->minorVersion >= 1) {
            c.out += "HTTP/1.1 100 Continue\r\n\r\n";
          }
          c.phase = Phase::Body;
          break;
        }
        case Phase::Body: {
          const auto take = static_cast<size_t>(std::min<uint64_t>(c.bodyLeft, c.in.size()));
          c.in.erase(0, take);
          c.bodyLeft -= take;
          if (c.bodyLeft > 0) return;
          answer(c, !c.request->keepAlive);
          return;
        }
        case Phase::Answer:
        case Phase::Linger:
          return;
      }
    }
  }

  void answer(Connection& c, bool close) {
    close = close || stopping_;
    const auto page = pages_.find(pathOf(c.request->target));
    if (page != pages_.end()) {
      auto [head, body] = pageResponse(*c.request, page->second, close);
      c.out += head;
      c.outBody = std::move(body);
    } else {
      c.out += metricsResponse(*c.request, close);
    }
    c.closeAfterAnswer = close;
    c.phase = Connection::Phase::Answer;
    c.deadline = Clock::now() + limits_.response;
  }

  void refuse(Connection& c, const Refusal& refusal) {
    c.out += refusalResponse(refusal);
    c.in.clear();
    c.closeAfterAnswer = true;
    c.phase = Connection::Phase::Answer;
    c.deadline = Clock::now() + limits_.response;
  }

  void close(Connection& c) {
    c.fd.reset();
    c.closed = true;
    c.phase = Connection::Phase::Linger;  // nothing more to do
    c.out.clear();
    c.outBody.reset();
    c.sent = 0;
  }

  Fd listener_;
  const ServerLimits limits_;
  const Pages pages_;
  std::list<Connection> connections_;
  bool stopping_ = false;
  TimePoint graceEnd_;
  TimePoint acceptPausedUntil_;
};

std::optional<Error> listenAndServe(int port, const Context& ctx, const log::Logger& logger,
                                    const ServerLimits& limits, Pages pages) {
  auto listener = listenEverywhere(port);
  if (!listener) return listener.error();
  Server server(std::move(*listener), limits, std::move(pages));
  return server.run(port, ctx, logger);
}

}  // namespace

void Serve(int port, const Context& ctx, WaitGroup& group, const log::LoggerPtr& logger,
           const ServerLimits& limits, Pages pages) {
  logger->info("Starting metrics HTTP server", {{"port", port}});
  std::optional<Error> failure;
  try {
    failure = listenAndServe(port, ctx, *logger, limits, std::move(pages));
  } catch (const std::exception& e) {  // e.g. out of memory
    failure = Error(e.what());
  }
  if (failure) logger->error("Error while running metrics HTTP server", {{"error", *failure}});
  logger->info("Shut down metrics HTTP server");
  group.done();
}

}  // namespace loadwarden::metrics
