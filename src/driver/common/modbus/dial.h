// Connecting to a Modbus TCP device.
#pragma once

#include <netdb.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/eventloop.h"
#include "core/task.h"
#include "core/offthread.h"

namespace loadwarden::driver::modbus {

struct FreeAddresses {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using Addresses = std::unique_ptr<addrinfo, FreeAddresses>;
// A host name lookup still running for a client, or finished and not yet collected.
using PendingLookup = OffThread<Result<Addresses>>;

// A connected TCP socket, non-blocking, and its watch on the loop.
struct Dialed {
  int fd = -1;
  Watched watched;
};

// A TCP socket connected to host:port. Looking up a host name and connecting
// take at most `timeout` together, as an unreachable device or name server
// must not hold a poll for longer; the lookup ends with ctx as well. A host
// name is looked up on a thread of its own (the resolver cannot be
// interrupted); one left running when the wait ends is kept in `pending`, and
// the client's next dial waits for that one instead of starting another.
// Addresses in numeric form are used as they are. On the loop's thread.
Task<Result<Dialed>> Dial(Context ctx, std::string host, int port, std::chrono::milliseconds timeout,
                          std::shared_ptr<PendingLookup>& pending);

}  // namespace loadwarden::driver::modbus
