// Waiting in a test for work that runs on the event loop.
#pragma once

#include <utility>

#include "core/eventloop.h"
#include "core/task.h"

namespace loadwarden::testing {

// Runs task on the process's loop and waits for its result. (Not "Run": a
// test fixture's own Run() would hide it.)
template <class T>
T Await(Task<T> task) {
  return RunBlocking(EventLoop::Shared(), std::move(task));
}

}  // namespace loadwarden::testing
