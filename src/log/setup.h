// The process logger, as the daemon sets it up at start.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "log/logger.h"

namespace loadwarden::log {

// A logger writing to a rotating file at path (50 MiB, two backups), at the
// minimum level named by the LOG_LEVEL environment variable (see parseLevel;
// unset means debug). An empty path (LOG_FILE_PATH set but empty) means no
// file at all: the lines go to standard error, which suits running under a
// supervisor that collects it.
// tee, when given, puts a sink of its own in front of that one.
LoggerPtr setupLogger(const std::string& path,
                      const std::function<std::shared_ptr<Sink>(std::shared_ptr<Sink>)>& tee = {});

}  // namespace loadwarden::log
