#include "core/taskpool.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/core.h>

namespace loadwarden {

namespace {

using Clock = std::chrono::steady_clock;

struct Queued {
  std::function<void()> task;
  Clock::time_point at;  // when it was queued, to tell a queue that is not moving
};

}  // namespace

// One per pool thread, on that thread's stack, so the monitor can tell which
// threads are stuck in a task.
struct TaskPool::Worker {
  Worker* prev = nullptr;
  Worker* next = nullptr;
  Clock::time_point since;  // when the running task began
  uint64_t tasks = 0;       // run so far, to tell one task from the next
  pid_t tid = 0;
  bool running = false;
  bool stalled = false;  // counted in State::stalled
};

struct TaskPool::State {
  explicit State(Options o)
      : options(std::move(o)),
        awake(options.awakeThreads > 0 ? options.awakeThreads
                                       : std::max<size_t>(2, std::thread::hardware_concurrency())) {}

  // Threads working through the queue: awake, and not stuck in a task.
  size_t working() const { return threads - idle - stalled; }

  // Wakes an idle thread for the queue, or books a new one, which the caller
  // must then start (not under the lock: pthread_create is slow).
  bool wakeOrBook() {
    if (idle > 0) {
      --idle;
      ++handoffs;
      return false;
    }
    ++threads;
    ++starting;
    peak = std::max(peak, threads);
    return true;
  }

  void link(Worker& w) {
    w.next = workers;
    if (workers != nullptr) workers->prev = &w;
    workers = &w;
  }
  void unlink(Worker& w) {
    if (w.prev != nullptr) w.prev->next = w.next;
    else workers = w.next;
    if (w.next != nullptr) w.next->prev = w.prev;
  }

  const Options options;
  const size_t awake;  // threads kept awake for the queue
  std::mutex mu;
  std::condition_variable work;  // idle threads: a task was handed over, or stop
  std::condition_variable gone;  // the destructor: a thread exited
  std::condition_variable tick;  // the monitor: tasks queued with no thread woken for them, or stop
  std::deque<Queued> queue;
  Worker* workers = nullptr;
  size_t threads = 0;
  size_t idle = 0;      // waiting for work, and not yet handed any
  size_t handoffs = 0;  // idle threads woken for the queue that have not woken yet
  size_t starting = 0;  // started threads that have not looked at the queue yet
  size_t stalled = 0;   // running a task for longer than stallAfter
  size_t peak = 0;
  bool stopping = false;
  bool monitorRunning = false;
  bool monitorParked = false;  // waiting for tasks; go() must wake it
  bool startFailing = false;   // so a failing pthread_create is reported once, not every tick
};

namespace {

// The pool whose task this thread is running, so that a pool destroyed from
// one of its own tasks does not wait for that task.
thread_local const void* currentPool = nullptr;

// How many times stallAfter a task may keep its core, even running, before its
// thread stops counting as one working through the queue: a long computation
// must not hold up the queue either, but a thread only preempted for a while
// (the scheduler's slices are a few milliseconds) must not count as blocked.
constexpr int kBusyStalls = 20;

// Whether the kernel has the thread asleep (blocked) rather than running or
// waiting for a core. If /proc cannot tell, it is taken as asleep: better a
// thread too many than a task stuck behind a blocked one.
bool sleeping(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  buf[n] = '\0';
  // "tid (name) S ...": the name may itself hold ')', so the last one ends it.
  const char* paren = std::strrchr(buf, ')');
  if (paren == nullptr || paren[1] != ' ') return true;
  return paren[2] != 'R';
}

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
  if (options.stallAfter <= Duration::zero()) options.stallAfter = std::chrono::milliseconds(1);
  state_ = std::make_shared<State>(std::move(options));
}

TaskPool::~TaskPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  // Idle threads wake to run what is still queued, then exit; the monitor
  // stays until the queue is empty, so queued tasks are not stuck behind
  // blocked ones.
  state_->work.notify_all();
  state_->tick.notify_all();
  const size_t self = currentPool == state_.get() ? 1 : 0;
  state_->gone.wait_for(lock, state_->options.shutdownGrace,
                        [&] { return state_->threads <= self && !state_->monitorRunning; });
}

void TaskPool::go(std::function<void()> task) {
  if (!task) return;
  const std::shared_ptr<State>& s = state_;
  Queued queued{std::move(task), Clock::now()};
  std::unique_lock lock(s->mu);
  if (s->stopping) return;
  s->queue.push_back(std::move(queued));
  if (s->working() < s->awake) {
    if (!s->wakeOrBook()) {
      lock.unlock();
      // After unlocking, so the woken thread does not at once block on mu.
      s->work.notify_one();
      return;
    }
    lock.unlock();
    if (spawn(s, &TaskPool::threadMain)) return;
    lock.lock();
    --s->threads;
    --s->starting;
    lock.unlock();
    report(s->options, "cannot start a thread for a task");
    lock.lock();
    // The task stays queued; the monitor retries.
  }
  // No thread was woken for this task: an awake one takes it when it finishes
  // its own, unless all are blocked, which only the monitor notices.
  bool notify = false;
  bool start = false;
  if (!s->monitorRunning) {
    s->monitorRunning = true;
    start = true;
  } else if (s->monitorParked) {
    s->monitorParked = false;
    notify = true;
  }
  lock.unlock();
  if (notify) s->tick.notify_one();
  if (start && !spawn(s, &TaskPool::monitorMain)) {
    lock.lock();
    s->monitorRunning = false;
    s->gone.notify_all();
    lock.unlock();
    report(s->options, "cannot start the task pool monitor");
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

bool TaskPool::spawn(const std::shared_ptr<State>& state, void* (*main)(void*)) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, std::max<size_t>(state->options.stackSize, PTHREAD_STACK_MIN));
  auto* arg = new std::shared_ptr<State>(state);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, main, arg);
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

