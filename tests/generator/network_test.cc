// The generator against a scripted peer: every failure reason as the reader
// decides it, connection reuse, TLS verification, GET, points and the probe.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "generator/fault_hooks.h"
#include "generator/point.h"
#include "generator/probe.h"
#include "ladder/point_metrics.h"
#include "generator/request.h"
#include "generator/stream.h"
#include "jsonval/write.h"
#include "script_server.h"

namespace corvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace corvel::testing;

const std::string kBody = R"({"prompt":"x"})";

void fill_small(Corpus& c) {
  for (int i = 0; i < 4; ++i) c.conversations.push_back("c" + std::to_string(i));
  c.probe_prompt = "probe";
  c.output_lens = std::vector<uint32_t>{2, 2, 2, 2};
  c.sampled = true;
}

class Net : public ::testing::Test {
 protected:
  Net() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    client_ = HttpClient::create(ioc_.get_executor()).value();
  }
  ~Net() override {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    client_.reset();
  }
  std::shared_ptr<HttpClient> client_with_ca(const std::string& ca) {
    return HttpClient::create(ioc_.get_executor(), HttpClientOptions{ca}).value();
  }
  // Results need not be default-constructible: carry them through an optional.
  template <typename T>
  T run(awaitable<T> a) {
    auto wrap = [](awaitable<T> inner) -> awaitable<std::optional<T>> { co_return co_await std::move(inner); };
    return *asio::co_spawn(ioc_, wrap(std::move(a)), asio::use_future).get();
  }
  void run(awaitable<void> a) { asio::co_spawn(ioc_, std::move(a), asio::use_future).get(); }
  RequestSample stream(HttpClient& client, const std::string& url, uint32_t max_tokens, Clock::duration limit = 2s,
                       std::optional<Clock::duration> budget = std::nullopt) {
    return run(stream_completion_with_timeout(client, url, kBody, max_tokens, limit, budget));
  }
  RequestSample stream(const ScriptServer& s, uint32_t max_tokens, Clock::duration limit = 2s,
                       std::optional<Clock::duration> budget = std::nullopt) {
    return stream(*client_, s.base_url() + "/v1/completions", max_tokens, limit, budget);
  }

  asio::io_context ioc_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
  std::shared_ptr<HttpClient> client_;
};

using R = RequestFailureReason;

TEST_F(Net, EachFailureReasonAsTheStreamDecides) {
  std::string deep = "data: " + std::string(20000, '{') + "\n";
  struct Case {
    const char* label;
    Script script;
    std::optional<R> want;
    Clock::duration limit = 400ms;
  } cases[] = {
      {"complete", full_stream(2), std::nullopt},
      {"garbage lines are ignored",
       {write(kHead200), write(chunk("data: {bad\n\xff\xfe\n" + deep + "\n: ping\n\n")), write(piece("a")),
        write(piece("b", "length")), write(sse("[DONE]") + kEnd)},
       std::nullopt},
      {"empty", {write(kHead200), write(sse("[DONE]") + kEnd)}, R::empty_response},
      {"head stalls", {pause(1500), write(kHead200)}, R::first_token_timeout},
      {"no content after head", {write(kHead200), pause(1500)}, R::first_token_timeout},
      {"silent after content", {write(kHead200), write(piece("a")), pause(1500)}, R::decode_timeout},
      {"reset before content", {write(kHead200), reset_conn()}, R::connection_interrupted},
      {"reset after content", {write(kHead200), write(piece("a")), reset_conn()}, R::connection_interrupted},
      {"clean end without finish", {write(kHead200), write(piece("a")), write(kEnd)}, R::connection_interrupted},
      {"invalid chunked coding", {write(kHead200), write(piece("a")), write("zz\r\nxx")}, R::connection_interrupted},
      {"stop with zero tokens", {write(kHead200), write(piece("a", "stop")), write(usage(0)), write(kEnd)},
       R::invalid_completion},
      {"endless line before content", {write(kHead200), flood(chunk(std::string(8192, 'x')))},
       R::first_token_timeout},
      {"endless line after content", {write(kHead200), write(piece("a")), flood(chunk(std::string(8192, 'x')))},
       R::decode_timeout},
      {"closed before head", {close_conn()}, R::connection_failed},
      {"broken head", {write("HTTP/1.1 2x\r\n\r\n")}, R::connection_failed},
  };
  for (Case& c : cases) {
    ScriptServer server({c.script});
    RequestSample s = stream(server, 2, c.limit);
    EXPECT_EQ(s.failure_reason, c.want) << c.label << " got "
                                        << (s.failure_reason ? failure_reason_name(*s.failure_reason) : "ok");
    EXPECT_EQ(s.ok, !c.want) << c.label;
    bool content = !c.want || *c.want == R::decode_timeout || *c.want == R::invalid_completion ||
                   std::string_view(c.label) == "reset after content" ||
                   std::string_view(c.label).starts_with("clean end") || std::string_view(c.label).starts_with("invalid chunked");
    EXPECT_EQ(s.ttft_ms.has_value(), content) << c.label;
    EXPECT_EQ(s.timed_out, c.want == R::first_token_timeout) << c.label;
  }
}

