// Pieces timed by the read that completed their line: the kernel's receive
// stamp when the read had one, the parse instant otherwise, with the harness's
// lateness (parse minus stamp) kept per request in a small histogram. Then the
// same through the reactor against a scripted engine while the reader is held
// up: the gaps stay the engine's.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "generator/reactor.h"
#include "generator/rx_stamp.h"
#include "generator/stream.h"
#include "records/sample.h"
#include "script_server.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;

std::string event(const char* text, const char* finish = nullptr) {
  std::string f = finish ? std::string("\"") + finish + "\"" : "null";
  return std::string("data: {\"choices\":[{\"text\":\"") + text + "\",\"finish_reason\":" + f + "}]}\n\n";
}

std::optional<double> quantile_ms(const Lateness& l, double q) {
  LatenessTotal t;
  t.add(l);
  return t.quantile_ms(q);
}

struct Scan {
  explicit Scan(Clock::time_point start) {
    timing.start = start;
    timing.last_activity_at = start;
  }
  std::string buffer;
  StreamTally tally;
  StreamTiming timing;
  void feed(std::string_view chunk, std::optional<Clock::time_point> arrived) {
    scan_lines(buffer, chunk, tally, timing, arrived);
  }
};

TEST(StampedLines, APieceSplitOverTwoReadsTakesTheSecondReadsStamp) {
  const Clock::time_point start = Clock::now() - 100ms;
  Scan s(start);
  const std::string a = event("a");
  s.feed(std::string_view(a).substr(0, 10), start + 10ms);
  EXPECT_FALSE(s.timing.first_token_at);
  // The rest of "a" and all of "b" in the second read: both its stamp.
  s.feed(a.substr(10) + event("b"), start + 20ms);
  ASSERT_TRUE(s.timing.first_token_at);
  EXPECT_EQ(*s.timing.first_token_at, start + 20ms);
  EXPECT_EQ(*s.timing.last_token_at, start + 20ms);
  EXPECT_EQ(s.timing.itl_ms, std::vector<double>{0.0});
  // Both were parsed about 80 ms after that stamp: the harness's lateness.
  ASSERT_EQ(s.timing.lateness.pieces, 2u);
  EXPECT_GE(*quantile_ms(s.timing.lateness, 0.5), 80.0);
  // The finish and "[DONE]" take the stamp too: the end is the last read's arrival.
  s.feed(event("c", "length") + "data: [DONE]\n\n", start + 30ms);
  EXPECT_EQ(*s.timing.ended_at, start + 30ms);
  EXPECT_EQ(s.timing.itl_ms.back(), 10.0);
}

TEST(StampedLines, AReadWithoutAStampKeepsTheParseInstant) {
  const Clock::time_point start = Clock::now() - 100ms;
  Scan s(start);
  s.feed(event("a"), start + 10ms);
  const Clock::time_point before = Clock::now();
  s.feed(event("b"), std::nullopt);
  const Clock::time_point after = Clock::now();
  ASSERT_TRUE(s.timing.last_token_at);
  EXPECT_GE(*s.timing.last_token_at, before);
  EXPECT_LE(*s.timing.last_token_at, after);
  EXPECT_EQ(s.timing.lateness.pieces, 1u);  // only the stamped piece has a lateness
  const RequestSample sample = sample_from_stream(s.tally, s.timing, 2, false, false);
  EXPECT_EQ(sample.lateness.pieces, 1u);
  EXPECT_NEAR(*sample.ttft_ms, 10.0, 1e-9);
}

TEST(StampedLines, AStampNeverTimesAPieceBeforeTheOneBeforeIt) {
  // A wall-clock step between two reads moves the second read's stamp back.
  const Clock::time_point start = Clock::now() - 100ms;
  Scan s(start);
  s.feed(event("a"), start + 20ms);
  s.feed(event("b"), start + 5ms);
  EXPECT_EQ(*s.timing.last_token_at, start + 20ms);
  EXPECT_EQ(s.timing.itl_ms, std::vector<double>{0.0});
  // Nor before the request went out, nor after it was parsed.
  Scan early(start);
  early.feed(event("a"), start - 5ms);
  EXPECT_EQ(*early.timing.first_token_at, start);
  Scan future(start);
  future.feed(event("a"), Clock::now() + 1h);
  EXPECT_LE(*future.timing.first_token_at, Clock::now());
}

