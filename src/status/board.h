// Where the newest status record waits for its readers. The control cycle
// puts a record up at its end; a page request takes the JSON made from it,
// which is made once per record, on the first request that wants it, and
// never while the cycle waits.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "status/status.h"

namespace loadwarden::status {

class Board {
 public:
  Board();

  // Puts up a cycle's record, unless a record of a later cycle is up
  // already: cycles may overlap, and the newest one's view stands.
  void Publish(Site site);

  // The newest record as JSON (ToJson).
  std::shared_ptr<const std::string> Json() const;
  // The same as a gzip stream, which browsers ask for: made once per record
  // too, as compressing costs more than writing. None when zlib fails.
  std::shared_ptr<const std::string> JsonGzipped() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Site> site_;
  // Of site_, once asked for.
  mutable std::shared_ptr<const std::string> json_;
  mutable std::shared_ptr<const std::string> gzipped_;
};

}  // namespace loadwarden::status