TEST_F(Net, CompleteStreamTimings) {
  ScriptServer server({full_stream(4)});
  RequestSample s = stream(server, 4);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.output_tokens, 4u);
  EXPECT_EQ(s.itl_ms.size(), 3u);
  EXPECT_TRUE(s.tpot_ms && s.e2el_ms && s.ttft_ms);
  EXPECT_GE(*s.e2el_ms, *s.ttft_ms);
  EXPECT_EQ(server.bodies(), std::vector<std::string>{kBody});
}

// A line split over two writes is parsed once, when its end arrives; several
// events in one write are all counted with gaps close to zero, and the reads
// that brought pieces are counted once each, whatever number they carried.
TEST_F(Net, SplitLinesAndSeveralEventsPerRead) {
  std::string two = piece("a") + piece("b");
  std::string split = piece("c", "length");
  ScriptServer server({{write(kHead200), write(two), pause(30), write(split.substr(0, 20)), pause(30),
                        write(split.substr(20)), write(sse("[DONE]") + kEnd)}});
  RequestSample s = stream(server, 3);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.output_tokens, 3u);
  ASSERT_EQ(s.itl_ms.size(), 2u);
  EXPECT_LT(s.itl_ms[0], 5.0);
  EXPECT_GE(s.itl_ms[1], 50.0);
  EXPECT_EQ(s.piece_reads, 2u);
}

TEST_F(Net, HttpErrorKeepsTheFirst4096Bytes) {
  std::string body(10000, 'e');
  body[0] = '\xff';
  ScriptServer server({{write("HTTP/1.1 503 Service Unavailable\r\ncontent-length: 10000\r\n\r\n" + body)}});
  RequestSample s = stream(server, 2);
  EXPECT_EQ(s.failure_reason, R::http_error);
  EXPECT_EQ(s.http_status, 503);
  EXPECT_EQ(*s.error_body, "\xEF\xBF\xBD" + std::string(4095, 'e'));
  EXPECT_FALSE(s.no_first_token);

  // An endless error body: only 4096 bytes are read, then the connection is dropped.
  ScriptServer flood_server({{write("HTTP/1.1 500 Oops\r\ncontent-length: 1073741824\r\n\r\n"),
                              flood(std::string(65536, 'e'))}});
  s = stream(flood_server, 2, 30s);
  EXPECT_EQ(s.http_status, 500);
  EXPECT_EQ(s.error_body->size(), 4096u);
}

TEST_F(Net, ConnectionFailures) {
  uint16_t closed_port;
  {
    ScriptServer gone({full_stream(1)});
    closed_port = gone.port();
  }
  for (std::string url : {"http://127.0.0.1:" + std::to_string(closed_port) + "/v1/completions",
                          std::string("not a url"), std::string("http://no-such-host.invalid/v1/completions")}) {
    RequestSample s = stream(*client_, url, 2);
    EXPECT_EQ(s.failure_reason, R::connection_failed) << url;
    EXPECT_FALSE(s.no_first_token);
    EXPECT_FALSE(s.timed_out);
  }
}

