/*
 * Picks the base sink by whether the path is empty, lets tee wrap it, and hands the result to a
 * new Logger.
 */
#include "log/setup.h"

#include <cstdlib>
#include <memory>

#include "log/rotatingfile.h"

namespace loadwarden::log {

LoggerPtr setupLogger(const std::string& path,
                      const std::function<std::shared_ptr<Sink>(std::shared_ptr<Sink>)>& tee) {
  const char* level = std::getenv("LOG_LEVEL");
  std::shared_ptr<Sink> sink;
  if (path.empty()) {
    sink = std::make_shared<StderrSink>();
  } else {
    sink = std::make_shared<RotatingFile>(path);
  }
  if (tee) sink = tee(std::move(sink));
  // getenv returns null for an unset variable, so parseLevel gets "" instead.
  return std::make_shared<Logger>(std::move(sink), parseLevel(level ? level : ""));
}

}  // namespace loadwarden::log
