#include "driver/common/http/curlloop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <coroutine>
#include <optional>
#include <utility>

#include "core/syserror.h"

namespace loadwarden::driver::http {
namespace {

using Clock = EventLoop::Clock;

// Steps taken one after another without waiting, before the transfer lets the
// loop's other work run: a peer that keeps its socket full (up to the body
// limit) must not hold the loop for the whole body.
constexpr int kStepsPerTurn = 16;

// What libcurl's callbacks share with the transfer's coroutine. Declared
// before the multi handle, it outlives every callback.
struct Sockets {
  int epoll = -1;  // curl's sockets, level-triggered
  std::optional<Clock::time_point> timer;  // when curl wants to look at its time-outs
  int error = 0;  // errno of an epoll_ctl that failed in a callback

  Sockets() : epoll(::epoll_create1(EPOLL_CLOEXEC)) {}
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  ~Sockets() {
    if (epoll >= 0) ::close(epoll);
  }
};

int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
  auto& sockets = *static_cast<Sockets*>(user);
  if (what == CURL_POLL_REMOVE) {
    // curl may have closed it already, which took it out of the set.
    ::epoll_ctl(sockets.epoll, EPOLL_CTL_DEL, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
  ev.data.fd = s;
  if (::epoll_ctl(sockets.epoll, EPOLL_CTL_ADD, s, &ev) == 0) return 0;
  if (errno == EEXIST && ::epoll_ctl(sockets.epoll, EPOLL_CTL_MOD, s, &ev) == 0) return 0;
  sockets.error = errno;
  return -1;  // ends the transfer: its socket could not be watched
}

int onTimer(CURLM*, long milliseconds, void* user) {
  auto& sockets = *static_cast<Sockets*>(user);
  if (milliseconds < 0) {
    sockets.timer.reset();
  } else {
    sockets.timer = Clock::now() + std::chrono::milliseconds(milliseconds);
  }
  return 0;
}

// The multi handle with the one transfer on it; taken off again first, while
// the socket set still exists for the callbacks that this fires.
struct Attached {
  CURLM* multi;
  CURL* easy = nullptr;

  explicit Attached(CURLM* m) : multi(m) {}
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() {
    if (multi == nullptr) return;
    if (easy != nullptr) curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
  }
};

// Lets the loop run what else is due before the awaiting coroutine goes on.
struct Yield {
  EventLoop* loop;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { loop->post([h] { h.resume(); }); }
  void await_resume() const noexcept {}
};

CURLcode codeOf(CURLMcode code) { return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT; }

// The transfer's result, once curl says it is done.
std::optional<CURLcode> finished(CURLM* multi, CURL* easy) {
  std::optional<CURLcode> result;
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
  }
  return result;
}

}  // namespace

Task<Result<CURLcode>> Perform(EventLoop& loop, Context ctx, CURL* easy) {
  co_await loop.resumeHere();
  // Ending a transfer that is still resolving would otherwise join the
  // resolver's thread, here on the loop; this leaves that thread to end alone.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);

  Sockets sockets;
  if (sockets.epoll < 0) co_return fail(systemError("epoll_create1", "", errno));
  auto watched = loop.watch(sockets.epoll);
  if (!watched) co_return fail(watched.error());
  Attached attached(curl_multi_init());
  if (attached.multi == nullptr) co_return CURLE_OUT_OF_MEMORY;
  CURLM* multi = attached.multi;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &sockets);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &sockets);
  if (ctx.done()) co_return CURLE_ABORTED_BY_CALLBACK;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) co_return CURLE_FAILED_INIT;
  attached.easy = easy;

  std::array<epoll_event, 8> events{};
  int steps = 0;
  while (!ctx.done()) {
    int running = 0;
    bool stepped = false;
    if (sockets.timer && *sockets.timer <= Clock::now()) {
      sockets.timer.reset();  // curl sets the next one as it goes
      if (const CURLMcode code = curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running); code != CURLM_OK) {
        if (sockets.error != 0) co_return fail(systemError("watch socket", "", sockets.error));
        co_return codeOf(code);
      }
      stepped = true;
    }
    const int n = ::epoll_wait(sockets.epoll, events.data(), static_cast<int>(events.size()), 0);
    if (n < 0 && errno != EINTR) co_return fail(systemError("epoll_wait", "", errno));
    for (int i = 0; i < n; ++i) {
      // No event bits: curl looks at the socket itself, as it would after a poll of its own.
      const curl_socket_t s = events[static_cast<size_t>(i)].data.fd;
      if (const CURLMcode code = curl_multi_socket_action(multi, s, 0, &running); code != CURLM_OK) {
        if (sockets.error != 0) co_return fail(systemError("watch socket", "", sockets.error));
        co_return codeOf(code);
      }
      stepped = true;
    }
    if (sockets.error != 0) co_return fail(systemError("watch socket", "", sockets.error));
    if (auto result = finished(multi, easy)) co_return *result;
    if (stepped) {
      if (++steps % kStepsPerTurn == 0) co_await Yield{&loop};
      continue;
    }
    co_await loop.ready(*watched, EPOLLIN, sockets.timer, &ctx);
  }
  // The context ended; the transfer may have ended in the same step.
  co_return finished(multi, easy).value_or(CURLE_ABORTED_BY_CALLBACK);
}

}  // namespace loadwarden::driver::http
