// The open-loop runner against a scripted engine that is slower than the
// schedule: every request goes out at its instant whatever the engine does, a
// cap is never exceeded and releases its queue in order, and the wait behind
// the cap is kept as the request's lateness. Requests the pacing thread writes
// itself on pooled connections (or spares opened ahead of need) arrive whole,
// and a pooled connection the engine dropped costs no request.
#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "generator/open_loop.h"
#include "script_server.h"

namespace corvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace corvel::testing;

class OpenLoop : public ::testing::Test {
 protected:
  OpenLoop() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    client_ = HttpClient::create(ioc_.get_executor()).value();
    for (int i = 0; i < 4; ++i) corpus_.conversations.push_back("c" + std::to_string(i));
    corpus_.output_lens = std::vector<uint32_t>{2, 2, 2, 2};
    corpus_.sampled = true;
  }
  ~OpenLoop() override {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  std::future<OpenLoopRun> start(const ScriptServer& s, size_t n, double gap_s, std::optional<uint32_t> cap,
                                  PointProgress* progress = nullptr) {
    // The runner borrows the schedule and the address, so they live in the fixture.
    base_url_ = s.base_url();
    offsets_.clear();
    for (size_t i = 0; i < n; ++i) offsets_.push_back(i * gap_s);
    return asio::co_spawn(ioc_, run_open_loop(*client_, base_url_, "m", corpus_, offsets_, cap, 5s, progress),
                          asio::use_future);
  }
  OpenLoopRun run(const ScriptServer& s, size_t n, double gap_s, std::optional<uint32_t> cap) {
    return start(s, n, gap_s, cap).get();
  }
  // The most requests in flight at once, from the instants the client saw.
  static int most_in_flight(const OpenLoopRun& r) {
    std::vector<std::pair<double, int>> edges;
    for (const OpenLoopRecord& x : r.records) {
      edges.push_back({x.sent_s, +1});
      edges.push_back({x.ended_s, -1});
    }
    std::sort(edges.begin(), edges.end());  // an end before a start at the same instant
    int now = 0, most = 0;
    for (auto& [t, d] : edges) most = std::max(most, now += d);
    return most;
  }
  static std::map<std::string, int> prompts(const ScriptServer& s) {
    std::map<std::string, int> count;
    for (const std::string& b : s.bodies()) ++count[Json::parse(b)["prompt"].get<std::string>()];
    return count;
  }

  asio::io_context ioc_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
  std::shared_ptr<HttpClient> client_;
  Corpus corpus_;
  std::vector<double> offsets_;
  std::string base_url_;
};

Script slow_answer(int ms) {
  Script s = full_stream(2);
  s.insert(s.begin(), pause(ms));
  return s;
}

