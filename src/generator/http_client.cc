// Every Boost.Beast, Asio socket and OpenSSL instantiation of the program lives in
// this file, so the rest of the generator compiles against a small interface.
#include "generator/http_client.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <openssl/ssl.h>

#include "generator/body_decoder.h"
#include "generator/tls_transport.h"

namespace corvel {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr size_t kInputSize = kConnectionInputSize;
constexpr size_t kHeaderLimit = kResponseHeaderLimit;

bool ieq_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::optional<Url> parse_url(std::string_view s) {
  Url url;
  if (ieq_prefix(s, "http://")) {
    s.remove_prefix(7);
    url.port = 80;
  } else if (ieq_prefix(s, "https://")) {
    s.remove_prefix(8);
    url.tls = true;
    url.port = 443;
  } else {
    return std::nullopt;
  }
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  size_t end = s.find_first_of("/?#");
  std::string_view authority = s.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : s.substr(end);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.find(':') != std::string_view::npos) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || p != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    url.port = static_cast<uint16_t>(value);
  }
  url.host = std::string(host);
  if (rest.empty()) {
    url.target = "/";
  } else if (rest.front() == '?') {
    url.target = "/" + std::string(rest);
  } else {
    url.target = std::string(rest);
  }
  return url;
}

// One connection with its buffers, reused request after request (wrk style).
// Input lives in `in[begin, end)`; the body is decoded there in place.
struct Connection {
  std::string key;
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> secure;
  std::unique_ptr<char[]> in{new char[kInputSize]};
  size_t begin = 0, end = 0;
  BodyDecoder body;
  bool keep_alive = false;
  bool head_done = false;  // a response head was read: `body` holds its framing
  std::string head;

  tcp::socket& lowest() { return secure ? secure->next_layer() : *plain; }
  size_t pending() const { return end - begin; }
  // Room to read into: moves the undecoded rest to the front when the tail is full.
  asio::mutable_buffer space() {
    if (begin == end) begin = end = 0;
    if (end == kInputSize && begin > 0) {
      std::memmove(in.get(), in.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    return asio::buffer(in.get() + end, kInputSize - end);
  }
  template <typename Buffer>
  auto read_some(Buffer buf) {
    return secure ? secure->async_read_some(buf, nothrow) : plain->async_read_some(buf, nothrow);
  }
};

// The deadline of one exchange. The timer is armed at most once per deadline
// that actually passes: moving the deadline later costs a store, and only when
// the timer fires is the new deadline looked at. Runs on the exchange's strand.
//
// Firing closes the connection's socket rather than cancelling it: a cancel
// only reaches an operation the reactor holds at that instant, and one whose
// completion is already queued (or a TLS handshake or a write between two of
// its steps) would go on to its next step with no deadline left. A closed
// socket fails every later step at once. Firing is final for the exchange.
struct Watchdog : std::enable_shared_from_this<Watchdog> {
  explicit Watchdog(asio::any_io_executor ex) : timer(std::move(ex)) {}

  void set(Clock::time_point d) {
    // An earlier deadline replaces the armed wait; a later one is taken up
    // when the armed wait ends.
    if (armed && d < deadline) {
      ++gen;
      armed = false;
      timer.cancel();
    }
    deadline = d;
    if (!armed && !fired) arm();
  }
  void arm() {
    armed = true;
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this(), g = gen](error_code ec) { self->on_timer(ec, g); });
  }
  void on_timer(error_code ec, uint64_t g) {
    if (g != gen) return;
    armed = false;
    if (ec) return;
    if (Clock::now() < deadline) {
      arm();
      return;
    }
    fired = true;
    error_code ignored;
    if (wake) wake->cancel();
    if (target) target->lowest().close(ignored);
  }
  void detach() {
    ++gen;
    armed = false;
    target = nullptr;
    wake = nullptr;
    timer.cancel();
  }

  asio::steady_timer timer;
  Clock::time_point deadline{};
  uint64_t gen = 0;
  bool armed = false;
  bool fired = false;
  Connection* target = nullptr;
  asio::steady_timer* wake = nullptr;  // a wait that is not a socket operation (name resolution)
};