// The first-token deadline is the budget plus half a second when that is
// earlier than the limit; the engine here answers only after 3 s.
TEST_F(Net, BudgetBoundsTheFirstToken) {
  Script late = full_stream(2);
  late.insert(late.begin(), pause(3000));
  ScriptServer server({late});
  RequestSample s = stream(server, 2, 20s, 100ms);
  EXPECT_EQ(s.failure_reason, R::first_token_timeout);
  EXPECT_TRUE(s.no_first_token && s.timed_out);
}

TEST_F(Net, ReusesCleanConnectionsAndClosesAbandonedOnes) {
  // Limits far above any delay a loaded machine adds: what is checked here is
  // which connections are used, not how fast.
  ScriptServer server({full_stream(2)});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(stream(server, 2, 60s).ok);
  EXPECT_EQ(server.accepted(), 1);

  // "[DONE]" without the end of the body: the reader stops at once, and the
  // connection, abandoned mid-body, is not reused.
  Script unfinished{write(kHead200), write(piece("a", "length") + sse("[DONE]")), pause(20000)};
  ScriptServer server2({unfinished, full_stream(2)});
  auto t0 = Clock::now();
  EXPECT_TRUE(stream(server2, 2, 60s).ok);
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_TRUE(stream(server2, 2, 60s).ok);
  EXPECT_EQ(server2.accepted(), 2);

  // A pooled connection the server has since closed is replaced transparently.
  // Waiting for the close (not for a fixed time) makes sure the pooled
  // connection really is closed when it is taken.
  ScriptServer server3({{write(kHead200), write(piece("a", "length") + usage(2) + sse("[DONE]") + kEnd), close_conn()},
                        full_stream(2)});
  EXPECT_TRUE(stream(server3, 2, 60s).ok);
  for (auto until = Clock::now() + 60s; server3.closed() < 1 && Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(server3.closed(), 1);
  EXPECT_TRUE(stream(server3, 2, 60s).ok);
  EXPECT_EQ(server3.accepted(), 2);
}

// A stream read to "[DONE]" keeps its connection when the message ends in a
// write of its own (as uvicorn writes the chunked terminator), read outside the
// sample; what makes a connection unusable is counted by its cause.
TEST_F(Net, KeepsAConnectionWhoseMessageEndsApart) {
  const std::string last = piece("a", "length") + usage(2) + sse("[DONE]");
  const Script never_ended{write(kHead200), write(last), pause(20000)};
  struct Case {
    const char* label;
    Script script;
    int requests;
    int accepted;
    uint64_t close_asked, unended;
  } cases[] = {
      {"terminator apart", {write(kHead200), write(last), pause(50), write(kEnd)}, 3, 1, 0, 0},
      {"never ended", never_ended, 3, 3, 0, 3},
      // Past a few, the client stops waiting: the rest close at "[DONE]".
      {"never ended, given up", never_ended, 6, 6, 0, kUnendedBeforeGivingUp},
      {"flooded after [DONE]", {write(kHead200), write(last), flood(chunk(std::string(4096, 'x')))}, 3, 3, 0, 3},
      {"Connection: close",
       {write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n"
              "connection: close\r\n\r\n"),
        write(last + kEnd), close_conn()},
       3, 3, 3, 0},
  };
  for (const Case& c : cases) {
    ScriptServer server({c.script});
    std::shared_ptr<HttpClient> client = HttpClient::create(ioc_.get_executor()).value();
    for (int i = 0; i < c.requests; ++i) {
      RequestSample s = stream(*client, server.base_url() + "/v1/completions", 2, 60s);
      EXPECT_TRUE(s.ok) << c.label;
      // The wait for the message end is not the request's.
      ASSERT_TRUE(s.e2el_ms) << c.label;
      EXPECT_LT(*s.e2el_ms, 40.0) << c.label;
    }
    const ConnectionCounts counts = client->connection_counts();
    EXPECT_EQ(server.accepted(), c.accepted) << c.label;
    EXPECT_EQ(counts.opened, static_cast<uint64_t>(c.accepted)) << c.label;
    EXPECT_EQ(counts.close_asked, c.close_asked) << c.label;
    EXPECT_EQ(counts.unended, c.unended) << c.label;
  }
}

