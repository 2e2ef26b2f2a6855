// The one HTTP/1.1 client of the program: plain and TLS connections to the
// engine, a pool of idle keep-alive connections, and HttpExchange, one request
// with its response read piece by piece under a moving deadline.
//
// It does not interpret bodies (the streaming reader does) and has no client-wide
// timeout, no authentication header, no redirects and no proxy. TLS uses the
// system's trusted certificates (plus an extra CA file for tests), sends SNI and
// verifies the host name; a certificate that does not verify fails the request.
//
// Thread-safety: HttpClient is shared by every task and may be used from any
// thread (the pool has its own lock, held only to take or return a connection,
// never per body piece). An HttpExchange belongs to one coroutine, which must run
// on a strand (or a single-threaded executor): its deadline timer and its socket
// operations are serialised on that coroutine's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "error/error.h"

namespace corvel {

using Clock = std::chrono::steady_clock;
template <typename T>
using awaitable = boost::asio::awaitable<T>;

// An absolute http or https URL split into what a connection needs.
struct Url {
  bool tls = false;
  std::string host;    // without brackets for IPv6 literals
  uint16_t port = 0;   // defaulted from the scheme
  std::string target;  // path and query, "/" when empty
  bool operator==(const Url&) const = default;
};

// Parses "http[s]://host[:port][/path...]". Nothing for anything else (another
// scheme, user info, an empty host, a bad port).
std::optional<Url> parse_url(std::string_view url);

struct HttpBody {
  uint16_t status = 0;
  std::string body;
};

struct HttpClientOptions {
  // A PEM file of certificates trusted besides the system's; empty in production.
  std::string extra_ca_file;
};

struct Connection;
struct Watchdog;
class HttpClient;

// One request and its response on a pooled connection. Usage:
//   HttpExchange ex(client);
//   auto opened = co_await ex.open(method, url, body, deadline);  // head read
//   while ((r = co_await ex.read(bytes)) == Read::data) ...;        // body pieces
// The deadline races every wait (connect, TLS handshake, write, each read) and
// cancels the wait the moment it passes. Destroying the exchange returns the
// connection to the pool only if the response ended cleanly with keep-alive;
// a connection abandoned mid-body is closed.
class HttpExchange {
 public:
  enum class Method : uint8_t { get, post };
  enum class Open : uint8_t { ok, timeout, failed };
  enum class Read : uint8_t { data, end, error, timeout };

  explicit HttpExchange(HttpClient& client);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Sends the request (a POST carries `body` as application/json) and waits for
  // the response head until `deadline`. A pooled connection that turns out to be
  // closed before any response byte arrives is replaced once by a fresh one.
  awaitable<Open> open(Method method, std::string_view url, std::string_view body,
                       Clock::time_point deadline);

  // REQUIRES: open() returned ok.
  uint16_t status() const { return status_; }
  // Why the last connection attempt could not resolve or connect; empty otherwise.
  const boost::system::error_code& connect_error() const { return connect_error_; }

  // Moves the deadline. It may only move later (the reader's deadlines do).
  void set_deadline(Clock::time_point deadline);

  // The next piece of the decoded body (chunked transfer coding removed). On
  // data, `bytes` views memory owned by the exchange, valid until the next call.
  awaitable<Read> read(std::string_view& bytes);

 private:
  awaitable<Open> open_once(Method method, const Url& url, std::string_view body, bool& reused_failed);

  HttpClient& client_;
  std::unique_ptr<Connection> conn_;
  std::shared_ptr<Watchdog> watchdog_;
  uint16_t status_ = 0;
  boost::system::error_code connect_error_;
  bool clean_end_ = false;
};

class HttpClient {
 public:
  // `executor`: the program's io_context executor; every socket and timer is
  // created on it. Error: BenchError::engine("HTTP client init: " + description).
  static Result<std::shared_ptr<HttpClient>> create(boost::asio::any_io_executor executor,
                                                    HttpClientOptions options = {});
  ~HttpClient();

  // GET `url` with at most `limit` for the whole exchange and at most `max_body`
  // bytes of body. Nothing when the request cannot be built, sent or read in
  // time, or the body is larger than `max_body`. Any status is returned.
  // May be awaited from any executor.
  awaitable<std::optional<HttpBody>> get(std::string url, Clock::duration limit, size_t max_body);

  boost::asio::any_io_executor executor() const;

 private:
  friend class HttpExchange;
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Raises the soft limit on open files to the hard limit, so that a point with
// many parallel requests is not refused descriptors. Failure changes nothing:
// a request that cannot get a socket ends as "connection_failed".
void raise_open_file_limit();

}  // namespace corvel