// A name being resolved. The system resolver cannot be interrupted (a cancel
// takes effect only once getaddrinfo returns, which a slow DNS server can delay
// well past any deadline), so the exchange does not wait for the resolver
// itself: it waits on `wake`, which the answer or the deadline ends, and an
// answer that comes too late is dropped together with this object.
struct PendingResolve {
  PendingResolve(asio::any_io_executor io, asio::any_io_executor strand) : resolver(std::move(io)), wake(strand) {}
  tcp::resolver resolver;
  asio::steady_timer wake;
  error_code ec;
  tcp::resolver::results_type results;
  bool done = false;
};

struct HttpClient::Impl {
  asio::any_io_executor ex;
  std::string extra_ca_file;
  std::string auth_line;  // the whole Authorization header line, or empty
  std::mutex mu;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
  std::unordered_map<std::string, std::vector<int>> idle_sockets;  // the reactor's, between its sessions
  std::unordered_map<std::string, std::vector<std::unique_ptr<reactor::TlsTransport>>> idle_tls;  // likewise
  std::atomic<uint64_t> opened{0}, close_asked{0}, unended{0}, spares{0};
  // Only through trust(): set once, under tls_once.
  std::once_flag tls_once;
  std::optional<ssl::context> tls;
  error_code tls_error;

  // The trust every https connection verifies its peer with, built on first
  // https use: loading the system's certificate store costs tens of
  // milliseconds at start-up that a plain-http run has no use for.
  ssl::context* trust(error_code& ec) {
    std::call_once(tls_once, [this] {
      tls.emplace(ssl::context::tls_client);
      tls->set_default_verify_paths(tls_error);
      if (!tls_error && !extra_ca_file.empty()) tls->load_verify_file(extra_ca_file, tls_error);
      if (!tls_error) tls->set_verify_mode(ssl::verify_peer, tls_error);
    });
    ec = tls_error;
    return ec ? nullptr : &*tls;
  }
  ssl::context* trust() {
    error_code ec;
    return trust(ec);
  }

  ~Impl() {
    for (auto& [key, fds] : idle_sockets)
      for (int fd : fds) ::close(fd);
  }

