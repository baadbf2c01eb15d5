// Task<T>: a coroutine that reads like the blocking code it replaces.
//
// Device I/O runs on one event loop (eventloop.h): a device waiting on the wire
// is a suspended coroutine frame of a few hundred bytes, not a thread with its
// stack. A driver is written as sequential code all the same:
//
//   Task<Result<DeviceState>> Meter::GetDeviceStateAsync(Context ctx) {
//     auto session = co_await client_->open(ctx);
//     if (!session) co_return fail("open client", session.error());
//     auto regs = co_await session->readRegisters(40072, 10, Table::Holding);
//     ...
//   }
//
// A Task starts when it is awaited and resumes its awaiter when it ends
// (symmetric transfer, so long chains of awaits do not grow the stack). An
// exception escaping the coroutine is rethrown to the awaiter. Coroutines take
// their parameters by value: a reference would dangle once the caller's
// expression ends.
//
// A pitfall of g++ 12, measured: a lambda or a braced (aggregate) temporary
// made inside a co_await expression is destroyed twice, e.g.
//   co_await run([ptr] { ... });        // the closure's ptr released twice
//   co_await write(Target{.A = a});     // Target's members destroyed twice
// Name such a value first and pass the name (moved, if need be). Start a task without awaiting it with Spawn(), or wait for
// it from a thread that is not the loop's with RunBlocking() (eventloop.h).
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace loadwarden {

template <class T = void>
class Task;

namespace detail {

struct TaskPromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> done) noexcept {
      auto next = done.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U = T>
    requires std::is_convertible_v<U&&, T>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle handle) : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool valid() const { return static_cast<bool>(handle_); }

  // Awaiting starts the task; the awaiter goes on with its result.
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    handle_.promise().continuation = awaiter;
    return handle_;
  }
  T await_resume() { return handle_.promise().take(); }

 private:
  Handle handle_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

}  // namespace detail

}  // namespace loadwarden
