// libcurl transfers on the event loop.
//
// A transfer is driven through libcurl's socket interface: its sockets go into
// a level-triggered epoll set of the transfer's own, the loop watches that one
// descriptor, and the waiting request is a parked coroutine, not a thread in
// curl_multi_poll(). The set is level-triggered because libcurl does not
// promise to read a socket until it would block, which the loop's
// edge-triggered watch needs; the set is asked without waiting after each step
// and the loop is only waited on once nothing in it is ready.
//
// Each transfer has a multi handle of its own, so it resolves, connects and
// closes exactly as a lone transfer does: no connection, name or TLS session
// cache is shared between two requests, and nothing one request does (or
// leaves behind when its context ends) touches another.
#pragma once

#include <curl/curl.h>

#include "core/context.h"
#include "core/error.h"
#include "core/eventloop.h"
#include "core/task.h"

namespace loadwarden::driver::http {

// Runs the prepared transfer on loop until it ends, or until ctx ends first
// (then the result is CURLE_ABORTED_BY_CALLBACK, and nothing more is sent).
// The result is the transfer's own; libcurl's error buffer, if one is set,
// holds its message. CURLE_OUT_OF_MEMORY and CURLE_FAILED_INIT tell that
// libcurl could not take the transfer at all. Fails only when the loop cannot
// watch the transfer's sockets. The caller keeps easy (and what its callbacks
// use) until the task has ended; easy is detached again by then.
//
// It sets CURLOPT_QUICK_EXIT on easy: without it, ending a transfer during a
// name look-up would wait on the loop's thread for the resolver's thread.
Task<Result<CURLcode>> Perform(EventLoop& loop, Context ctx, CURL* easy);

}  // namespace loadwarden::driver::http