// 20 requests due within 380 ms to an engine that takes a second each: none
// waits for another (all are in flight at once), none is skipped, and they
// cycle through the corpus.
TEST_F(OpenLoop, NothingSkippedWhenTheEngineIsSlower) {
  ScriptServer server({slow_answer(1000)});
  OpenLoopRun r = run(server, 20, 0.02, std::nullopt);
  ASSERT_EQ(r.records.size(), 20u);
  for (size_t i = 0; i < r.records.size(); ++i) {
    const OpenLoopRecord& x = r.records[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(x.index, i);
    EXPECT_TRUE(x.finished && x.sample.ok);
    EXPECT_FALSE(x.held);
    EXPECT_DOUBLE_EQ(x.intended_s, i * 0.02);
    EXPECT_GE(x.sent_s, x.intended_s);  // never early
  }
  EXPECT_EQ(most_in_flight(r), 20);
  // The engine holds every connection it is given, so only the spares the
  // runner opens ahead of need let the pacer write the requests itself: at
  // least half of those due 200 ms or more into the point, by which time even
  // a crowded host has connected the first batches.
  std::string writers;  // P: the pacer wrote it, t: its task did
  for (const OpenLoopRecord& x : r.records) writers += x.sent_by_pacer ? 'P' : 't';
  EXPECT_GE(std::count(writers.begin() + 10, writers.end(), 'P'), 5) << writers;
  EXPECT_EQ(prompts(server), (std::map<std::string, int>{{"c0", 5}, {"c1", 5}, {"c2", 5}, {"c3", 5}}));
  EXPECT_GE(r.duration_s, 1.38);
}

// A cap of 2 with answers of 60 ms and a request due every 5 ms: never more
// than two in flight, the queue drains in schedule order, and every request
// the cap held carries its wait.
TEST_F(OpenLoop, CapHoldsTheRestInOrder) {
  ScriptServer server({slow_answer(60)});
  OpenLoopRun r = run(server, 8, 0.005, 2u);
  ASSERT_EQ(r.records.size(), 8u);
  EXPECT_EQ(most_in_flight(r), 2);
  for (size_t i = 0; i < r.records.size(); ++i) {
    const OpenLoopRecord& x = r.records[i];
    SCOPED_TRACE(i);
    EXPECT_TRUE(x.finished && x.sample.ok);
    EXPECT_GE(x.released_s, x.intended_s);
    EXPECT_GE(x.sent_s, x.released_s);
    if (i > 0) {
      const OpenLoopRecord& before = r.records[i - 1];
      EXPECT_GE(x.released_s, before.released_s);  // first in, first out
      // What the pacer writes leaves in that order too; a request that found no
      // idle connection leaves when its task runs, which a busy host delays.
      if (x.sent_by_pacer && before.sent_by_pacer) {
        EXPECT_GE(x.sent_s, before.sent_s);
      }
    }
    // Requests 2.. find both places taken; each pair frees them ~60 ms later,
    // and gives back the connection the pacer then writes on.
    if (i >= 2) {
      EXPECT_TRUE(x.held);
      EXPECT_TRUE(x.sent_by_pacer);
      EXPECT_GT(x.sent_s - x.intended_s, 0.04 * (i / 2));
    }
  }
  EXPECT_EQ(server.bodies().size(), 8u);
}

// The live counters while a cap of one holds a backlog: one request out, the
// rest waiting; the point's clock is there for a watcher to tell how many are
// due; at the end every request is counted once. The engine holds its first
// answer until the test has looked, however late the host lets it look.
TEST_F(OpenLoop, LiveCountersShowTheBacklog) {
  auto first_answer = std::make_shared<Gate>();
  Script held = full_stream(2);
  held.insert(held.begin(), hold(first_answer));
  ScriptServer server({held, full_stream(2)});
  PointProgress progress;
  progress.reset(99);  // a previous point's figures, to be replaced
  progress.started = 50;
  std::future<OpenLoopRun> done = start(server, 4, 0.005, 1u, &progress);
  auto backlog_due = [&progress] {
    const int64_t clock = progress.clock_ns.load();
    return clock != 0 && progress.started.load() == 1 &&
           Clock::now().time_since_epoch() > std::chrono::nanoseconds(clock) + 20ms;  // all four instants passed
  };
  for (auto until = Clock::now() + 30s; !backlog_due() && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(backlog_due());
  EXPECT_EQ(progress.total.load(), 4u);
  EXPECT_EQ(progress.started.load(), 1u);
  EXPECT_EQ(progress.finished.load(), 0u);
  first_answer->open();
  OpenLoopRun r = done.get();
  ASSERT_EQ(r.records.size(), 4u);
  EXPECT_EQ(progress.clock_ns.load(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(r.started.time_since_epoch()).count());
  EXPECT_EQ(progress.started.load(), 4u);
  EXPECT_EQ(progress.finished.load(), 4u);
  EXPECT_EQ(progress.failed.load(), 0u);
  EXPECT_EQ(progress.output_tokens.load(), 8u);
}

// A second point on the connections the first left in the pool: the pacing
// thread writes its requests itself, a request larger than the socket takes at
// once arrives whole (the rest written by its task), and the one whose pooled
// connection the engine drops without answering goes out again on a fresh
// connection instead of failing.
TEST_F(OpenLoop, PacerWrittenRequestsArriveWholeAndSurviveADroppedConnection) {
  corpus_.conversations[1] = std::string(4 << 20, 'x');
  ScriptServer server({full_stream(2), full_stream(2), {close_conn()}, full_stream(2)});
  OpenLoopRun first = run(server, 2, 0.05, std::nullopt);
  ASSERT_EQ(first.records.size(), 2u);
  OpenLoopRun second = run(server, 3, 0.05, std::nullopt);
  ASSERT_EQ(second.records.size(), 3u);
  int by_pacer = 0;
  for (const OpenLoopRecord& x : second.records) {
    SCOPED_TRACE(x.index);
    EXPECT_TRUE(x.finished && x.sample.ok) << failure_reason_name(x.sample.failure_reason.value_or(RequestFailureReason{}));
    EXPECT_GE(x.sent_s, x.intended_s);
    by_pacer += x.sent_by_pacer;
  }
  // Only a host too busy to run a task within its lead leaves all three to their tasks.
  EXPECT_GT(by_pacer, 0);
  // 2 + 3 answered, and the one the engine dropped.
  std::vector<std::string> bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 6u);
  size_t whole_large = 0;
  for (const std::string& b : bodies) {
    Json j = Json::parse(b);  // every body arrived whole
    if (j["prompt"].get<std::string>().size() == (4u << 20)) ++whole_large;
  }
  EXPECT_GE(whole_large, 2u);
}

// The spares opened ahead of need do not outlive the point beyond what it used
// at once: the rest are closed when it ends, in whichever pool they wait.
TEST_F(OpenLoop, SparesBeyondWhatThePointUsedCloseWithIt) {
  ScriptServer server({full_stream(2)});
  OpenLoopRun r = run(server, 6, 0.03, std::nullopt);
  ASSERT_EQ(r.records.size(), 6u);
  for (const OpenLoopRecord& x : r.records) EXPECT_TRUE(x.finished && x.sample.ok) << x.index;
  const size_t idle = client_->idle_sockets(pool_key(*parse_url(base_url_)));
  EXPECT_GT(server.accepted(), most_in_flight(r));  // spares were opened
  EXPECT_GE(idle, 1u);
  EXPECT_LE(idle, static_cast<size_t>(most_in_flight(r)));
}

// Over https: every request ends well on the loops' TLS sessions, none was
// written by the pacer (a session is its loop's), and no spares are opened,
// so the engine sees no more connections than the point had in flight.
TEST_F(OpenLoop, HttpsRequestsGoOutOnTheLoopsSessions) {
  client_ = HttpClient::create(ioc_.get_executor(), HttpClientOptions{.extra_ca_file = test_pki().ca, .api_key = {}})
                .value();
  ScriptServer server({full_stream(2)}, &test_pki().good);
  OpenLoopRun r = run(server, 8, 0.03, std::nullopt);
  ASSERT_EQ(r.records.size(), 8u);
  for (const OpenLoopRecord& x : r.records) {
    EXPECT_TRUE(x.finished && x.sample.ok) << x.index;
    EXPECT_FALSE(x.sent_by_pacer) << x.index;
  }
  EXPECT_LE(server.accepted(), most_in_flight(r));
}

}  // namespace
}  // namespace corvel
