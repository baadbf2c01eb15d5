// The status page and its JSON, as the metrics server serves them.
#pragma once

#include <memory>

#include "metrics/server.h"
#include "status/board.h"

namespace loadwarden::status {

// "/status" (the page) and "/status.json" (the board's newest record).
metrics::Pages Pages(std::shared_ptr<const Board> board);

}  // namespace loadwarden::status
