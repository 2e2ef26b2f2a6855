// One GET of an engine's /metrics page under a deadline, telling apart what
// the scraper treats differently: a page, an engine that has no such page
// (404, or nothing listening), a page too large to read, another status, and
// a scrape that failed or ran out of time.
//
// Thread-safety: awaited on a strand (or a single-threaded executor), as an
// HttpExchange is; the client is shared as usual.
#pragma once

#include <cstdint>
#include <string>

#include "generator/http_client.h"

namespace corvel {

struct MetricsFetch {
  enum class Outcome : uint8_t {
    page,         // status 200..299 and the whole body
    absent,       // 404 or 410: the engine publishes no metrics page
    unreachable,  // no connection could be made (refused, no route, name not found)
    too_big,      // the body passed the byte limit
    http_error,   // any other status
    timeout,      // the deadline passed first
    failed,       // the connection broke, or the answer was not HTTP
  };
  Outcome outcome = Outcome::failed;
  uint16_t status = 0;
  std::string body;    // page only
  std::string reason;  // unreachable: the system's words
};

// GETs `url` on `client`, reading at most `max_bytes` of body, all by `deadline`.
awaitable<MetricsFetch> fetch_metrics(HttpClient& client, const std::string& url, Clock::time_point deadline,
                                      size_t max_bytes);

}  // namespace corvel
