// The daemon's whole life: read the environment, open the log, connect to the
// broker, build the service and its collaborators, run the metrics server,
// the service loop and the request consumer until SIGINT or SIGTERM.
#pragma once

namespace loadwarden::app {

class App {
 public:
  // Returns the exit status: 0 after an orderly stop. Misconfiguration and a
  // broker that cannot be reached at start end the process at once with
  // status 2 and a message on standard error.
  int Run();
};

}  // namespace loadwarden::app
