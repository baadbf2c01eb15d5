// RabbitMQ brokers for tests, both private nodes run by scripts/broker.
//
// The shared broker: ctest starts one node per build tree before the test
// programs declared with lw_test(... BROKER) and stops it after them; those
// tests find its URL with sharedBrokerUrl(). Tests share its vhost, so each
// one uses names (queues, exchanges) of its own.
//
// PrivateBroker: a node of the test's own, for fault tests that stop and
// restart the broker under a running client. It needs only LW_BROKER_SCRIPT,
// which every lw_test program has.
//
// Both throw std::runtime_error when the broker is not available (googletest
// reports it as the test's failure, with the script's output), because no
// test that needs a broker can do anything useful without one.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace loadwarden::testing {

// amqp://guest:guest@127.0.0.1:PORT/tavro of the shared broker, read from the
// file named by LW_BROKER_URL_FILE.
std::string sharedBrokerUrl();

class PrivateBroker {
 public:
  // Starts a node in a new directory under $LW_TEST_TMP (or /tmp) and waits
  // until it accepts connections (a few seconds). The node is stopped with
  // this object, and also if the test process dies without destroying it.
  PrivateBroker();
  // Stops the node. The directory (data and logs) is removed unless the test
  // failed.
  ~PrivateBroker();
  PrivateBroker(const PrivateBroker&) = delete;
  PrivateBroker& operator=(const PrivateBroker&) = delete;

  // amqp://guest:guest@127.0.0.1:PORT/tavro
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  bool running() const { return running_; }

  // Stops the node; returns once it is gone, so connecting is refused.
  // Open connections see the broker close them first. Does nothing if the
  // node is stopped.
  void Stop();
  // Kills the node as if it crashed: open connections end without the
  // broker closing them, connecting is refused. Does nothing if it is
  // stopped.
  void Kill();
  // Starts the node again, at the same port unless another process took it
  // meanwhile (url() tells), with the queues and messages it had kept on
  // disk. Returns once it accepts connections. Does nothing if it runs.
  void Start();

  // Runs rabbitmqctl against the node (e.g. {"close_all_connections",
  // "test"}) and returns its output.
  std::string ctl(const std::vector<std::string>& args) const;

 private:
  std::string script(const std::vector<std::string>& args) const;
  void readAddress();

  std::filesystem::path dir_;
  std::string url_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace loadwarden::testing
