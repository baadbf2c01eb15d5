// libcurl transfers on the event loop, against a real HTTP peer on 127.0.0.1
// whose every answer the test scripts by the request's path.
#include "driver/common/http/curlloop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http.h"
#include "support/loop.h"

namespace loadwarden::driver::http {
namespace {

using testing::Await;
using namespace std::chrono_literals;

// An HTTP/1.1 peer with one thread per connection. By path:
//   /hold/…    answers "held" once answerOnceWaiting() lets it (waiting meanwhile)
//   /silent    takes the request and never answers (waiting until the end)
//   /break     announces 1000 bytes more than it sends, then closes
//   /big       answers a body of kBigBody bytes, far more than a socket buffers
//   anything else answers "ok"
class ScriptedServer {
 public:
  static constexpr size_t kBigBody = size_t{8} << 20;

  ScriptedServer() {
    const sockaddr_in any = testing::address("127.0.0.1", 0);
    const int on = 1;
    ::setsockopt(listener_.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    EXPECT_EQ(::bind(listener_.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    EXPECT_EQ(::listen(listener_.fd(), 256), 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);
    acceptor_ = std::thread([this] { acceptAll(); });
  }

  ~ScriptedServer() {
    {
      std::lock_guard lock(mu_);
      answering_ = closing_ = true;
      cv_.notify_all();
    }
    ::shutdown(listener_.fd(), SHUT_RDWR);  // ends the accept
    acceptor_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mu_);
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Once n requests wait at once (a hang bound only), lets those of /hold/
  // answer, now and from then on; false when there never were n.
  bool answerOnceWaiting(int n) {
    std::unique_lock lock(mu_);
    const bool reached = cv_.wait_for(lock, testing::kHang, [&] { return waiting_ >= n; });
    answering_ = true;
    cv_.notify_all();
    return reached;
  }

  int requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void acceptAll() {
    while (true) {
      const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  static void sendAll(int fd, const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client has gone
      sent += static_cast<size_t>(n);
    }
  }

  static std::string response(const std::string& body, size_t announced) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
           std::to_string(announced) + "\r\n\r\n" + body;
  }

  // Counts the request as waiting until until() holds.
  template <class Until>
  void waitUntil(Until until) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, until);
  }

  void serve(int fd) {
    const timeval timeout{.tv_sec = std::chrono::seconds(testing::kHang).count(), .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      ++requests_;
    }
    const size_t start = head.find(' ') + 1;
    const std::string path = head.substr(start, head.find(' ', start) - start);
    if (path.starts_with("/hold/")) {
      waitUntil([&] { return answering_; });
      sendAll(fd, response("held", 4));
    } else if (path == "/silent") {
      waitUntil([&] { return closing_; });
    } else if (path == "/break") {
      sendAll(fd, response("{\"Items\":[", 1010));
    } else if (path == "/big") {
      sendAll(fd, response(std::string(kBigBody, 'b'), kBigBody));
    } else {
      sendAll(fd, response("ok", 2));
    }
  }

  testing::Socket listener_;
  int port_ = -1;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> connections_;
  int waiting_ = 0;
  int requests_ = 0;
  bool answering_ = false;
  bool closing_ = false;
};

// One GET and what came of it.
struct Request {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{curl_easy_init(), curl_easy_cleanup};
  std::string body;
  std::atomic<bool> offLoop{false};  // a callback ran on a thread that is not the loop's
  char detail[CURL_ERROR_SIZE] = {};

  explicit Request(const std::string& url) {
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  }

  static size_t collect(char* data, size_t size, size_t count, void* user) {
    auto& r = *static_cast<Request*>(user);
    if (!EventLoop::Shared().inLoop()) r.offLoop = true;
    r.body.append(data, size * count);
    return size * count;
  }
};

CURLcode codeOf(const Result<CURLcode>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(CURLE_FAILED_INIT);
}

// Transfers started on the loop without waiting for them; wait() collects them.
class Running {
 public:
  void start(Context ctx, Request& request) {
    size_t slot = 0;
    {
      std::lock_guard lock(mu_);
      slot = results_.size();
      results_.emplace_back();
    }
    EventLoop::Shared().spawn(run(this, slot, std::move(ctx), request.easy.get()));
  }

  // Each one's result, once all have ended (a hang bound only).
  std::vector<std::optional<Result<CURLcode>>> wait() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, testing::kHang, [&] { return ended_ == results_.size(); }));
    return results_;
  }

 private:
  static Task<void> run(Running* self, size_t slot, Context ctx, CURL* easy) {
    auto result = co_await Perform(EventLoop::Shared(), ctx, easy);
    std::lock_guard lock(self->mu_);
    self->results_[slot] = std::move(result);
    ++self->ended_;
    self->cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<Result<CURLcode>>> results_;
  size_t ended_ = 0;
};

class CurlLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }

  ScriptedServer server_;
};

TEST_F(CurlLoopTest, ATransferRunsOnTheLoopAndBringsTheWholeBody) {
  Request request(server_.url("/answer"));
  EXPECT_EQ(codeOf(Await(Perform(EventLoop::Shared(), Context::background(), request.easy.get()))), CURLE_OK);
  EXPECT_EQ(request.body, "ok");
  EXPECT_FALSE(request.offLoop);
}

