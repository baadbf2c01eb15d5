/*
 * Answers HTTP GET and HEAD requests for simulated meters from a single poll loop. Serve opens a
 * listening socket per meter before Start launches the thread; while that runs, listeners_ is only
 * read and connections_ belongs to the loop. Received bytes gather in a connection's buffer until
 * a blank line ends a head, which then passes through parseHead, resource and render to sendAll.
 * While serving, the site's lock is held just around the measurement, not while an answer is
 * formatted or sent. The destructor wakes the thread, joins it and then closes the sockets.
 */
#include "tools/sitesim/empro.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json/writer.h"
#include "core/syserror.h"

namespace loadwarden::sitesim {

namespace {

// A request head (request line and headers) larger than this is refused: the
// daemon's requests are a few hundred bytes.
constexpr size_t kMaxHead = 8192;
constexpr std::string_view kEndOfHead = "\r\n\r\n";

struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

// What the head of one request asks for.
struct Request {
  int refusal = 0;  // the status that refuses the request; 0 when it is well-formed
  // method and target point into the buffer that was parsed, so they hold only while it stays
  // unchanged.
  std::string_view method;
  std::string_view target;
  bool keepAlive = false;
};

// Folds ASCII letters only, whatever the locale; texts of different length are unequal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The cast keeps bytes from 0x80 up, negative where char is signed, from counting as control
// characters.
bool hasControl(std::string_view s) {
  return std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; });
}

// Parses a request head without its blank line. Only what a GET needs is
// taken: a request line, headers without continuation lines, and no body.
Request parseHead(std::string_view head) {
  Request r;
  // The copy returned may carry fields parsed so far, so a caller must look at refusal before
  // anything else.
  const auto bad = [&r] {
    r.refusal = 400;
    return r;
  };
  const size_t eol = head.find("\r\n");
  // Without a CRLF eol is npos and substr takes the whole head: a request line with no headers.
  const std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted: "GET /measurements HTTP/1.1" has them at 3 and 17, which
  // makes the target 13 characters long.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return bad();
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (r.method.empty() || !std::ranges::all_of(r.method, [](char c) { return c >= 'A' && c <= 'Z'; })) return bad();
  if (!r.target.starts_with('/') || hasControl(r.target)) return bad();
  // The version sets the default that a Connection header may change: 1.1 stays open, 1.0 closes.
  if (version == "HTTP/1.1") {
    r.keepAlive = true;
  } else if (version != "HTTP/1.0") {
    // "HTTP/2.0" is a version not served and gets 505; text that does not start with "HTTP/" is
    // malformed and gets 400.
    if (!version.starts_with("HTTP/")) return bad();
    r.refusal = 505;
    return r;
  }

  bool host = false;
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    const std::string_view header = rest.substr(0, end);
    // The last header has no CRLF of its own, as the caller cut the head off before the blank
    // line; npos then empties rest and ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const size_t colon = header.find(':');
    // CR and LF count as control characters, so a bare one inside a header refuses the request.
    if (colon == 0 || colon == std::string_view::npos || hasControl(header)) return bad();
    const std::string_view name = header.substr(0, colon), value = trim(header.substr(colon + 1));
    if (name.find_first_of(" \t") != std::string_view::npos) return bad();  // also a continuation line
    if (equalsIgnoringCase(name, "Host")) {
      host = true;
    } else if (equalsIgnoringCase(name, "Connection")) {
      // The value is a comma-separated list, shortened by one token a round; "keep-alive, close"
      // on HTTP/1.1 ends with keepAlive false.
      for (std::string_view tokens = value; !tokens.empty();) {
        const size_t comma = tokens.find(',');
        const std::string_view token = trim(tokens.substr(0, comma));
        tokens = comma == std::string_view::npos ? std::string_view() : tokens.substr(comma + 1);
        if (equalsIgnoringCase(token, "close")) r.keepAlive = false;
        if (equalsIgnoringCase(token, "keep-alive") && version == "HTTP/1.0") r.keepAlive = true;
      }
    } else if (equalsIgnoringCase(name, "Content-Length")) {
      // No request here has a body, and one of unknown length cannot be skipped.
      if (value.empty() || !std::ranges::all_of(value, [](char c) { return c == '0'; })) return bad();
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      return bad();
    }
  }
  // HTTP/1.1 makes Host mandatory. Only its presence is checked, since the listener already
  // decides which meter answers.
  if (version == "HTTP/1.1" && !host) return bad();
  return r;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 505:
      return "HTTP Version Not Supported";
    // The 500 that a failed measurement or JSON writer gives lands here.
    default:
      return "Internal Server Error";
  }
}

// Content-Length counts the body even when withBody is false, so a HEAD answer has the headers of
// the matching GET. On a connection that stays open, it is also how the client finds the end of
// the answer. close only adds the header; the caller does the closing.
std::string render(const Reply& reply, bool withBody, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  out += "Content-Type: " + reply.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  // HTTP requires a 405 to list the methods that are allowed.
  if (reply.status == 405) out += "Allow: GET, HEAD\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (withBody) out += reply.body;
  return out;
}

