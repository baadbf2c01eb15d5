#include "driver/common/modbus/dial.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/syserror.h"

namespace loadwarden::driver::modbus {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string seconds(milliseconds d) { return fmt::format("{}s", d.count() / 1000.0); }

Result<Addresses> getAddresses(const std::string& host, const std::string& service, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return fail(rc == EAI_SYSTEM ? systemError("", "", errno).message() : lowerFirst(::gai_strerror(rc)));
  }
  return Addresses(list);
}

// The addresses of host:port by deadline, or before ctx ends.
Result<Addresses> lookup(const Context& ctx, Clock::time_point deadline, milliseconds timeout, const std::string& host,
                         int port, std::shared_ptr<PendingLookup>& pending) {
  const std::string service = std::to_string(port);
  const std::string what = fmt::format("lookup {}", host);
  // An address in numeric form needs no resolver and cannot block.
  if (auto numeric = getAddresses(host, service, AI_NUMERICHOST)) return numeric;
  if (!pending) {
    auto started = PendingLookup::start([host, service] { return getAddresses(host, service, 0); });
    if (!started) return fail(what, started.error());
    pending = std::move(*started);
  }
  auto [bounded, cancel] = withDeadline(ctx, deadline);
  std::optional<Result<Addresses>> found = pending->wait(bounded);
  cancel();
  if (!found) {
    if (auto err = ctx.err()) return fail(what, *err);
    return fail(what, Error(fmt::format("i/o timeout after {}", seconds(timeout))));
  }
  pending.reset();
  if (!*found) return fail(what, found->error());
  return std::move(**found);
}

}  // namespace

Result<void> RequireSelectable(int fd) {
  if (fd < FD_SETSIZE) return {};
  return fail(fmt::format("too many descriptors open: {} is beyond the {} libmodbus can wait on", fd, FD_SETSIZE));
}

// Done here rather than by modbus_connect(), whose time-out is the response
// time-out, which reports a failed name lookup as "connection refused" and an
// expired time-out as "operation now in progress".
Result<int> Dial(const Context& ctx, const std::string& host, int port, milliseconds timeout,
                 std::shared_ptr<PendingLookup>& pending) {
  const auto deadline = Clock::now() + timeout;
  auto list = lookup(ctx, deadline, timeout, host, port, pending);
  if (!list) return fail(list.error());
  int lastError = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* ai = list->get(); ai != nullptr && fd < 0; ai = ai->ai_next) {
    const int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s < 0) {
      lastError = errno;
      continue;
    }
    if (auto selectable = RequireSelectable(s); !selectable) {
      ::close(s);
      return fail(selectable.error());
    }
    int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{.fd = s, .events = POLLOUT, .revents = 0};
      for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          rc = -1;
          errno = ETIMEDOUT;
          break;
        }
        rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) {
          rc = -1;
          errno = ETIMEDOUT;
        } else if (rc > 0) {
          int soError = 0;
          socklen_t len = sizeof soError;
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len);
          rc = soError == 0 ? 0 : -1;
          errno = soError;
        }
        break;
      }
    }
    if (rc != 0) {
      lastError = errno;
      ::close(s);
      continue;
    }
    // libmodbus reads and writes with blocking calls bounded by select().
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd = s;
  }
  if (fd < 0) {
    if (lastError == ETIMEDOUT) return fail(fmt::format("i/o timeout after {}", seconds(timeout)));
    return fail(systemError("", "", lastError));
  }
  return fd;
}

}  // namespace loadwarden::driver::modbus