// A body that fills the sockets' buffers many times over comes in over many
// steps, each ending wherever curl stopped reading: it must still come in whole.
TEST_F(CurlLoopTest, ABodyLargerThanTheSocketsBuffersComesInWhole) {
  Request request(server_.url("/big"));
  EXPECT_EQ(codeOf(Await(Perform(EventLoop::Shared(), Context::background(), request.easy.get()))), CURLE_OK);
  EXPECT_EQ(request.body.size(), ScriptedServer::kBigBody);
  EXPECT_EQ(request.body.find_first_not_of('b'), std::string::npos);
}

TEST_F(CurlLoopTest, ManyTransfersWaitAtOnceOnTheOneLoopThread) {
  constexpr int kTransfers = 64;
  std::vector<std::unique_ptr<Request>> requests;
  Running running;
  for (int i = 0; i < kTransfers; ++i) {
    requests.push_back(std::make_unique<Request>(server_.url("/hold/" + std::to_string(i))));
    running.start(Context::background(), *requests.back());
  }
  // The peer answers none before it holds every one: all are in flight together.
  ASSERT_TRUE(server_.answerOnceWaiting(kTransfers));
  const auto results = running.wait();
  for (int i = 0; i < kTransfers; ++i) {
    ASSERT_TRUE(results[static_cast<size_t>(i)].has_value()) << i;
    EXPECT_EQ(codeOf(*results[static_cast<size_t>(i)]), CURLE_OK) << i;
    EXPECT_EQ(requests[static_cast<size_t>(i)]->body, "held") << i;
    EXPECT_FALSE(requests[static_cast<size_t>(i)]->offLoop) << i;
  }
}

TEST_F(CurlLoopTest, APeerThatNeverAnswersWaitsWhileTheLoopServesOthersUntilTheContextEnds) {
  auto [ctx, cancel] = withCancel(Context::background());
  Request silent(server_.url("/silent"));
  Running running;
  running.start(ctx, silent);
  ASSERT_TRUE(server_.answerOnceWaiting(1));
  for (int i = 0; i < 5; ++i) {
    Request other(server_.url("/answer"));
    EXPECT_EQ(codeOf(Await(Perform(EventLoop::Shared(), Context::background(), other.easy.get()))), CURLE_OK) << i;
    EXPECT_EQ(other.body, "ok") << i;
  }
  cancel();
  const auto results = running.wait();
  ASSERT_TRUE(results[0].has_value());
  EXPECT_EQ(codeOf(*results[0]), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(silent.body, "");
}

TEST_F(CurlLoopTest, APeerThatNeverAnswersEndsAtTheDeadlineOrCurlsOwnTimeOut) {
  {
    auto [ctx, cancel] = withTimeout(Context::background(), 100ms);
    Request silent(server_.url("/silent"));
    EXPECT_EQ(codeOf(Await(Perform(EventLoop::Shared(), ctx, silent.easy.get()))), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_TRUE(ctx.done());
    cancel();
  }
  {
    // No context that ends: curl's own time-out, on the loop's timer.
    Request silent(server_.url("/silent"));
    curl_easy_setopt(silent.easy.get(), CURLOPT_TIMEOUT_MS, 100L);
    EXPECT_EQ(codeOf(Await(Perform(EventLoop::Shared(), Context::background(), silent.easy.get()))),
              CURLE_OPERATION_TIMEDOUT);
    EXPECT_STRNE(silent.detail, "");
  }
}

TEST_F(CurlLoopTest, APeerThatClosesInTheMiddleOfTheBodyFailsTheTransfer) {
  Request request(server_.url("/break"));
  EXPECT_EQ(codeOf(Await(Perform(EventLoop::Shared(), Context::background(), request.easy.get()))),
            CURLE_PARTIAL_FILE);
  EXPECT_EQ(request.body, "{\"Items\":[");
  EXPECT_STRNE(request.detail, "");
}

TEST_F(CurlLoopTest, AContextThatHasEndedSendsNothing) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  Request request(server_.url("/answer"));
  EXPECT_EQ(codeOf(Await(Perform(EventLoop::Shared(), ctx, request.easy.get()))), CURLE_ABORTED_BY_CALLBACK);
  long connects = -1;
  curl_easy_getinfo(request.easy.get(), CURLINFO_NUM_CONNECTS, &connects);
  EXPECT_EQ(connects, 0);
  Request after(server_.url("/answer"));
  EXPECT_EQ(codeOf(Await(Perform(EventLoop::Shared(), Context::background(), after.easy.get()))), CURLE_OK);
  EXPECT_EQ(server_.requests(), 1);
}

TEST_F(CurlLoopTest, ARefusedConnectionFailsWithCurlsOwnMessage) {
  Request request("http://127.0.0.1:" + std::to_string(testing::freePort()) + "/");
  EXPECT_EQ(codeOf(Await(Perform(EventLoop::Shared(), Context::background(), request.easy.get()))),
            CURLE_COULDNT_CONNECT);
  EXPECT_STRNE(request.detail, "");
}

}  // namespace
}  // namespace loadwarden::driver::http