  std::unique_ptr<Connection> acquire(const std::string& key) {
    for (;;) {
      std::unique_ptr<Connection> c;
      {
        std::lock_guard lock(mu);
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return nullptr;
        c = std::move(it->second.back());
        it->second.pop_back();
      }
      if (still_open(*c)) return c;
    }
  }
  void release(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mu);
    idle[c->key].push_back(std::move(c));
  }
  // A closed idle connection shows as end-of-file without blocking. Readable
  // bytes are tolerated: a TLS peer may have sent a session ticket.
  static bool still_open(Connection& c) {
    char byte;
    ssize_t r = ::recv(c.lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) return c.secure.has_value();
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

asio::any_io_executor HttpClient::executor() const { return impl_->ex; }

SSL_CTX* HttpClient::tls_context() const {
  ssl::context* tls = impl_->trust();
  return tls ? tls->native_handle() : nullptr;
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(asio::any_io_executor executor, HttpClientOptions options) {
  for (char ch : options.api_key) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f)
      return BenchError::usage(std::string(kApiKeyVariable) +
                               " contains a control character (such as a line break); the key is not used");
  }
  auto impl = std::make_unique<Impl>();
  impl->ex = std::move(executor);
  if (!options.api_key.empty()) impl->auth_line = "Authorization: Bearer " + options.api_key + "\r\n";
  impl->extra_ca_file = std::move(options.extra_ca_file);
  // A certificate file named is read now, so a wrong one is told before any
  // request; the system's store alone waits for the first https connection.
  if (!impl->extra_ca_file.empty()) {
    error_code ec;
    if (!impl->trust(ec)) return BenchError::engine("HTTP client init: " + ec.message());
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

namespace {

bool is_loopback_host(const std::string& host) {
  if (host.size() == 9 && ieq_prefix(host, "localhost")) return true;
  error_code ec;
  asio::ip::address addr = asio::ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

}  // namespace

std::optional<std::string> api_key_warning(const HttpClientOptions& options, std::string_view base_url) {
  if (options.api_key.empty()) return std::nullopt;
  std::optional<Url> url = parse_url(base_url);
  if (!url || url->tls || is_loopback_host(url->host)) return std::nullopt;
  return std::string("[bench] the API key from ") + kApiKeyVariable + " is sent over plain http to " + url->host +
         ", unencrypted";
}

HttpExchange::HttpExchange(HttpClient& client) : client_(client) {}

HttpExchange::~HttpExchange() {
  if (watchdog_) watchdog_->detach();
  if (!conn_) return;
  Connection& c = *conn_;
  if (!clean_end_ && c.head_done) {
    // The reader may stop before the end of the body (at "[DONE]"). When the rest
    // of the message has already arrived, finish it from the buffer, without
    // waiting, so that the connection can be reused.
    size_t used = 0, out = 0;
    if (c.pending() > 0) c.body.decode(c.in.get() + c.begin, c.pending(), used, out);
    c.begin += used;
    clean_end_ = c.body.done() && c.keep_alive;
  }
  if (c.head_done && !c.keep_alive) client_.count_connection_end(ConnectionEnd::close_asked);
  // A fired deadline has closed the socket: nothing to give back.
  const bool closed = watchdog_ && watchdog_->fired;
  if (clean_end_ && c.pending() == 0 && !closed) client_.impl_->release(std::move(conn_));
}

void HttpExchange::set_deadline(Clock::time_point deadline) {
  if (watchdog_) watchdog_->set(deadline);
}

awaitable<HttpExchange::Open> HttpExchange::open(Method method, std::string_view url, std::string_view body,
                                                 Clock::time_point deadline) {
  std::optional<Url> parsed = parse_url(url);
  if (!parsed) co_return Open::failed;
  if (!watchdog_) watchdog_ = std::make_shared<Watchdog>(co_await asio::this_coro::executor);
  watchdog_->set(deadline);
  conn_.reset();
  bool reused_failed = false;
  Open r = co_await open_once(method, *parsed, body, /*pooled=*/true, reused_failed);
  // The retry opens a fresh connection: after an engine restart every idle
  // pooled connection is dead, and taking the next one would fail the same way.
  if (r == Open::failed && reused_failed)
    r = co_await open_once(method, *parsed, body, /*pooled=*/false, reused_failed);
  co_return r;
}

// Each part of an attempt below starts only while the deadline has not fired:
// the watchdog and this coroutine share a strand, so a deadline that passed
// while no operation was pending is seen here before the next one starts.
HttpExchange::Open HttpExchange::stopped() const { return watchdog_->fired ? Open::timeout : Open::failed; }

awaitable<HttpExchange::Open> HttpExchange::open_once(Method method, const Url& url, std::string_view body,
                                                      bool pooled, bool& reused_failed) {
  reused_failed = false;
  clean_end_ = false;
  const bool reused = take_connection(url, pooled);
  if (!reused) {
    if (Open r = co_await connect(url); r != Open::ok) co_return r;
    if (url.tls) {
      if (Open r = co_await handshake(url); r != Open::ok) co_return r;
    }
  }
  if (Open r = co_await write_request(method, url, body); r != Open::ok) {
    reused_failed = reused && r == Open::failed;
    co_return r;
  }
  size_t received = 0;
  Open r = co_await read_head(received);
  // A pooled connection that the engine had closed shows as an error before any
  // byte of the answer: not the engine's failure, so the caller retries once.
  if (r == Open::failed && reused && received == 0) reused_failed = true;
  co_return r;
}

std::string pool_key(const Url& url) {
  std::string key;
  key.reserve(url.host.size() + 16);
  key.append(url.tls ? "s:" : "p:").append(url.host).push_back(':');
  key.append(std::to_string(url.port));
  return key;
}

void build_request_head(std::string& head, HttpExchange::Method method, const Url& url, size_t body_size,
                        const HttpClient& client) {
  const std::string& auth_line = client.impl_->auth_line;
  head.clear();
  head.append(method == HttpExchange::Method::post ? "POST " : "GET ").append(url.target).append(" HTTP/1.1\r\nHost: ");
  bool v6 = url.host.find(':') != std::string::npos;
  if (v6) head.push_back('[');
  head.append(url.host);
  if (v6) head.push_back(']');
  if (url.port != (url.tls ? 443 : 80)) head.append(":").append(std::to_string(url.port));
  head.append("\r\n");
  head.append(auth_line);
  if (method == HttpExchange::Method::post) {
    head.append("content-type: application/json\r\ncontent-length: ").append(std::to_string(body_size));
    head.append("\r\n");
  }
  head.append("\r\n");
}

bool HttpExchange::take_connection(const Url& url, bool pooled) {
  conn_.reset();
  if (pooled) conn_ = client_.impl_->acquire(pool_key(url));
  const bool reused = conn_ != nullptr;
  // The last response's framing must not make this exchange's end look clean
  // before it has read a head of its own.
  if (reused) conn_->head_done = false;
  if (!reused) {
    conn_ = std::make_unique<Connection>();
    conn_->key = pool_key(url);
    conn_->plain.emplace(client_.impl_->ex);
  }
  watchdog_->target = conn_.get();
  return reused;
}

int HttpClient::take_idle_socket(const std::string& key) {
  for (;;) {
    int fd = -1;
    {
      std::lock_guard lock(impl_->mu);
      auto it = impl_->idle_sockets.find(key);
      if (it == impl_->idle_sockets.end() || it->second.empty()) return -1;
      fd = it->second.back();
      it->second.pop_back();
    }
    // As for a pooled connection: a closed one shows as end-of-file, and bytes
    // nobody asked for make it unusable too.
    char byte;
    if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return fd;
    ::close(fd);
  }
}

void HttpClient::keep_idle_socket(const std::string& key, int fd) {
  std::lock_guard lock(impl_->mu);
  impl_->idle_sockets[key].push_back(fd);
}

std::unique_ptr<reactor::TlsTransport> HttpClient::take_idle_tls(const std::string& key) {
  for (;;) {
    std::unique_ptr<reactor::TlsTransport> tls;
    {
      std::lock_guard lock(impl_->mu);
      auto it = impl_->idle_tls.find(key);
      if (it == impl_->idle_tls.end() || it->second.empty()) return nullptr;
      tls = std::move(it->second.back());
      it->second.pop_back();
    }
    // A session ticket may have come meanwhile; anything else ends it.
    if (tls->still_idle()) return tls;
  }
}

void HttpClient::keep_idle_tls(const std::string& key, std::unique_ptr<reactor::TlsTransport> tls) {
  std::lock_guard lock(impl_->mu);
  impl_->idle_tls[key].push_back(std::move(tls));
}

size_t HttpClient::idle_sockets(const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  if (auto it = impl_->idle_sockets.find(key); it != impl_->idle_sockets.end()) n += it->second.size();
  if (auto it = impl_->idle_tls.find(key); it != impl_->idle_tls.end()) n += it->second.size();
  return n;
}

size_t HttpClient::trim_idle(std::string_view url, size_t keep) {
  std::optional<Url> parsed = parse_url(url);
  if (!parsed) return 0;
  const std::string key = pool_key(*parsed);
  std::vector<int> fds;
  std::vector<std::unique_ptr<Connection>> conns;
  std::vector<std::unique_ptr<reactor::TlsTransport>> sessions;
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->idle_tls.find(key); it != impl_->idle_tls.end()) {
      auto& v = it->second;
      const size_t extra = v.size() > keep ? v.size() - keep : 0;
      for (size_t i = 0; i < extra; ++i) sessions.push_back(std::move(v[i]));
      v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(extra));
      keep -= v.size();
    }
    // The most recently kept are at the back of each list: the front goes.
    if (auto it = impl_->idle_sockets.find(key); it != impl_->idle_sockets.end()) {
      auto& v = it->second;
      const size_t extra = v.size() > keep ? v.size() - keep : 0;
      fds.assign(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(extra));
      v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(extra));
      keep -= v.size();
    }
    if (auto it = impl_->idle.find(key); it != impl_->idle.end()) {
      auto& v = it->second;
      const size_t extra = v.size() > keep ? v.size() - keep : 0;
      for (size_t i = 0; i < extra; ++i) conns.push_back(std::move(v[i]));
      v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(extra));
    }
  }
  for (int fd : fds) ::close(fd);
  return fds.size() + conns.size() + sessions.size();  // the connections close as their vectors go
}

