#include "core/taskpool.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <stdexcept>

#include <fmt/core.h>

namespace loadwarden {

struct TaskPool::State {
  explicit State(Options o) : options(std::move(o)) {}

  const Options options;
  std::mutex mu;
  std::condition_variable work;  // idle threads: a task was handed over, or stop
  std::condition_variable gone;  // the destructor: a thread exited
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;      // waiting for work, and not yet handed any
  size_t handoffs = 0;  // tasks handed to idle threads that have not woken yet
  size_t peak = 0;
  bool stopping = false;
};

namespace {

// The pool whose task this thread is running, so that a pool destroyed from
// one of its own tasks does not wait for that task.
thread_local const void* currentPool = nullptr;

// A failing handler must not take the thread (and the process) down with it.
void report(const TaskPool::Options& options, std::string_view what) noexcept {
  try {
    options.onUncaught(what);
  } catch (...) {
  }
}

}  // namespace

TaskPool::TaskPool() : TaskPool(Options{}) {}

TaskPool::TaskPool(Options options) {
  if (!options.onUncaught) {
    options.onUncaught = [](std::string_view what) {
      fmt::print(stderr, "loadwarden: uncaught exception in task: {}\n", what);
    };
  }
  state_ = std::make_shared<State>(std::move(options));
}

TaskPool::~TaskPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  const size_t self = currentPool == state_.get() ? 1 : 0;
  state_->gone.wait_for(lock, state_->options.shutdownGrace,
                        [&] { return state_->threads <= self; });
}

void TaskPool::go(std::function<void()> task) {
  if (!task) return;
  std::unique_lock lock(state_->mu);
  if (state_->stopping) return;
  state_->queue.push_back(std::move(task));
  if (state_->idle > 0) {
    --state_->idle;
    ++state_->handoffs;
    state_->work.notify_one();
    return;
  }
  ++state_->threads;
  state_->peak = std::max(state_->peak, state_->threads);
  lock.unlock();
  if (!startThread(state_)) {
    // The task stays queued; the next thread to finish a task takes it.
    lock.lock();
    --state_->threads;
    lock.unlock();
    report(state_->options, "cannot start a thread for a task");
  }
}

size_t TaskPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

size_t TaskPool::peakThreads() const {
  std::lock_guard lock(state_->mu);
  return state_->peak;
}

size_t TaskPool::busy() const {
  std::lock_guard lock(state_->mu);
  return state_->threads - state_->idle;
}

bool TaskPool::startThread(const std::shared_ptr<State>& state) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, std::max<size_t>(state->options.stackSize, PTHREAD_STACK_MIN));
  auto* arg = new std::shared_ptr<State>(state);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &TaskPool::threadMain, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete arg;
  return rc == 0;
}

void* TaskPool::threadMain(void* arg) {
  const std::unique_ptr<std::shared_ptr<State>> state(static_cast<std::shared_ptr<State>*>(arg));
  currentPool = state->get();
  work(*state);
  return nullptr;
}

void TaskPool::work(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    // Any queued task first, even one handed to another thread: that thread
    // then finds the queue empty and goes back to waiting.
    if (!s->queue.empty()) {
      std::function<void()> task = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        report(s->options, e.what());
      } catch (...) {
        report(s->options, "unknown exception");
      }
      task = nullptr;  // whatever it captured goes now, not under our lock
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    const bool woken = s->work.wait_for(lock, s->options.idleTimeout,
                                        [&] { return s->handoffs > 0 || s->stopping; });
    if (s->handoffs > 0) {
      --s->handoffs;  // go() already took us off idle
      continue;
    }
    --s->idle;
    if (!woken) break;  // idle too long
  }
  --s->threads;
  s->gone.notify_all();
}

void WaitGroup::add(int64_t n) {
  std::lock_guard lock(mu_);
  if (count_ + n < 0) throw std::logic_error("WaitGroup: negative count");
  count_ += n;
  // Under the lock: a waiter may destroy the group as soon as it sees zero.
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  return ctx.waitUntil(zero_, lock, [&] { return count_ == 0; });
}

namespace {

// backtrace_symbols gives "file(mangled+0x1c) [0x...]"; demangle the name.
std::string readableFrame(const char* frame) {
  std::string text = frame;
  const size_t open = text.find('(');
  const size_t plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  const std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status == 0 && name != nullptr) text.replace(open + 1, mangled.size(), name);
  std::free(name);
  return text;
}

}  // namespace

std::string stackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    out += symbols != nullptr ? readableFrame(symbols[i]) : fmt::format("{}", frames[i]);
    out += '\n';
  }
  std::free(symbols);
  return out;
}

}  // namespace loadwarden