void* TaskPool::monitorMain(void* arg) {
  const std::unique_ptr<std::shared_ptr<State>> state(static_cast<std::shared_ptr<State>*>(arg));
  monitor(*state);
  return nullptr;
}

void TaskPool::work(const std::shared_ptr<State>& s) {
  Worker self;
  self.tid = gettid();
  std::unique_lock lock(s->mu);
  s->link(self);
  --s->starting;
  for (;;) {
    // Any queued task first, even one an idle thread was woken for: that
    // thread then finds the queue empty and goes back to waiting. Draining
    // before sleeping is what saves most wake-ups.
    if (!s->queue.empty()) {
      std::function<void()> task = std::move(s->queue.front().task);
      s->queue.pop_front();
      self.running = true;
      self.since = Clock::now();
      ++self.tasks;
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
      self.running = false;
      if (self.stalled) {
        self.stalled = false;
        --s->stalled;
      }
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    const bool woken = s->work.wait_for(lock, s->options.idleTimeout,
                                        [&] { return s->handoffs > 0 || s->stopping; });
    if (s->handoffs > 0) {
      --s->handoffs;  // whoever woke us already took us off idle
      continue;
    }
    --s->idle;
    if (!woken) break;  // idle too long
  }
  s->unlink(self);
  --s->threads;
  s->gone.notify_all();
}

void TaskPool::monitor(const std::shared_ptr<State>& s) {
  const Duration stallAfter = s->options.stallAfter;
  std::unique_lock lock(s->mu);
  // Threads added one and two ticks ago. A thread added at one tick takes its
  // task just after it, so the tick after next is the first that can see it
  // stuck. If all of those got stuck too, the queue is full of blocking tasks
  // and the monitor adds twice as many: N such tasks get N threads in about
  // 2·log2(N) ticks. Otherwise (threads stuck briefly on a contended lock) it
  // only replaces stuck threads, which does not snowball.
  size_t added1 = 0;
  size_t added2 = 0;
  struct Suspect {
    pid_t tid;
    uint64_t task;
  };
  std::vector<Suspect> suspects;
  for (;;) {
    if (s->queue.empty()) {
      if (s->stopping) break;
      added1 = added2 = 0;
      s->monitorParked = true;
      s->tick.wait(lock, [&] { return !s->monitorParked || s->stopping; });
      s->monitorParked = false;
      continue;
    }
    const auto now = Clock::now();
    // A long task is a blocked one only if its thread sleeps: one that is
    // merely preempted (more runnable threads than cores) would only be
    // preempted more by extra threads.
    suspects.clear();
    size_t marked = 0;
    for (Worker* w = s->workers; w != nullptr; w = w->next) {
      if (!w->running || w->stalled) continue;
      if (now - w->since >= kBusyStalls * stallAfter) {
        // Busy that long, the task is as good as blocked to the queue.
        w->stalled = true;
        ++s->stalled;
        ++marked;
      } else if (now - w->since >= stallAfter) {
        suspects.push_back({w->tid, w->tasks});
      }
    }
    if (!suspects.empty()) {
      lock.unlock();  // reading /proc takes a while; go() must not wait for it
      std::erase_if(suspects, [](const Suspect& x) { return !sleeping(x.tid); });
      lock.lock();
      // Matched by thread and task again: a suspect may have moved on or exited meanwhile.
      for (Worker* w = s->workers; w != nullptr && !suspects.empty(); w = w->next) {
        if (!w->running || w->stalled) continue;
        if (std::ranges::any_of(suspects, [&](const Suspect& x) { return x.tid == w->tid && x.task == w->tasks; })) {
          w->stalled = true;
          ++s->stalled;
          ++marked;
        }
      }
    }
    if (s->queue.empty()) continue;
    size_t want = s->working() < s->awake ? s->awake - s->working() : 0;
    if (added2 > 0 && marked >= added2 && now - s->queue.front().at >= stallAfter) {
      want = std::max(want, 2 * added2);
    }
    // Not more than the queued tasks no thread is on its way for yet.
    const size_t coming = s->handoffs + s->starting;
    want = std::min(want, s->queue.size() > coming ? s->queue.size() - coming : 0);
    added2 = added1;
    added1 = want;
    size_t book = 0;
    for (; want > 0; --want) {
      if (s->wakeOrBook()) ++book;
      else s->work.notify_one();
    }
    if (book > 0) {
      lock.unlock();
      size_t failed = 0;
      for (size_t i = 0; i < book; ++i) {
        if (!spawn(s, &TaskPool::threadMain)) ++failed;
      }
      lock.lock();
      s->threads -= failed;
      s->starting -= failed;
      const bool first = failed > 0 && !s->startFailing;
      s->startFailing = failed > 0;
      if (first) {
        lock.unlock();
        report(s->options, "cannot start a thread for a task");
        lock.lock();
      }
    }
    s->tick.wait_for(lock, stallAfter, [&] { return s->stopping && s->queue.empty(); });
  }
  s->monitorRunning = false;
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
