/*
 * Runs one GET and sorts how it ends, checking the open, then the status, then the body piece by
 * piece. The result starts out as failed, so a path that sets no outcome reports that. A partly
 * read body is cleared, so text is handed back only with a page.
 */
#include "servermetrics/fetch.h"

namespace corvel {

awaitable<MetricsFetch> fetch_metrics(HttpClient& client, const std::string& url, Clock::time_point deadline,
                                      size_t max_bytes) {
  using Outcome = MetricsFetch::Outcome;
  MetricsFetch out;
  HttpExchange ex(client);
  const HttpExchange::Open opened = co_await ex.open(HttpExchange::Method::get, url, {}, deadline);
  if (opened == HttpExchange::Open::timeout) {
    out.outcome = Outcome::timeout;
    co_return out;
  }
  if (opened != HttpExchange::Open::ok) {
    // Without a connect error the connection was made but the exchange broke, so the outcome stays
    // failed.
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
  if (out.status < 200 || out.status > 299) {
    out.outcome = Outcome::http_error;
    co_return out;
  }
  for (;;) {
    std::string_view piece;
    const HttpExchange::Read r = co_await ex.read(piece);
    if (r == HttpExchange::Read::end) break;
    if (r == HttpExchange::Read::timeout) {
      out.outcome = Outcome::timeout;
      out.body.clear();
      co_return out;
    }
    if (r != HttpExchange::Read::data) {
      out.body.clear();
      co_return out;
    }
    // The body never grows past max_bytes, so this subtraction cannot wrap, as adding the sizes
    // might. A body of exactly max_bytes still passes.
    if (piece.size() > max_bytes - out.body.size()) {
      out.outcome = Outcome::too_big;
      out.body.clear();
      co_return out;
    }
    out.body.append(piece);
  }
  out.outcome = Outcome::page;
  co_return out;
}

}  // namespace corvel
