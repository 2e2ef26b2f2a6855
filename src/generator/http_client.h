// What every connection to the engine shares, and the requests the harness
// does not time. HttpClient holds the TLS settings (the system's trusted
// certificates plus an extra CA file for tests; SNI and the host name are
// verified, and a certificate that does not verify fails the request), the API
// key, the idle keep-alive connections the reactor keeps between its sessions
// and the connection counts. HttpExchange is one untimed request on the
// coroutine runtime (GET /v1/models, POST /tokenize, the /metrics scrapes),
// its response read piece by piece under a moving deadline, on a pool of its
// own. Every stream the harness times runs on the reactor (reactor.h).
//
// It does not interpret bodies and has no client-wide timeout, no redirects
// and no proxy; an API key, when given, is sent as a bearer token on every
// request.
//
// Thread-safety: HttpClient is shared by every task and may be used from any
// thread (the pools have their own lock, held only to take or return a
// connection, never per body piece). An HttpExchange belongs to one coroutine,
// which must run on a strand (or a single-threaded executor): its deadline
// timer and its socket operations are serialised on that coroutine's executor.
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

typedef struct ssl_ctx_st SSL_CTX;

namespace corvel::reactor {
class TlsTransport;
}

namespace corvel {

using Clock = std::chrono::steady_clock;
template <typename T>
using awaitable = boost::asio::awaitable<T>;

// What one connection buffers: one read takes whatever has arrived, up to the
// input size, so a backlog of many events costs one read, not one per event.
// Undecoded input never legitimately exceeds a header block or a chunk-size
// line, so this also bounds it.
inline constexpr size_t kConnectionInputSize = 80 * 1024;
inline constexpr size_t kResponseHeaderLimit = 64 * 1024;

// How long a stream read to its "[DONE]" waits for the end of its HTTP message
// before its connection is given up, and how much body it reads meanwhile.
// Servers that write the chunked terminator in a write of its own send it
// within microseconds; one that never ends the message costs its worker this
// much and a new connection, for the first few such messages (below).
inline constexpr std::chrono::milliseconds kMessageEndGrace{200};
inline constexpr size_t kDrainLimit = 64 * 1024;
// Messages left unended after their grace before a client stops waiting for
// the rest: an engine that never ends them would otherwise cost every
// request's worker the grace; from then on a stream ends at its "[DONE]" and
// its connection is closed there, as if the rest never came.
inline constexpr uint64_t kUnendedBeforeGivingUp = 4;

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

// The key under which idle connections to `url`'s scheme, host and port are pooled.
std::string pool_key(const Url& url);

struct HttpBody {
  uint16_t status = 0;
  std::string body;
};

struct HttpClientOptions {
  // A PEM file of certificates trusted besides the system's; empty in production.
  std::string extra_ca_file;
  // Sent as "Authorization: Bearer <api_key>" on every request when not empty;
  // never printed, logged or put in an error.
  std::string api_key;
};

// The environment variable an API key is read from.
inline constexpr const char* kApiKeyVariable = "GPU_CORVEL_API_KEY";

// The one standard-error line to show before a run whose key would cross the
// network in clear: plain http to a host outside the loopback range (127.0.0.0/8,
// ::1, localhost). Nothing otherwise, or when there is no key.
std::optional<std::string> api_key_warning(const HttpClientOptions& options, std::string_view base_url);

struct Connection;
struct Watchdog;
class HttpClient;

// One request and its response on a pooled connection. Usage:
//   HttpExchange ex(client);
//   auto opened = co_await ex.open(method, url, body, deadline);  // head read
//   while ((r = co_await ex.read(bytes)) == Read::data) ...;        // body pieces
// The deadline races every wait (name resolution, connect, TLS handshake, write,
// each read) and ends the wait the moment it passes; no wait starts after it.
// No TLS close_notify is ever awaited: a connection ends by closing its socket.
// Destroying the exchange returns the connection to the pool only if the
// response ended cleanly with keep-alive; one abandoned mid-body is closed.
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

  // Moves the deadline, earlier or later.
  void set_deadline(Clock::time_point deadline);

  // The next piece of the decoded body (chunked transfer coding removed). On
  // data, `bytes` views memory owned by the exchange, valid until the next call.
  awaitable<Read> read(std::string_view& bytes);

