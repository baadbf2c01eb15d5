#include "status/pages.h"

#include "metrics/gzip.h"
#include "status/page.h"

namespace loadwarden::status {

namespace {

// The page runs its own inline script and style and reads status.json from
// where it came; nothing else may load, run, frame it or be sent anywhere.
constexpr const char* kPageHeaders =
    "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "Referrer-Policy: no-referrer\r\n";

}  // namespace

metrics::Pages Pages(std::shared_ptr<const Board> board) {
  auto page = std::make_shared<const std::string>(kPage);
  // The page never changes: compressed once, for every browser.
  std::shared_ptr<const std::string> packed;
  if (auto zipped = metrics::Gzip(*page)) packed = std::make_shared<const std::string>(std::move(*zipped));
  metrics::Pages pages;
  pages.emplace("/status", metrics::Page{.contentType = "text/html; charset=utf-8",
                                         .headers = kPageHeaders,
                                         .body = [page] { return page; },
                                         .gzipped = [packed] { return packed; }});
  pages.emplace("/status.json", metrics::Page{.contentType = "application/json",
                                              .headers = "",
                                              .body = [board] { return board->Json(); },
                                              .gzipped = [board] { return board->JsonGzipped(); }});
  return pages;
}

}  // namespace loadwarden::status