Reply text(int status, std::string body) {
  return Reply{.status = status, .contentType = "text/plain; charset=utf-8", .body = std::move(body) + "\n"};
}

// The meter's clock, in its answers; the daemon does not use it.
void timestamp(json::Writer& w) {
  // One value is written either way, because items has already written the key; without a time it
  // is null.
  const auto now = Now().rfc3339();
  if (now) {
    w.string(*now);
  } else {
    w.null();
  }
}

// The answer as a JSON list of items, each an id and its value.
template <class Value>
Reply items(const std::vector<std::pair<std::string, Value>>& values) {
  json::Writer w;
  w.beginObject();
  w.key("Items");
  w.beginArray();
  for (const auto& [id, value] : values) {
    w.beginObject();
    w.key("Id");
    w.string(id);
    w.key("Value");
    // Chosen at compile time: the other branch is not instantiated, so a string never meets
    // number().
    if constexpr (std::is_same_v<Value, double>) {
      w.number(value);
    } else {
      w.string(value);
    }
    w.endObject();
  }
  w.endArray();
  w.key("Timestamp");
  timestamp(w);
  w.endObject();
  auto body = std::move(w).finish();
  // A writer error turns into a plain-text 500 instead of a broken JSON body.
  if (!body) return text(500, body.error().message());
  return Reply{.body = std::move(*body)};
}

// What the meter measures: the voltages, the currents (as a meter gives
// them, without a direction) and the powers, positive drawn from the grid.
Reply measurements(SharedSite& shared, const std::string& meter) {
  // site and t are read under one lock, so they belong to the same step; the lambda's end releases
  // it before the JSON is built.
  Result<Phases> amperes = [&] {
    std::lock_guard lock(shared.mu);
    return shared.site.Measure(meter, shared.t);
  }();
  if (!amperes) return text(500, amperes.error().message());
  const Phases& a = *amperes;
  // About 398.4 V on the 230 V supply. All voltages are constants and do not sag under load.
  const double lineToLine = kVolts * std::sqrt(3.0);
  // Currents lose their sign and powers keep it: -10 A on the first phase at 230 V gives i1 = 10
  // and p1 = -2300.
  return items<double>({{"u1", kVolts},
                        {"u2", kVolts},
                        {"u3", kVolts},
                        {"u12", lineToLine},
                        {"u23", lineToLine},
                        {"u31", lineToLine},
                        {"i1", std::fabs(a[0])},
                        {"i2", std::fabs(a[1])},
                        {"i3", std::fabs(a[2])},
                        {"p1", kVolts * a[0]},
                        {"p2", kVolts * a[1]},
                        {"p3", kVolts * a[2]},
                        {"p", kVolts * (a[0] + a[1] + a[2])}});
}

Reply information(const std::string& meter) {
  return items<std::string>({{"name", "EM-PRO"}, {"serial-number", "SIM-" + meter}, {"fw", "sitesim"}});
}

// The answer to a GET of target; the query, if any, is not looked at.
Reply resource(SharedSite& shared, const std::string& meter, std::string_view target) {
  // Without a query find gives npos and the whole target is the path. The match is exact, so
  // "/measurements/" is a 404.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/measurements") return measurements(shared, meter);
  if (path == "/information") return information(meter);
  return text(404, "no such resource");
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE, which by
    // default ends the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A client that reads nothing while its socket buffer is full is not
    // worth waiting for: the loop serves everyone else.
    if (n <= 0) return false;
    // send may take only part of the bytes; the next round goes on with the first unsent one.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

EmProServer::EmProServer(std::shared_ptr<SharedSite> shared) : shared_(std::move(shared)) {}

EmProServer::~EmProServer() {
  // The thread is joinable only after a successful Start; otherwise there is no loop to wake.
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The join must come before the closes: the loop still uses these descriptors and changes
    // connections_ until it returns.
    thread_.join();
  }
  for (const Listener& l : listeners_) ::close(l.fd);
  for (const Connection& c : connections_) ::close(c.fd);
  if (wake_ >= 0) ::close(wake_);
}

