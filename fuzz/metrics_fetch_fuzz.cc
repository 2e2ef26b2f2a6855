// The scraper's GET of /metrics against whatever answers on the engine's port:
// a loopback server of this process answers each request with the bytes the
// fuzzer chose, in pieces, then closes. The fetch must end (the server always
// closes, so never at the deadline) with an outcome that fits the answer: a
// page only for a 2xx status and at most the byte limit, no body otherwise.
// Half the inputs are well-formed answers (status, framing, body) whose
// outcome and page are known exactly; the other half are raw bytes. A page
// read then goes through the gauges' reader, as every scrape's does.
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "check.h"
#include "gauges/page.h"
#include "servermetrics/fetch.h"

namespace {

using Outcome = corvel::MetricsFetch::Outcome;

// Answers every connection with the current pieces, written one by one, then
// closes it. Blocking sockets on a thread of its own.
class Answerer {
 public:
  Answerer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(listen_ >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    FUZZ_CHECK(::listen(listen_, 16) == 0);
    socklen_t len = sizeof a;
    FUZZ_CHECK(::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    port_ = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  uint16_t port() const { return port_; }
  void set(std::vector<std::string> pieces) {
    std::lock_guard lock(mu_);
    pieces_ = std::move(pieces);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The request head, then the answer.
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::vector<std::string> pieces;
      {
        std::lock_guard lock(mu_);
        pieces = pieces_;
      }
      for (const std::string& p : pieces) {
        if (::send(fd, p.data(), p.size(), MSG_NOSIGNAL) < 0) break;
        if (pieces.size() > 1) ::usleep(20);
      }
      ::close(fd);
    }
  }
  int listen_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> pieces_;
};

struct Expected {
  Outcome outcome;
  std::string body;
};

// A well-formed answer and what the fetch must make of it.
std::string well_formed(FuzzedDataProvider& in, size_t max_bytes, std::optional<Expected>& want) {
  static const uint16_t kStatuses[] = {200, 204, 299, 404, 410, 500, 503, 301, 100, 199, 300};
  const uint16_t status = in.PickValueInArray(kStatuses);
  const int framing = in.ConsumeIntegralInRange(0, 2);  // length, chunked, until close
  const std::string body = in.ConsumeRandomLengthString(3 * max_bytes + 64);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/plain\r\n";
  if (framing == 0) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  } else if (framing == 1) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size();) {
      const size_t n = std::min(body.size() - at, in.ConsumeIntegralInRange<size_t>(1, 300));
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      out += size;
      out.append(body, at, n);
      out += "\r\n";
      at += n;
    }
    out += "0\r\n\r\n";
  } else {
    out += "Connection: close\r\n\r\n" + body;
  }
  // 1xx answers are interim and 204 has no body by definition: no exact oracle.
  if (status < 200 || status == 204) return out;
  if (status == 404 || status == 410) {
    want = Expected{Outcome::absent, ""};
  } else if (status > 299) {
    want = Expected{Outcome::http_error, ""};
  } else if (body.size() > max_bytes) {
    want = Expected{Outcome::too_big, ""};
  } else {
    want = Expected{Outcome::page, body};
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Answerer answerer;
  static boost::asio::io_context io;
  static std::shared_ptr<corvel::HttpClient> client = corvel::HttpClient::create(io.get_executor()).value();
  static const std::string url = "http://127.0.0.1:" + std::to_string(answerer.port()) + "/metrics";

  FuzzedDataProvider in(data, size);
  const size_t max_bytes = in.ConsumeIntegralInRange<size_t>(0, 4096);
  std::optional<Expected> want;
  const std::string answer = in.ConsumeBool() ? well_formed(in, max_bytes, want) : in.ConsumeRandomLengthString();
  // Cut the answer where the fuzzer says; the rest goes in one piece.
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at < answer.size() && pieces.size() < 8 && in.remaining_bytes() > 0) {
    const size_t n = std::min(answer.size() - at, in.ConsumeIntegralInRange<size_t>(1, 512));
    pieces.push_back(answer.substr(at, n));
    at += n;
  }
  if (at < answer.size()) pieces.push_back(answer.substr(at));
  answerer.set(pieces);

  std::optional<corvel::MetricsFetch> got;
  const auto deadline = corvel::Clock::now() + std::chrono::seconds(5);
  boost::asio::co_spawn(
      io,
      [&]() -> corvel::awaitable<void> { got = co_await corvel::fetch_metrics(*client, url, deadline, max_bytes); },
      boost::asio::detached);
  io.run();
  io.restart();

  FUZZ_CHECK(got.has_value());
  const corvel::MetricsFetch& f = *got;
  FUZZ_CHECK(f.outcome != Outcome::timeout && f.outcome != Outcome::unreachable);
  if (f.outcome != Outcome::page) FUZZ_CHECK(f.body.empty());
  switch (f.outcome) {
    case Outcome::page:
      FUZZ_CHECK(f.status >= 200 && f.status <= 299 && f.body.size() <= max_bytes);
      break;
    case Outcome::absent:
      FUZZ_CHECK(f.status == 404 || f.status == 410);
      break;
    case Outcome::too_big:
      FUZZ_CHECK(f.status >= 200 && f.status <= 299);
      break;
    case Outcome::http_error:
      FUZZ_CHECK(f.status != 404 && f.status != 410 && (f.status < 200 || f.status > 299));
      break;
    default:
      break;
  }
  if (want) {
    if (f.outcome != want->outcome || f.body != want->body) {
      std::fprintf(stderr, "outcome %d status %u body %zu bytes, want outcome %d body %zu bytes\n",
                   static_cast<int>(f.outcome), f.status, f.body.size(), static_cast<int>(want->outcome),
                   want->body.size());
    }
    FUZZ_CHECK(f.outcome == want->outcome);
    FUZZ_CHECK(f.body == want->body);
  }
  if (f.outcome == Outcome::page) (void)corvel::gauges::parse_page(f.body);
  return 0;
}
