// The reactor's own choices: the connections of a point outlive its session
// for the next one, over http and https, and its loops share their time fairly.
// Failure reasons, deadlines, retries and bounds are checked by the network and
// hostile-engine tests, which run on it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "generator/open_loop.h"
#include "generator/point.h"
#include "generator/reactor.h"
#include "records/lag_ticks.h"
#include "script_server.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;
using namespace corvel::testing;

// Sets an environment variable for one test and restores what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A point's runtime, client and a corpus of four two-token prompts.
struct PointRig {
  explicit PointRig(HttpClientOptions options = {}) {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    client = HttpClient::create(ioc.get_executor(), std::move(options)).value();
    for (int i = 0; i < 4; ++i) corpus.conversations.push_back("c" + std::to_string(i));
    corpus.output_lens = std::vector<uint32_t>{2, 2, 2, 2};
    corpus.sampled = true;
  }
  ~PointRig() {
    client.reset();
    work.reset();
    for (auto& t : threads) t.join();
  }
  PointRun point(const std::string& base_url, uint32_t concurrency, uint32_t prompts, Clock::duration limit) {
    return boost::asio::co_spawn(ioc, run_point_records(*client, base_url, "m", corpus, concurrency, prompts,
                                                        PointOptions{.limit = limit}),
                                 boost::asio::use_future)
        .get();
  }

