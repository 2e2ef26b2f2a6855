// One GET of an engine's /metrics page under a deadline, telling apart what
// the scraper treats differently: a page, an engine that has no such page
// (404, or nothing listening), a page too large to read, another status, and
// a scrape that failed or ran out of time.
//
// The body goes into a PageBuffer the caller keeps across scrapes: its size is
// fixed when it is made, it never grows, and its pages go back to the system
// when it is destroyed, so hostile pages every interval leave the scraper's
// memory flat (a string grown to the cap per scrape left the allocator's
// arenas holding hundreds of megabytes).
//
// Thread-safety: awaited on a strand (or a single-threaded executor), as an
// HttpExchange is; the client is shared as usual. A PageBuffer serves one
// fetch at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "generator/http_client.h"

namespace corvel {

// A fixed-size byte buffer mapped straight from the system, not the heap.
class PageBuffer {
 public:
  explicit PageBuffer(size_t capacity);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }
  void clear() { size_ = 0; }
  // Appends `piece`; false (and nothing appended) when it does not fit.
  bool append(std::string_view piece);

 private:
  char* data_ = nullptr;  // null when the mapping failed: every append fails
  size_t capacity_ = 0;
  size_t size_ = 0;
};

struct MetricsFetch {
  enum class Outcome : uint8_t {
    page,         // status 200..299 and the whole body (in the caller's buffer)
    absent,       // 404 or 410: the engine publishes no metrics page
    unreachable,  // no connection could be made (refused, no route, name not found)
    too_big,      // the body passed the buffer's capacity
    http_error,   // any other status
    timeout,      // the deadline passed first
    failed,       // the connection broke, or the answer was not HTTP
  };
  Outcome outcome = Outcome::failed;
  uint16_t status = 0;
  std::string reason;  // unreachable: the system's words
};

// GETs `url` on `client` by `deadline`, reading the body into `body` (cleared
// first). The body is whole in `body` only when the outcome is page.
awaitable<MetricsFetch> fetch_metrics(HttpClient& client, const std::string& url, Clock::time_point deadline,
                                      PageBuffer& body);

}  // namespace corvel