TEST(Lateness, QuantilesAreAtMostOneAndAHalfTimesHighAndNeverAboveTheLargest) {
  struct Case {
    const char* label;
    std::vector<int64_t> ns;
    double q;
    double at_least_ms, at_most_ms;
  };
  const std::vector<Case> cases = {
      {"one small", {300}, 0.99, 0.0003, 0.0003},
      {"one large", {5'000'000}, 0.5, 5.0, 5.0},
      {"a negative counts as none", {-40}, 0.5, 0, 0},
      {"p50 of a spread", {1'000, 10'000, 100'000, 1'000'000, 10'000'000}, 0.5, 0.1, 0.15},
      {"p99 of 99 fast and one slow", std::vector<int64_t>(99, 20'000), 0.99, 0.02, 0.03},
      {"past the last bucket", {int64_t{1} << 40}, 0.5, double(int64_t{1} << 40) / 1e6, double(int64_t{1} << 40) / 1e6},
  };
  for (const Case& c : cases) {
    Lateness l;
    for (int64_t v : c.ns) l.add(v);
    ASSERT_TRUE(quantile_ms(l, c.q)) << c.label;
    EXPECT_GE(*quantile_ms(l, c.q), c.at_least_ms) << c.label;
    EXPECT_LE(*quantile_ms(l, c.q), c.at_most_ms) << c.label;
  }
  EXPECT_FALSE(LatenessTotal{}.quantile_ms(0.5));
  // A point's quantile over all its requests' pieces.
  Lateness fast, slow;
  for (int i = 0; i < 98; ++i) fast.add(10'000);
  slow.add(8'000'000);
  slow.add(9'000'000);
  LatenessTotal point;
  point.add(fast);
  point.add(slow);
  EXPECT_EQ(point.pieces, 100u);
  EXPECT_LE(*point.quantile_ms(0.5), 0.015);
  EXPECT_GE(*point.quantile_ms(0.99), 8.0);
  EXPECT_LE(*point.quantile_ms(0.99), 9.0);
  // A request of more pieces than a bucket holds keeps its count of pieces,
  // and its quantiles stay where its pieces were.
  Lateness long_answer;
  for (int i = 0; i < 70'000; ++i) long_answer.add(20'000);
  long_answer.add(50'000'000);
  EXPECT_EQ(long_answer.pieces, 70'001u);
  EXPECT_LE(*quantile_ms(long_answer, 0.99), 0.03);
  EXPECT_EQ(*quantile_ms(long_answer, 1.0), 50.0);
}

// Through the reactor: the engine writes "a", and 40 ms later "b" and "c";
// the reader is held up for 150 ms on "a" (its tap sleeps), so "b" and "c"
// wait in the socket and are read together long after they came. Timed by
// the kernel's stamps the gap stays about the engine's 40 ms (the parse
// instants would make it 0), and the lateness shows the hold-up.
TEST(StampedLines, TheReactorTimesPiecesByTheirArrivalWhileTheReaderIsLate) {
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool can = rx_stamp::enable(fd);
    ::close(fd);
    if (!can) GTEST_SKIP() << "this kernel gives no receive stamps";
  }
  using namespace corvel::testing;
  Script late = {write(kHead200), write(chunk(event("a"))), pause(40),
                 write(chunk(event("b")) + chunk(event("c", "length"))), write(sse("[DONE]") + kEnd)};
  // A warm-up stream first, on the same kept connection: the kernel switches
  // stamping on a moment after the first socket asks.
  ScriptServer server({full_stream(2), full_stream(2), full_stream(2), late});
  boost::asio::io_context ioc{2};
  auto work = boost::asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
  std::shared_ptr<HttpClient> client = HttpClient::create(ioc.get_executor()).value();
  const std::string url = server.base_url() + "/v1/completions", body = "{}";
  struct Hold {
    bool first = true;
  } hold;
  const StreamTap sleepy{[](void* h, std::string_view) {
                           auto* self = static_cast<Hold*>(h);
                           if (std::exchange(self->first, false)) std::this_thread::sleep_for(150ms);
                         },
                         &hold};
  auto run = [&]() -> awaitable<std::vector<RequestSample>> {
    auto opened = reactor::Session::open(*client, 1, reactor::Session::Pool::client).value();
    reactor::Session& session = *opened;
    std::vector<RequestSample> got;
    for (int i = 0; i < 3; ++i)
      got.push_back(co_await session.stream({.url = url, .body = body, .max_tokens = 2, .limit = 5s}));
    got.push_back(co_await session.stream({.url = url, .body = body, .max_tokens = 3, .limit = 5s, .tap = &sleepy}));
    co_await session.finish();
    co_return got;
  };
  std::vector<RequestSample> got = boost::asio::co_spawn(ioc, run(), boost::asio::use_future).get();
  client.reset();
  work.reset();
  for (auto& t : threads) t.join();
  ASSERT_EQ(got.size(), 4u);
  const RequestSample& s = got.back();
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.itl_ms.size(), 2u);
  ASSERT_EQ(s.lateness.pieces, 3u) << "the warmed connection's reads came without a stamp";
  EXPECT_GE(s.itl_ms[0], 30.0);
  EXPECT_LT(s.itl_ms[0], 140.0);
  EXPECT_GE(*quantile_ms(s.lateness, 0.99), 100.0);
}

}  // namespace
}  // namespace corvel