 private:
  // One attempt on one connection. `reused_failed`: it was a pooled connection
  // that failed before any byte of the answer, so a fresh one may be tried.
  // `pooled`: whether an idle pooled connection may be taken.
  awaitable<Open> open_once(Method method, const Url& url, std::string_view body, bool pooled, bool& reused_failed);
  // The parts of an attempt, in order. Each returns ok, or timeout once the
  // deadline has fired, or failed; none starts a wait after the deadline.
  bool take_connection(const Url& url, bool pooled);  // true: a pooled connection was taken
  void build_head(Method method, const Url& url, size_t body_size);
  awaitable<Open> connect(const Url& url);
  awaitable<Open> handshake(const Url& url);
  awaitable<Open> write_request(Method method, const Url& url, std::string_view body);
  awaitable<Open> read_head(size_t& received);  // sets status_ and the body's framing
  Open stopped() const;                         // timeout when the deadline fired, else failed

  HttpClient& client_;
  std::unique_ptr<Connection> conn_;
  std::shared_ptr<Watchdog> watchdog_;
  uint16_t status_ = 0;
  boost::system::error_code connect_error_;
  bool clean_end_ = false;
};

// What made the client give up a connection after an answer instead of
// keeping it for the next request: the engine asked to close it (a
// "Connection: close" or HTTP/1.0 answer), or the message did not end within a
// short grace after the stream's "[DONE]".
enum class ConnectionEnd : uint8_t { close_asked, unended };

// Connections the client opened and gave up, over its whole life.
struct ConnectionCounts {
  uint64_t opened = 0;
  uint64_t close_asked = 0;
  uint64_t unended = 0;
  uint64_t spares = 0;  // of `opened`: opened ahead of need, for an open-loop pacer to write on
};

class HttpClient;
// The bytes of a request head exactly as every path of this client writes it
// (request line, Host, the API key's header when set, the content headers of a
// POST, the blank line), replacing what `head` held.
void build_request_head(std::string& head, HttpExchange::Method method, const Url& url, size_t body_size,
                        const HttpClient& client);

class HttpClient {
 public:
  // `executor`: the program's io_context executor; every socket and timer is
  // created on it. Errors: BenchError::usage for an API key with a control byte
  // (it would end the header early and let the key inject others);
  // BenchError::engine("HTTP client init: " + description) when the trust
  // with `extra_ca_file` cannot be built (without one the system's store is
  // loaded on first https use, and a failure there fails that connection).
  static Result<std::shared_ptr<HttpClient>> create(boost::asio::any_io_executor executor,
                                                    HttpClientOptions options = {});
  ~HttpClient();

  // GET `url` with at most `limit` for the whole exchange and at most `max_body`
  // bytes of body. Nothing when the request cannot be built, sent or read in
  // time, or the body is larger than `max_body`. Any status is returned.
  // May be awaited from any executor.
  awaitable<std::optional<HttpBody>> get(std::string url, Clock::duration limit, size_t max_body);

  boost::asio::any_io_executor executor() const;
  // The TLS settings every connection of the client verifies its peer with
  // (trust store, verify mode), for the reactor's TLS transport. Shared
  // read-only; lives as long as the client. Built on the first call (from any
  // thread); null when the trust store could not be loaded.
  SSL_CTX* tls_context() const;

  // Idle plain sockets that the reactor keeps between its sessions, by pool key
  // (see pool_key); it owns them while a session runs. take_idle_socket gives -1
  // when none is left that the peer has not closed. The client closes what is
  // left when it is destroyed. Any thread.
  int take_idle_socket(const std::string& key);
  void keep_idle_socket(const std::string& key, int fd);
  // The same for the reactor's TLS connections, which cannot be kept as bare
  // descriptors: the session goes with its socket. Nothing when none is left
  // that the peer has not closed.
  std::unique_ptr<reactor::TlsTransport> take_idle_tls(const std::string& key);
  void keep_idle_tls(const std::string& key, std::unique_ptr<reactor::TlsTransport> tls);
  size_t idle_sockets(const std::string& key) const;
  // Closes the idle connections to `url`'s host and port (every pool) beyond
  // the `keep` most recently used: the spares an open-loop point opened that
  // the next point would not use. Returns how many it closed. Any thread.
  size_t trim_idle(std::string_view url, size_t keep);

  // Counted by the reactor and by HttpExchange; read at any time, from any thread.
  void count_connection_opened();
  // Of those opened, `n` were spares opened ahead of need (an open-loop pacer's).
  void count_spares(uint64_t n);
  void count_connection_end(ConnectionEnd why);
  ConnectionCounts connection_counts() const;
  // Whether a stream read to its "[DONE]" still waits for the rest of its
  // message (fewer than kUnendedBeforeGivingUp messages were left unended).
  bool waits_for_message_end() const { return connection_counts().unended < kUnendedBeforeGivingUp; }

 private:
  friend class HttpExchange;
  friend void build_request_head(std::string& head, HttpExchange::Method method, const Url& url, size_t body_size,
                                 const HttpClient& client);
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvel
