/*
 * Reads one metrics page into a buffer the caller owns, settling the status before the body so
 * that only a 2xx answer reaches the read loop. The result starts out as failed, and exits that
 * assign no outcome rely on that. The buffer is emptied at the start and on each failed read, so a
 * partial body is never left to pass for a page.
 */
#include "servermetrics/fetch.h"

#include <sys/mman.h>

#include <cstring>

namespace corvel {

PageBuffer::PageBuffer(size_t capacity) {
  // Untouched pages of the mapping take no memory: a small page costs only
  // what it fills.
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Capacity stays 0, so append refuses any piece with bytes in it and the destructor has nothing
  // to unmap.
  if (p == MAP_FAILED) return;
  data_ = static_cast<char*>(p);
  capacity_ = capacity;
}

PageBuffer::~PageBuffer() {
  if (data_) ::munmap(data_, capacity_);
}

bool PageBuffer::append(std::string_view piece) {
  // Compares with the room left, which cannot wrap because size_ never exceeds capacity_; adding
  // the sizes could. With 8 of 10 bytes used, a piece of 3 is refused whole.
  if (piece.size() > capacity_ - size_) return false;
  std::memcpy(data_ + size_, piece.data(), piece.size());
  size_ += piece.size();
  return true;
}

awaitable<MetricsFetch> fetch_metrics(HttpClient& client, const std::string& url, Clock::time_point deadline,
                                      PageBuffer& body) {
  using Outcome = MetricsFetch::Outcome;
  MetricsFetch out;
  body.clear();
  HttpExchange ex(client);
  const HttpExchange::Open opened = co_await ex.open(HttpExchange::Method::get, url, {}, deadline);
  if (opened == HttpExchange::Open::timeout) {
    out.outcome = Outcome::timeout;
    co_return out;
  }
  if (opened != HttpExchange::Open::ok) {
    // Without a connect error the outcome stays failed and the reason empty.
    if (ex.connect_error()) {
      out.outcome = Outcome::unreachable;
      out.reason = ex.connect_error().message();
    }
    co_return out;
  }
  out.status = ex.status();
  if (out.status == 404 || out.status == 410) {
    out.outcome = Outcome::absent;
    co_return out;
  }
  // A 3xx status counts as an error here too.
  if (out.status < 200 || out.status > 299) {
    out.outcome = Outcome::http_error;
    co_return out;
  }
  for (;;) {
    std::string_view piece;
    const HttpExchange::Read r = co_await ex.read(piece);
    // The only way to the page outcome: the body has ended and every piece fitted.
    if (r == HttpExchange::Read::end) break;
    if (r == HttpExchange::Read::timeout) {
      out.outcome = Outcome::timeout;
      body.clear();
      co_return out;
    }
    if (r != HttpExchange::Read::data) {
      body.clear();
      co_return out;
    }
    // The rest of an oversized page is not read: the exchange closes its
    // connection when it ends unfinished.
    if (!body.append(piece)) {
      out.outcome = Outcome::too_big;
      body.clear();
      co_return out;
    }
  }
  out.outcome = Outcome::page;
  co_return out;
}

}  // namespace corvel
