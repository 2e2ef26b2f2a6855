// The HTTP client against peers that stop answering at the worst moment, and
// its API key: every wait of an exchange ends at the exchange's deadline, and a
// key travels only as the one Authorization header it is meant to be.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "generator/http_client.h"
#include "script_server.h"

namespace corvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace corvel::testing;
using Open = HttpExchange::Open;

// A loopback port whose connections the kernel accepts but nobody ever reads
// or answers: an engine frozen before its first byte.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

awaitable<Open> open_with_deadline(std::shared_ptr<HttpClient> client, std::string url, Clock::duration after) {
  HttpExchange ex(*client);
  co_return co_await ex.open(HttpExchange::Method::post, url, R"({"prompt":"x"})", Clock::now() + after);
}

class Bounds : public ::testing::Test {
 protected:
  Bounds() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Bounds() override {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  std::shared_ptr<HttpClient> client(HttpClientOptions options = {}) {
    return HttpClient::create(ioc_.get_executor(), std::move(options)).value();
  }

  asio::io_context ioc_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
};

// The deadline passes while the exchange's strand is busy, so the timer is
// handled between two steps of the exchange, when no socket operation is
// pending. The engine then sends the first line of its answer and freezes.
// A deadline that only cancelled pending operations was lost there, and the
// exchange waited for the rest of the head for as long as the engine held the
// connection (here 8 s; a real engine stuck forever hung the run).
TEST_F(Bounds, DeadlineThatPassesBetweenStepsStillEndsTheExchange) {
  ScriptServer server({{write("HTTP/1.1 200 OK\r\n"), pause(8000)}});
  auto strand = asio::make_strand(ioc_);
  auto start = Clock::now();
  std::future<Open> opened =
      asio::co_spawn(strand, open_with_deadline(client(), server.base_url() + "/v1/completions", 100ms),
                     asio::use_future);
  // Queued behind the exchange's first step: everything after it waits on the strand.
  asio::post(strand, [] { std::this_thread::sleep_for(400ms); });
  ASSERT_EQ(opened.wait_for(6s), std::future_status::ready) << "the exchange outlived its deadline";
  EXPECT_EQ(opened.get(), Open::timeout);
  EXPECT_LT(Clock::now() - start, 6s);
}

// Frozen before the first byte: the connection is made but the TLS handshake
// and, over plain http, the response head never come. Both end at the deadline.
TEST_F(Bounds, EngineFrozenBeforeItsFirstByte) {
  SilentPeer peer;
  for (const char* scheme : {"https", "http"}) {
    std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(peer.port()) + "/v1/completions";
    auto start = Clock::now();
    Open r = asio::co_spawn(asio::make_strand(ioc_), open_with_deadline(client(), url, 300ms), asio::use_future).get();
    EXPECT_EQ(r, Open::timeout) << scheme;
    EXPECT_LT(Clock::now() - start, 10s) << scheme;
  }
}

// The key is one Authorization header on POSTs and GETs alike; without it the
// request head is what it always was.
TEST_F(Bounds, ApiKeyIsOneBearerHeaderOnEveryRequest) {
  ScriptServer server({full_stream(1)});
  std::string url = server.base_url() + "/v1/completions";
  auto keyed = client(HttpClientOptions{.extra_ca_file = {}, .api_key = "sk-test.KEY_123"});
  auto post = [&](std::shared_ptr<HttpClient> c) {
    return asio::co_spawn(asio::make_strand(ioc_), open_with_deadline(c, url, 20s), asio::use_future).get();
  };
  ASSERT_EQ(post(keyed), Open::ok);
  ASSERT_TRUE(asio::co_spawn(ioc_, keyed->get(server.base_url() + "/metrics", 20s, 1 << 20), asio::use_future)
                  .get()
                  .has_value());
  ASSERT_EQ(post(client()), Open::ok);
  std::vector<std::string> heads = server.heads();
  ASSERT_EQ(heads.size(), 3u);
  const std::string port = std::to_string(server.port());
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(heads[i].find("\r\nAuthorization: Bearer sk-test.KEY_123\r\n"), std::string::npos) << heads[i];
    EXPECT_EQ(heads[i].find("Bearer", heads[i].find("Bearer") + 1), std::string::npos) << "sent twice";
  }
  EXPECT_EQ(heads[2],
            "POST /v1/completions HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                "\r\ncontent-type: application/json\r\ncontent-length: 14\r\n\r\n");
}

TEST_F(Bounds, ApiKeyWithControlBytesIsRefusedWithoutShowingIt) {
  for (std::string key : {std::string("abc\r\nX-Injected: 1"), std::string("abc\n"), std::string("a\tb"), std::string("a\x7f"),
                          std::string("a\0b", 3)}) {
    auto made = HttpClient::create(ioc_.get_executor(), HttpClientOptions{.extra_ca_file = {}, .api_key = key});
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind(), BenchError::Kind::Usage);
    EXPECT_NE(made.error().display().find("GPU_CORVEL_API_KEY"), std::string::npos);
    EXPECT_EQ(made.error().display().find("abc"), std::string::npos);
  }
}

// Only a key that would cross the network in clear is warned about.
TEST(ApiKeyWarning, PlainHttpOutsideLoopbackOnly) {
  struct Case {
    const char* url;
    const char* key;
    bool warned;
  };
  const Case cases[] = {
      {"http://10.1.2.3:8000", "k", true},         {"http://engine.example:8000/v1", "k", true},
      {"http://[fd00::1]:8000", "k", true},         {"https://engine.example", "k", false},
      {"http://127.0.0.1:8000", "k", false},        {"http://127.9.9.9", "k", false},
      {"http://localhost:8000", "k", false},        {"http://LOCALHOST", "k", false},
      {"http://[::1]:8000", "k", false},            {"http://[::ffff:127.0.0.1]", "k", false},
      {"http://engine.example:8000", "", false},    {"http://localhost.example", "k", true},
  };
  for (const Case& c : cases) {
    std::optional<std::string> w = api_key_warning(HttpClientOptions{.extra_ca_file = {}, .api_key = c.key}, c.url);
    EXPECT_EQ(w.has_value(), c.warned) << c.url;
    if (w) {
      EXPECT_EQ(w->rfind("[bench] ", 0), 0u);
      EXPECT_NE(w->find("unencrypted"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace corvel
