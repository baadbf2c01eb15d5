#include "status/pages.h"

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
  metrics::Pages pages;
  pages.emplace("/status", metrics::Page{.contentType = "text/html; charset=utf-8",
                                         .headers = kPageHeaders,
                                         .body = [page] { return page; }});
  pages.emplace("/status.json", metrics::Page{.contentType = "application/json",
                                              .headers = "",
                                              .body = [board] { return board->Json(); },
                                              .gzipped = [board] { return board->JsonGzipped(); }});
  return pages;
}

}  // namespace loadwarden::status
