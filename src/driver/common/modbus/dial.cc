/*
 * Turns a host and port into a connected non-blocking socket without blocking the event loop's
 * thread. The name is resolved first, directly if numeric and otherwise on another thread, and the
 * resulting addresses are then tried in list order until one connects. One deadline, fixed at the
 * start, bounds both stages. The caller's pending lookup is the only state that outlives a call.
 */
#include "driver/common/modbus/dial.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// Fractions survive the division by 1000.0: 1500 ms gives "1.5s".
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
Task<Result<Addresses>> lookup(Context ctx, Clock::time_point deadline, milliseconds timeout, std::string host,
                               int port, std::shared_ptr<PendingLookup>& pending) {
  const std::string service = std::to_string(port);
  const std::string what = fmt::format("lookup {}", host);
  // An address in numeric form needs no resolver and cannot block.
  if (auto numeric = getAddresses(host, service, AI_NUMERICHOST)) co_return numeric;
  // A lookup left by an earlier call is joined, so its host and port must be the ones asked for
  // now.
  if (!pending) {
    auto started = PendingLookup::start([host, service] { return getAddresses(host, service, 0); });
    if (!started) co_return fail(what, started.error());
    pending = std::move(*started);
  }
  auto [bounded, cancel] = withDeadline(ctx, deadline);
  // The resolver's answer is waited for off the loop: it may take many seconds.
  std::function<std::optional<Result<Addresses>>()> wait = [lookup = pending, bounded = bounded] {
    return lookup->wait(bounded);
  };
  auto found = co_await OffLoop<std::optional<Result<Addresses>>>(EventLoop::Shared(), std::move(wait));
  cancel();
  if (!found) co_return fail(what, found.error());
  // An empty result means the wait ended before the resolver did. The context's own error takes
  // precedence over the time-out text, and pending stays set for the next call to collect.
  if (!*found) {
    if (auto err = ctx.err()) co_return fail(what, *err);
    co_return fail(what, Error(fmt::format("i/o timeout after {}", seconds(timeout))));
  }
  // Dropped even when the lookup failed, so the next dial resolves afresh instead of meeting the
  // old answer.
  pending.reset();
  if (!**found) co_return fail(what, (*found)->error());
  co_return std::move(***found);
}

}  // namespace

// Done here rather than by the system's blocking connect(), which cannot be
// bounded by a time-out of our own.
Task<Result<Dialed>> Dial(Context ctx, std::string host, int port, milliseconds timeout,
                          std::shared_ptr<PendingLookup>& pending) {
  EventLoop& loop = EventLoop::Shared();
  const auto deadline = Clock::now() + timeout;
  auto list = co_await lookup(ctx, deadline, timeout, host, port, pending);
  if (!list) co_return fail(list.error());
  // Reported as it stands only if the list is empty; each failed attempt overwrites it, so the
  // last address decides the error.
  int lastError = ECONNREFUSED;
  for (addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
    const int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s < 0) {
      lastError = errno;
      continue;
    }
    auto watched = loop.watch(s);
    if (!watched) {
      ::close(s);
      co_return fail(watched.error());
    }
    int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    // Saved at once, since later calls and the suspension below may change errno.
    int err = errno;
    if (rc != 0 && err == EINPROGRESS) {
      const Woken woken = co_await loop.ready(*watched, EPOLLOUT, deadline);
      if (woken == Woken::Ready) {
        // Writable means only that the attempt has finished; SO_ERROR tells whether it succeeded.
        int soError = 0;
        socklen_t len = sizeof soError;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len);
        rc = soError == 0 ? 0 : -1;
        err = soError;
      } else {
        rc = -1;
        err = ETIMEDOUT;
      }
    }
    if (rc != 0) {
      lastError = err;
      // The watch goes before the descriptor, whose number the system may reuse once closed.
      watched->reset();
      ::close(s);
      continue;
    }
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The plain descriptor passes to the caller, who must close it.
    co_return Dialed{.fd = s, .watched = std::move(*watched)};
  }
  if (lastError == ETIMEDOUT) co_return fail(fmt::format("i/o timeout after {}", seconds(timeout)));
  co_return fail(systemError("", "", lastError));
}

}  // namespace loadwarden::driver::modbus