Result<uint16_t> EmProServer::Serve(const std::string& host, uint16_t port, const std::string& meter) {
  const std::string what = "EM-PRO meter '" + meter + "'";
  // The loop reads listeners_ without a lock, so no listener may be added once the thread runs.
  if (thread_.joinable()) return fail(what + ": the server is running already");
  {
    std::lock_guard lock(shared_->mu);
    const auto& meters = shared_->site.Meters();
    // Checked here so that a wrong name fails at setup and not as a 500 on each request for
    // measurements.
    if (std::ranges::find(meters, meter, &Meter::Id) == meters.end()) return fail(what + ": no such meter on the site");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return fail(what + ": '" + host + "' is no IPv4 address");
  // Non-blocking, so that the loop's accept returns when no client waits instead of stalling every
  // meter.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(what, systemError("socket", "", errno));
  // Lets a new run bind the port while connections of an earlier one linger in TIME_WAIT.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const std::string where = host + ":" + std::to_string(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // The error is built before close, which may overwrite errno.
    const Error err = systemError("listen on", where, errno);
    ::close(fd);
    return fail(what, err);
  }
  // For port 0 the kernel picks the port, so the bound address is read back to learn it.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Connections refer to this entry by its index, so entries must keep their places. From here on
  // the destructor closes fd.
  listeners_.push_back(Listener{fd, meter});
  return ntohs(addr.sin_port);
}

Result<void> EmProServer::Start() {
  if (thread_.joinable()) return fail("the EM-PRO server is running already");
  // Made before the thread, whose first poll already waits on it.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return fail(systemError("eventfd", "", errno));
  thread_ = std::thread([this] { loop(); });
  return {};
}

void EmProServer::loop() {
  std::vector<pollfd> fds;
  for (;;) {
    // The wake-up first, then the listeners, then the connections.
    fds.clear();
    fds.push_back({wake_, POLLIN, 0});
    for (const Listener& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
    for (const Connection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
    // No timeout: the thread sleeps until a socket or the eventfd has something for it.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;

    for (size_t i = 0; i < listeners_.size(); ++i) {
      if ((fds[1 + i].revents & POLLIN) == 0) continue;
      // Empties the queue, so clients that arrive together are all taken in one round.
      for (;;) {
        const int fd = ::accept4(listeners_[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        connections_.push_back(Connection{fd, i, {}});
      }
    }

    // With two listeners first is 3: entry 0 is the eventfd, 1 and 2 are the listeners, and 3 is
    // the first connection.
    const size_t first = 1 + listeners_.size();
    const size_t polled = fds.size() - first;  // connections accepted in this round were not polled
    size_t kept = 0;
    for (size_t i = 0; i < connections_.size(); ++i) {
      Connection& c = connections_[i];
      bool keep = true;
      // Any bit counts, because poll reports hang-ups and errors unasked; recv then tells what
      // happened.
      if (i < polled && fds[first + i].revents != 0) {
        char buffer[4096];
        // One read a round: poll reports the socket again if more is waiting, so a busy client
        // does not keep the others from their turn.
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          c.in.append(buffer, static_cast<size_t>(n));
          keep = answer(c);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          keep = false;  // gone, also in the middle of a request
        }
      }
      if (keep) {
        // Kept connections move down over closed ones in order: if the second of three closes,
        // kept is 1 when i is 2 and the third moves to slot 1. The test avoids moving a connection
        // onto itself.
        if (kept != i) connections_[kept] = std::move(c);
        ++kept;
      } else {
        ::close(c.fd);
      }
    }
    // Drops the closed and moved-from entries at the end; a Connection does not close its
    // descriptor itself.
    connections_.resize(kept);
  }
}

bool EmProServer::answer(Connection& c) {
  size_t used = 0;
  for (;;) {
    const size_t end = c.in.find(kEndOfHead, used);
    // The limit covers a head still arriving as well as a complete one, which bounds the buffer:
    // 8192 bytes pass, 8193 are refused.
    if (end == std::string::npos ? c.in.size() - used > kMaxHead : end - used > kMaxHead) {
      (void)sendAll(c.fd, render(text(431, "request head too large"), true, true));
      return false;
    }
    if (end == std::string::npos) break;
    const Request request = parseHead(std::string_view(c.in).substr(used, end - used));
    // Steps over the blank line too, so requests sent back to back are answered in the order they
    // came.
    used = end + kEndOfHead.size();
    if (request.refusal != 0) {
      // After a request that does not parse, nothing that follows can be framed.
      (void)sendAll(c.fd, render(text(request.refusal, "malformed request"), true, true));
      return false;
    }
    // HEAD takes the same path as GET and differs only in render leaving out the body.
    const bool head = request.method == "HEAD";
    const Reply reply = request.method == "GET" || head
                            ? resource(*shared_, listeners_[c.listener].meter, request.target)
                            : text(405, "only GET and HEAD are served");
    if (!sendAll(c.fd, render(reply, !head, !request.keepAlive))) return false;
    if (!request.keepAlive) return false;
  }
  // Only answered requests go; the start of an unfinished head moves to the front for the next
  // call. Erasing inside the loop would invalidate the request's views and used.
  c.in.erase(0, used);
  return true;
}

std::string EmProDriverParams(const std::string& host, uint16_t port) {
  std::string out = R"({"ApiEndpoint":)";
  // appendQuoted supplies the quotes around the URL, so the raw literal holds just the key.
  json::appendQuoted(out, "http://" + host + ":" + std::to_string(port));
  out += '}';
  return out;
}

}  // namespace loadwarden::sitesim