void HttpClient::count_connection_opened() { impl_->opened.fetch_add(1, std::memory_order_relaxed); }

void HttpClient::count_connection_end(ConnectionEnd why) {
  (why == ConnectionEnd::close_asked ? impl_->close_asked : impl_->unended).fetch_add(1, std::memory_order_relaxed);
}

void HttpClient::count_spares(uint64_t n) { impl_->spares.fetch_add(n, std::memory_order_relaxed); }

ConnectionCounts HttpClient::connection_counts() const {
  return {impl_->opened.load(std::memory_order_relaxed), impl_->close_asked.load(std::memory_order_relaxed),
          impl_->unended.load(std::memory_order_relaxed), impl_->spares.load(std::memory_order_relaxed)};
}

awaitable<HttpExchange::Open> HttpExchange::connect(const Url& url) {
  Watchdog& wd = *watchdog_;
  Connection& c = *conn_;
  if (wd.fired) co_return Open::timeout;
  error_code ec;
  asio::ip::address addr = asio::ip::make_address(url.host, ec);
  if (!ec) {
    auto [e] = co_await c.plain->async_connect(tcp::endpoint(addr, url.port), nothrow);
    ec = e;
  } else {
    auto pending = std::make_shared<PendingResolve>(client_.impl_->ex, co_await asio::this_coro::executor);
    pending->wake.expires_at(Clock::time_point::max());
    pending->resolver.async_resolve(
        url.host, std::to_string(url.port),
        asio::bind_executor(pending->wake.get_executor(), [pending](error_code e, tcp::resolver::results_type r) {
          pending->ec = e;
          pending->results = std::move(r);
          pending->done = true;
          pending->wake.cancel();
        }));
    if (!pending->done && !wd.fired) {
      wd.wake = &pending->wake;
      co_await pending->wake.async_wait(nothrow);
      wd.wake = nullptr;
    }
    if (!pending->done || wd.fired) {
      connect_error_ = asio::error::timed_out;
      co_return stopped();
    }
    if (pending->ec) {
      connect_error_ = pending->ec;
      co_return Open::failed;
    }
    // Closing the socket (the deadline) ends a connect over several addresses
    // too: it gives up when it finds its socket closed after an attempt.
    auto [e, ep] = co_await asio::async_connect(*c.plain, pending->results, nothrow);
    ec = e;
  }
  if (ec || wd.fired) {
    connect_error_ = ec ? ec : asio::error::timed_out;
    co_return stopped();
  }
  c.plain->set_option(tcp::no_delay(true), ec);
  client_.count_connection_opened();
  co_return Open::ok;
}

