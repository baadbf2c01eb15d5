// loadwarden: controls the electrical load of a site. It takes no arguments;
// see the README for its environment variables.
#include <csignal>

#include "app/app.h"
#include "core/allocator.h"

int main() {
  // A peer that hangs up while we write (a metrics scraper, a device, the
  // broker) is an error on that socket, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) reached by the log or a local file is a
  // failed write (EFBIG) that the writer handles, not the end of the process.
  std::signal(SIGXFSZ, SIG_IGN);
  loadwarden::KeepCycleMemory();
  return loadwarden::app::App().Run();
}