TEST_F(Net, HttpsVerifiesTheServer) {
  const TestPki& pki = test_pki();
  auto trusting = client_with_ca(pki.ca);
  ScriptServer good({full_stream(2)}, &pki.good);
  EXPECT_TRUE(stream(*trusting, good.base_url() + "/v1/completions", 2).ok);
  // By name: SNI and the DNS entry of the certificate.
  EXPECT_TRUE(stream(*trusting, "https://localhost:" + std::to_string(good.port()) + "/v1/completions", 2).ok);
  // The system's trust alone does not know the test CA.
  EXPECT_EQ(stream(*client_, good.base_url() + "/v1/completions", 2).failure_reason, R::connection_failed);
  // A certificate for another name.
  ScriptServer wrong({full_stream(2)}, &pki.wrong_name);
  EXPECT_EQ(stream(*trusting, wrong.base_url() + "/v1/completions", 2).failure_reason, R::connection_failed);
}

TEST_F(Net, GetReturnsStatusAndBodyWithinBounds) {
  ScriptServer server({{write("HTTP/1.1 404 Not Found\r\ncontent-length: 5\r\n\r\nhello")}});
  auto got = run(client_->get(server.base_url() + "/v1/models", 5s, 16));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->body, "hello");
  EXPECT_FALSE(run(client_->get(server.base_url() + "/metrics", 5s, 4)));

  ScriptServer stalled({{write("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhe"), pause(5000)}});
  EXPECT_FALSE(run(client_->get(stalled.base_url() + "/metrics", 200ms, 16)));
  EXPECT_FALSE(run(client_->get("bogus", 1s, 16)));
}

TEST_F(Net, PointOfHttp503) {
  Corpus corpus;
  fill_small(corpus);
  ScriptServer server({{write("HTTP/1.1 503 Service Unavailable\r\ncontent-length: 4\r\n\r\nbusy")}});
  Json m = point_metrics(run(run_point_records(*client_, server.base_url(), "m", corpus, 4, 20,
      PointOptions{.limit = 2s})), 20);
  EXPECT_EQ(m["completed"], 0);
  EXPECT_EQ(to_json(m["failure_counts"]), R"({"http_error":20})");
  EXPECT_EQ(to_json(m["http_status_counts"]), R"({"503":20})");
  EXPECT_EQ(m["num_prompts"], 20);
}

TEST_F(Net, PointWorkersAndOrder) {
  Corpus corpus;
  fill_small(corpus);
  ScriptServer server({full_stream(2)});
  // Concurrency 1 sends strictly in index order; concurrency 0 runs one worker.
  for (uint32_t concurrency : {0u, 1u}) {
    ScriptServer s({full_stream(2)});
    Json m = point_metrics(run(run_point_records(*client_, s.base_url(), "m", corpus, concurrency, 6,
        PointOptions{.limit = 2s})), 6);
    EXPECT_EQ(m["completed"], 6);
    EXPECT_EQ(m["total_output_tokens"], 12);
    std::vector<std::string> prompts;
    for (const std::string& b : s.bodies()) prompts.push_back(Json::parse(b)["prompt"]);
    EXPECT_EQ(prompts, (std::vector<std::string>{"c0", "c1", "c2", "c3", "c0", "c1"}));
  }
  // A huge concurrency sends each request once; no prompts sends nothing.
  Json m = point_metrics(run(run_point_records(*client_, server.base_url(), "m", corpus, 4294967295u, 3,
      PointOptions{.limit = 2s})), 3);
  EXPECT_EQ(m["completed"], 3);
  m = point_metrics(run(run_point_records(*client_, server.base_url(), "m", corpus, 8, 0,
      PointOptions{.limit = 2s})), 0);
  EXPECT_EQ(m["completed"], 0);
  EXPECT_EQ(m["num_prompts"], 0);
  EXPECT_EQ(server.bodies().size(), 3u);
}