awaitable<HttpExchange::Open> HttpExchange::handshake(const Url& url) {
  Connection& c = *conn_;
  ssl::context* tls = client_.impl_->trust();
  if (tls == nullptr) co_return Open::failed;
  c.secure.emplace(std::move(*c.plain), *tls);
  c.plain.reset();
  if (!is_ip_literal(url.host) && !SSL_set_tlsext_host_name(c.secure->native_handle(), url.host.c_str())) {
    co_return Open::failed;
  }
  error_code ec;
  c.secure->set_verify_mode(ssl::verify_peer, ec);
  if (!ec) c.secure->set_verify_callback(ssl::host_name_verification(url.host), ec);
  if (ec) co_return Open::failed;
  if (watchdog_->fired) co_return Open::timeout;
  auto [e] = co_await c.secure->async_handshake(ssl::stream_base::client, nothrow);
  if (e || watchdog_->fired) co_return stopped();
  co_return Open::ok;
}


void HttpExchange::build_head(Method method, const Url& url, size_t body_size) {
  build_request_head(conn_->head, method, url, body_size, client_);
}

awaitable<HttpExchange::Open> HttpExchange::write_request(Method method, const Url& url, std::string_view body) {
  Connection& c = *conn_;
  build_head(method, url, body.size());
  if (watchdog_->fired) co_return Open::timeout;
  std::array<asio::const_buffer, 2> out{asio::buffer(c.head), asio::buffer(body.data(), body.size())};
  auto [we, wn] = c.secure ? co_await asio::async_write(*c.secure, out, nothrow)
                           : co_await asio::async_write(*c.plain, out, nothrow);
  if (we || watchdog_->fired) co_return stopped();
  co_return Open::ok;
}

