// loadwarden: controls the electrical load of a site. It takes no arguments;
// see the README for its environment variables.
#include <sys/resource.h>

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
  // Every device of a site is polled at once, each on a connection of its
  // own: a site of thousands needs more descriptors than the usual soft
  // limit of 1,024. The hard limit is the administrator's; the soft one is ours.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  loadwarden::KeepCycleMemory();
  return loadwarden::app::App().Run();
}