// A fault of the harness inside a worker is not lost with its samples: the
// point ends once every worker has, then fails with it. Every request is still
// accounted for in the records of a point that succeeds.
TEST_F(Net, PointWorkerFaultFailsThePoint) {
  Corpus corpus;
  fill_small(corpus);
  ScriptServer server({full_stream(2)});
  PointProgress progress;
  PointRun ok = run(run_point_records(*client_, server.base_url(), "m", corpus, 3, 7,
                                      PointOptions{.limit = 2s, .progress = &progress}));
  ASSERT_EQ(ok.requests.size(), 7u);
  std::vector<uint64_t> indices;
  for (const RequestRecord& r : ok.requests) indices.push_back(r.index);
  std::sort(indices.begin(), indices.end());
  EXPECT_EQ(indices, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(progress.finished.load(), 7u);
  EXPECT_EQ(progress.output_tokens.load(), 14u);

  StreamTap throwing{[](void*, std::string_view) { throw std::runtime_error("instrument broke"); }, nullptr};
  EXPECT_THROW(run(run_point_records(*client_, server.base_url(), "m", corpus, 3, 7,
                                     PointOptions{.limit = 2s, .tap = &throwing})),
               std::runtime_error);
}

// A worker that cannot be started part-way leaves no worker behind: the two
// already streaming finish their requests and take no other, and only then does
// the point fail with the start-up fault.
TEST_F(Net, PointStartFailureWaitsForRunningWorkers) {
  Corpus corpus;
  fill_small(corpus);
  Script slow = full_stream(2);
  slow.insert(slow.begin() + 1, pause(300));  // each answer stays in flight a while
  ScriptServer server({slow});
  PointProgress progress;
  PointOptions options{.limit = 2s, .progress = &progress};
  fault_hooks::Hooks hooks;
  hooks.before_worker_start = [&progress](size_t started) {
    if (started < 2) return;
    // The third start fails once both running workers hold a request.
    for (auto until = std::chrono::steady_clock::now() + 2s;
         progress.started.load() < 2 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    throw std::runtime_error("cannot start a worker");
  };
  fault_hooks::Scoped installed(std::move(hooks));
  // The fault's words are taken on the runtime thread: an exception handed to
  // this thread through the future is freed by whichever thread lets go of it
  // last, ordered by a reference count in the uninstrumented libstdc++, which
  // the thread sanitizer cannot see and reports as a race.
  auto point = [&]() -> awaitable<std::string> {
    std::string what = "the point did not fail";
    try {
      co_await run_point_records(*client_, server.base_url(), "m", corpus, 4, 7, options);
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    co_return what;
  };
  EXPECT_EQ(run(point()), "cannot start a worker");
  EXPECT_EQ(progress.started.load(), 2u);
  EXPECT_EQ(progress.finished.load(), 2u);
  EXPECT_EQ(server.bodies().size(), 2u);
}

TEST_F(Net, WarmupAndProbe) {
  Corpus corpus;
  fill_small(corpus);
  ScriptServer server({full_stream(32)});
  run(warmup(*client_, server.base_url(), "m", corpus));
  auto bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(Json::parse(bodies[4])["prompt"], "Warmup request 4.");
  EXPECT_EQ(Json::parse(bodies[4])["max_tokens"], 32);

  auto ok = run(run_probe(*client_, server.base_url(), "m", corpus, 10000, 32));
  ASSERT_TRUE(ok.ok() && ok->result);
  EXPECT_EQ(ok->result->output_tokens, 32u);
  EXPECT_TRUE(ok->result->itl_ms && ok->result->ttft_ms);

  Script late = full_stream(32);
  late.insert(late.begin(), pause(3000));
  ScriptServer silent({late});
  ::testing::internal::CaptureStderr();
  auto timed = run(run_probe_with_limit(*client_, silent.base_url(), "m", corpus, 100.9, 32, 20s));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[bench] probe request failed: \"first_token_timeout\"\n");
  ASSERT_TRUE(timed.ok() && timed->result);
  EXPECT_TRUE(timed->result->timed_out);

  ScriptServer broken({{write("HTTP/1.1 500 Internal\r\ncontent-length: 6\r\n\r\n boom ")}});
  ::testing::internal::CaptureStderr();
  auto err = run(run_probe(*client_, broken.base_url(), "m", corpus, 10000, 32));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().payload(), "probe request failed with HTTP 500: boom");
}

}  // namespace
}  // namespace corvel