namespace {

// The body's framing, from a complete response head.
void set_framing(Connection& c, http::response_parser<http::empty_body>& parser) {
  c.keep_alive = parser.keep_alive();
  c.body.reset_from(parser);
  c.head_done = true;
}

}  // namespace

awaitable<HttpExchange::Open> HttpExchange::read_head(size_t& received) {
  Connection& c = *conn_;
  // Beast reads the head only (it is not eager): the body's framing is decoded
  // by hand, in place, on the hot path.
  http::response_parser<http::empty_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(kHeaderLimit);
  c.head_done = false;
  for (;;) {
    if (c.pending() > 0) {
      error_code pe;
      size_t n = parser.put(asio::buffer(c.in.get() + c.begin, c.pending()), pe);
      c.begin += n;
      if (pe && pe != http::error::need_more) co_return Open::failed;
      if (parser.is_header_done()) break;
      if (n > 0 && c.pending() > 0) continue;
    }
    auto buf = c.space();
    if (buf.size() == 0) co_return Open::failed;
    if (watchdog_->fired) co_return Open::timeout;
    auto [e, n] = co_await c.read_some(buf);
    if (e) co_return stopped();
    c.end += n;
    received += n;
  }
  status_ = static_cast<uint16_t>(parser.get().result_int());
  set_framing(c, parser);
  co_return Open::ok;
}

awaitable<HttpExchange::Read> HttpExchange::read(std::string_view& bytes) {
  Connection& c = *conn_;
  for (;;) {
    const char* piece = nullptr;
    size_t size = 0;
    const BodyDecoder::Piece next = c.body.next_piece(c.in.get(), c.begin, c.end, piece, size);
    if (next == BodyDecoder::Piece::error) co_return Read::error;
    if (next == BodyDecoder::Piece::end) {
      clean_end_ = c.keep_alive;
      co_return Read::end;
    }
    if (next == BodyDecoder::Piece::data) {
      bytes = std::string_view(piece, size);
      co_return Read::data;
    }
    if (watchdog_->fired) co_return Read::timeout;
    auto [e, n] = co_await c.read_some(c.space());
    if (e == asio::error::eof || e == ssl::error::stream_truncated) {
      if (c.body.end_of_input() == BodyDecoder::Step::error) co_return Read::error;
      clean_end_ = false;  // the peer closed; nothing to reuse
      co_return Read::end;
    }
    if (e || watchdog_->fired) co_return watchdog_->fired ? Read::timeout : Read::error;
    c.end += n;
  }
}

namespace {

awaitable<std::optional<HttpBody>> get_on_strand(HttpClient& client, std::string url, Clock::duration limit,
                                                 size_t max_body) {
  HttpExchange ex(client);
  limit = std::min<Clock::duration>(limit, std::chrono::hours(24 * 365 * 100));
  Clock::time_point deadline = Clock::now() + limit;
  if (co_await ex.open(HttpExchange::Method::get, url, {}, deadline) != HttpExchange::Open::ok) co_return std::nullopt;
  HttpBody out;
  out.status = ex.status();
  for (;;) {
    std::string_view piece;
    HttpExchange::Read r = co_await ex.read(piece);
    if (r == HttpExchange::Read::end) co_return out;
    if (r != HttpExchange::Read::data) co_return std::nullopt;
    if (piece.size() > max_body - out.body.size()) co_return std::nullopt;
    out.body.append(piece);
  }
}

}  // namespace

awaitable<std::optional<HttpBody>> HttpClient::get(std::string url, Clock::duration limit, size_t max_body) {
  co_return co_await asio::co_spawn(asio::make_strand(impl_->ex), get_on_strand(*this, std::move(url), limit, max_body),
                                    asio::use_awaitable);
}

}  // namespace corvel