  boost::asio::io_context ioc{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  std::shared_ptr<HttpClient> client;
  Corpus corpus;
};

TEST(Reactor, PointsReuseTheConnectionsOfTheSessionBefore) {
  PointRig rig;
  ScriptServer server({full_stream(2)});
  for (int point = 0; point < 2; ++point) {
    PointRun run = rig.point(server.base_url(), 2, 6, 5s);
    ASSERT_EQ(run.requests.size(), 6u);
    for (const RequestRecord& r : run.requests) EXPECT_TRUE(r.sample.ok) << "point " << point << " #" << r.index;
  }
  // Two workers, two connections, kept from the first session for the second.
  EXPECT_EQ(server.accepted(), 2);
}

// Over https the same: a TLS session per worker, kept with its socket from one
// session to the next (a handshake is not paid again inside a request's TTFT);
// a certificate that does not verify fails every request as a connection
// failure with no words of the system, as it always has.
TEST(Reactor, HttpsPointsKeepTheirSessionsAndRefuseWhatDoesNotVerify) {
  const TestPki& pki = test_pki();
  PointRig rig(HttpClientOptions{.extra_ca_file = pki.ca, .api_key = {}});
  ScriptServer server({full_stream(2)}, &pki.good);
  for (const std::string& base : {server.base_url(), "https://localhost:" + std::to_string(server.port())}) {
    for (int point = 0; point < 2; ++point) {
      PointRun run = rig.point(base, 2, 6, 5s);
      ASSERT_EQ(run.requests.size(), 6u);
      for (const RequestRecord& r : run.requests) EXPECT_TRUE(r.sample.ok) << base << " point " << point;
    }
  }
  // Two workers per spelling: the host names differ, so do the pools.
  EXPECT_EQ(server.accepted(), 4);

  ScriptServer wrong({full_stream(2)}, &pki.wrong_name);
  PointRun run = rig.point(wrong.base_url(), 2, 4, 5s);
  ASSERT_EQ(run.requests.size(), 4u);
  for (const RequestRecord& r : run.requests) {
    EXPECT_EQ(r.sample.failure_reason, RequestFailureReason::connection_failed);
    EXPECT_FALSE(r.sample.os_error);
  }

  // A peer that takes the connection and never answers the handshake: every
  // request ends at its first-token deadline, none waits longer.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto began = Clock::now();
  PointRun frozen = rig.point("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), 2, 2, 300ms);
  EXPECT_LT(Clock::now() - began, 5s);
  ::close(silent);
  ASSERT_EQ(frozen.requests.size(), 2u);
  for (const RequestRecord& r : frozen.requests)
    EXPECT_EQ(r.sample.failure_reason, RequestFailureReason::first_token_timeout);
}

// A point through a host name runs as through its address: the same workers on
// the reactor, the same connections kept (every address of the name is tried
// in turn: where localhost is also ::1, the engine here listens on 127.0.0.1
// only).
TEST(Reactor, AHostNameRunsAsItsAddress) {
  PointRig rig;
  ScriptServer server({full_stream(2)});
  const std::string by_name = "http://localhost:" + std::to_string(server.port());
  for (int point = 0; point < 2; ++point) {
    PointRun run = rig.point(by_name, 2, 6, 5s);
    ASSERT_EQ(run.requests.size(), 6u);
    for (const RequestRecord& r : run.requests) EXPECT_TRUE(r.sample.ok) << "point " << point << " #" << r.index;
  }
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(rig.client->connection_counts().opened, 2u);
}

// A name that does not resolve fails the point's requests as connection
// failures that say so, at once: nothing is sent, nothing waits for a deadline.
TEST(Reactor, ANameThatDoesNotResolveIsSaid) {
  PointRig rig;
  PointRun run = rig.point("http://no-such-host.invalid:8000", 2, 4, 60s);
  ASSERT_EQ(run.requests.size(), 4u);
  for (const RequestRecord& r : run.requests) {
    EXPECT_EQ(r.sample.failure_reason, RequestFailureReason::connection_failed);
    EXPECT_EQ(r.sample.os_error, "the host name did not resolve");
  }
}

// A peer that floods one stream with an endless line does not hold back the
// other stream on the same loop: that one is read meanwhile and ends inside its
// deadline, while the flooded one times out.
TEST(Reactor, AFloodedStreamDoesNotHoldBackTheOthersOnItsLoop) {
  ScopedEnv one_loop("CORVEL_IO_THREADS", "1");
  PointRig rig;
  ScriptServer server({{write(kHead200), flood(chunk(std::string(16384, 'x')))}, full_stream(2)});
  PointRun run = rig.point(server.base_url(), 2, 2, 1500ms);
  ASSERT_EQ(run.requests.size(), 2u);
  int ok = 0, timed_out = 0;
  for (const RequestRecord& r : run.requests) {
    ok += r.sample.ok;
    timed_out += r.sample.failure_reason == RequestFailureReason::first_token_timeout;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(timed_out, 1);
}

// While a session runs, its loop hosts the point's lag ticks: it counts them
// between reads, and a loop held up (here by a feed that blocks it) shows as
// lateness, which is what the distortion watch is there to see.
TEST(Reactor, ItsLoopHostsTheLagTicksAndShowsItsOwnLateness) {
  ScopedEnv one_loop("CORVEL_IO_THREADS", "1");
  PointRig rig;
  ScriptServer server({full_stream(2)});
  auto ticks = std::make_shared<LagTicks>(2ms, LagTicks::When::always);
  set_metered(ticks);
  struct Feed : reactor::StreamFeed {
    std::string url, body = "{}";
    int left = 12;
    bool hosted_meanwhile = true;
    std::shared_ptr<LagTicks> ticks;
    bool next(reactor::StreamJob& job) override {
      if (left-- == 0) return false;
      job = reactor::StreamJob{.url = url, .body = body, .max_tokens = 2, .limit = 5s};
      return true;
    }
    void finished(const reactor::StreamJob&, RequestSample) override {
      hosted_meanwhile = hosted_meanwhile && ticks->hosted();
      std::this_thread::sleep_for(left == 6 ? 40ms : 3ms);
    }
  } feed;
  feed.url = server.base_url() + "/v1/completions";
  feed.ticks = ticks;
  auto run = [&]() -> awaitable<std::exception_ptr> {
    auto opened = reactor::Session::open(*rig.client, 1).value();
    reactor::Session& session = *opened;
    session.add_worker(feed);
    co_return co_await session.finish();
  };
  EXPECT_FALSE(boost::asio::co_spawn(rig.ioc, run(), boost::asio::use_future).get());
  clear_metered(ticks.get());
  EXPECT_TRUE(feed.hosted_meanwhile);
  EXPECT_FALSE(ticks->hosted());  // given back when the session ended
  EXPECT_GE(ticks->ticks(), 5u);
  ASSERT_TRUE(ticks->lag_ms().quantile(1.0));
  EXPECT_GE(*ticks->lag_ms().quantile(1.0), 30.0);
}

// A fault of the harness inside a one-shot request (here a tap that throws)
// ends that request as the fault: an awaited one rethrows it, a sent one tells
// its feed, and the slot takes the next request as if nothing had happened.
TEST(Reactor, AHarnessFaultEndsAOneShotRequestAndFreesItsSlot) {
  ScopedEnv one_loop("CORVEL_IO_THREADS", "1");
  PointRig rig;
  ScriptServer server({full_stream(2)});
  const std::string url = server.base_url() + "/v1/completions", body = "{}";
  const StreamTap throwing{[](void*, std::string_view) { throw std::runtime_error("tap fault"); }, nullptr};
  struct Feed : reactor::StreamFeed {
    std::promise<std::string> told;
    bool next(reactor::StreamJob&) override { return false; }
    void finished(const reactor::StreamJob&, RequestSample s) override { told.set_value(s.ok ? "ok" : "failed"); }
    void faulted(const reactor::StreamJob&, std::exception_ptr) override { told.set_value("faulted"); }
  } sent_faulty, sent_fine;
  auto run = [&]() -> awaitable<std::string> {
    auto opened = reactor::Session::open(*rig.client, 1, reactor::Session::Pool::client).value();
    reactor::Session& session = *opened;
    std::string seen;
    try {
      co_await session.stream(reactor::StreamJob{.url = url, .body = body, .max_tokens = 2, .limit = 5s,
                                                 .tap = &throwing});
      seen += "resumed;";
    } catch (const std::runtime_error& e) {
      seen += std::string(e.what()) + ";";
    }
    RequestSample fine = co_await session.stream(reactor::StreamJob{.url = url, .body = body, .max_tokens = 2,
                                                                    .limit = 5s});
    seen += fine.ok ? "ok;" : "failed;";
    session.send(sent_faulty, reactor::StreamJob{.url = url, .body = body, .max_tokens = 2, .limit = 5s,
                                                 .tap = &throwing},
                 reactor::Staged{});
    session.send(sent_fine, reactor::StreamJob{.url = url, .body = body, .max_tokens = 2, .limit = 5s},
                 reactor::Staged{});
    std::exception_ptr fault = co_await session.finish();
    seen += fault ? "fault" : "no fault";
    co_return seen;
  };
  // Hung before: the awaited request never resumed.
  auto result = boost::asio::co_spawn(rig.ioc, run(), boost::asio::use_future);
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get(), "tap fault;ok;fault");
  auto faulty = sent_faulty.told.get_future(), fine = sent_fine.told.get_future();
  ASSERT_EQ(faulty.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(faulty.get(), "faulted");
  EXPECT_EQ(fine.get(), "ok");
}


// Open descriptors of this process.
int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

// Out of descriptors where a point sets up its loops: the point sends nothing
// and carries the run's error in the words the run ends with (a loop opened
// before the one that failed closes with it); one request alone (the warm-up's,
// the probe's) fails as this machine's shortage. Nothing is left open after.
TEST(Reactor, LoopsWithoutDescriptorsEndThePointWithTheMachinesLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  PointRig rig;
  const std::string url = "http://127.0.0.1:9/v1/completions";
  struct Case {
    int left;  // descriptors left free
    const char* what;
  };
  const Case cases[] = {{0, "reactor epoll"}, {2, "reactor epoll"}, {3, "reactor eventfd"}};
  ScopedEnv two_loops("CORVEL_IO_THREADS", "2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    const int before = open_descriptors();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(before + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    for (int i = 0; i < c.left; ++i) {
      ::close(held.back());
      held.pop_back();
    }

    const PointRun closed = rig.point("http://127.0.0.1:9", 2, 2, 5s);
    std::vector<ScheduledRequest> scheduled{{PreparedRequest{url, "{}", 2}, 0, 0.0},
                                            {PreparedRequest{url, "{}", 2}, 1, 0.0}};
    const OpenLoopRun open = boost::asio::co_spawn(rig.ioc, run_open_loop_prepared(*rig.client, scheduled, 2u),
                                                   boost::asio::use_future)
                                 .get();
    const RequestSample one =
        boost::asio::co_spawn(rig.ioc, stream_completion(*rig.client, url, "{}", 2, std::nullopt),
                              boost::asio::use_future)
            .get();
    for (int fd : held) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    const std::string words = std::string("usage error: the harness ran short of its own resources: ") + c.what +
                              ": Too many open files. Raise the open-file limit (`ulimit -n`) or lower the "
                              "concurrency (maxParallel, arrival.maxConcurrency)";
    EXPECT_TRUE(closed.requests.empty());
    ASSERT_TRUE(closed.harness_error);
    EXPECT_EQ(closed.harness_error->display(), words);
    EXPECT_TRUE(open.records.empty());
    ASSERT_TRUE(open.harness_error);
    EXPECT_EQ(open.harness_error->display(), words);
    // One request takes one loop: only with nothing left does it go without.
    if (c.left == 0) {
      EXPECT_EQ(one.failure_reason, RequestFailureReason::connection_failed);
      EXPECT_TRUE(one.local_shortage);
      EXPECT_EQ(one.os_error, "reactor epoll: Too many open files");
    }
    EXPECT_EQ(open_descriptors(), before);
  }
}


// An https engine that misbehaves at the TLS layer: one connection at a time,
// each handshaken with `files` and its request read, then `act` on the session.
// Stops with the test: the accept loop polls a flag.
class HostileTls {
 public:
  HostileTls(const TlsFiles& files, std::function<void(SSL*, int)> act, int max_tls = 0) : act_(std::move(act)) {
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (max_tls) SSL_CTX_set_max_proto_version(ctx_, max_tls);
    SSL_CTX_use_certificate_chain_file(ctx_, files.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, files.key.c_str(), SSL_FILETYPE_PEM);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileTls() {
    stop_.store(true);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{2, 0};  // a client that has gone does not hold the server
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        act_(ssl, fd);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::function<void(SSL*, int)> act_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void tls_send(SSL* ssl, std::string_view text) {
  while (!text.empty()) {
    const int n = SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The answer up to its first piece, then whatever the case does.
void first_piece(SSL* ssl) { tls_send(ssl, std::string(kHead200) + piece("t")); }

void rest_of_answer(SSL* ssl) { tls_send(ssl, piece("t", "length") + usage(2) + sse("[DONE]") + kEnd); }

// A server certificate whose chain is far past what a client takes (OpenSSL's
// bound on a certificate message is 100 KiB): the CA repeated after it.
TlsFiles huge_chain(const TestPki& pki) {
  const auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string chain = slurp(pki.good.cert);
  const std::string ca = slurp(pki.ca);
  while (chain.size() < 400'000) chain += ca;
  const std::string path = pki.dir + "/huge_chain.pem";
  std::ofstream(path) << chain;
  return TlsFiles{path, pki.good.key};
}

// Each way an https engine can misbehave under the HTTP layer ends every
// request of a point with a reason, within the request's limit, and leaves no
// descriptor behind once the client has gone.
TEST(Reactor, HttpsEnginesThatMisbehaveEndEachRequestWithAReason) {
  const TestPki& pki = test_pki();
  const TlsFiles huge = huge_chain(pki);
  struct Case {
    const char* name;
    const TlsFiles* files;
    std::function<void(SSL*, int)> act;
    int max_tls;  // 0: whatever both sides take
    std::optional<RequestFailureReason> reason;  // nullopt: the request succeeds
  };
  const Case cases[] = {
      {"closes after the handshake", &pki.good, [](SSL*, int) {}, 0, RequestFailureReason::connection_failed},
      {"sends close_notify before the head", &pki.good, [](SSL* ssl, int) { SSL_shutdown(ssl); }, 0,
       RequestFailureReason::connection_failed},
      {"sends close_notify mid-stream", &pki.good,
       [](SSL* ssl, int) {
         first_piece(ssl);
         SSL_shutdown(ssl);
       },
       0, RequestFailureReason::connection_interrupted},
      {"sends a record that is not TLS mid-stream", &pki.good,
       [](SSL* ssl, int fd) {
         first_piece(ssl);
         const char junk[] = "\x17\x03\x03\x00\x20garbage-garbage-garbage-garbage!";
         [[maybe_unused]] ssize_t w = ::send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL);
       },
       0, RequestFailureReason::connection_interrupted},
      {"updates its keys mid-stream (TLS 1.3)", &pki.good,
       [](SSL* ssl, int) {
         first_piece(ssl);
         SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
         rest_of_answer(ssl);
       },
       0, std::nullopt},
      {"renegotiates mid-stream (TLS 1.2)", &pki.good,
       [](SSL* ssl, int) {
         first_piece(ssl);
         SSL_renegotiate(ssl);
         SSL_do_handshake(ssl);
         rest_of_answer(ssl);
       },
       TLS1_2_VERSION, std::nullopt},
      {"sends a certificate chain past any client's bound", &huge, [](SSL* ssl, int) { rest_of_answer(ssl); }, 0,
       RequestFailureReason::connection_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = open_descriptors();
    {
      HostileTls server(*c.files, c.act, c.max_tls);
      PointRig rig(HttpClientOptions{.extra_ca_file = pki.ca, .api_key = {}});
      const auto began = Clock::now();
      PointRun run = rig.point(server.base_url(), 1, 2, 3s);
      EXPECT_LT(Clock::now() - began, 7s);
      ASSERT_EQ(run.requests.size(), 2u);
      for (const RequestRecord& r : run.requests) {
        if (c.reason) {
          EXPECT_EQ(r.sample.failure_reason, c.reason) << "#" << r.index;
        } else {
          EXPECT_TRUE(r.sample.ok) << "#" << r.index << " "
                                   << failure_reason_name(r.sample.failure_reason.value_or(
                                          RequestFailureReason::connection_failed));
        }
      }
    }
    EXPECT_EQ(open_descriptors(), before);
  }
}

}  // namespace
}  // namespace corvel
