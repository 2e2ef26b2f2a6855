// The load generator against engines that misbehave on purpose: the simulated
// engine's faults and a raw peer that cuts answers at byte positions the engine
// cannot. Each case checks the failure reason of one request and of a whole
// point, that memory stays bounded, and that no descriptor outlives the client.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../e2e/process.h"
#include "generator/point.h"
#include "ladder/point_metrics.h"
#include "generator/request.h"
#include "generator/stream.h"
#include "process_stats.h"
#include "raw_peer.h"
#include "runtime.h"

namespace corvel::hostile {
namespace {

using namespace std::chrono_literals;
using R = RequestFailureReason;
using e2e::SimEngine;

constexpr uint32_t kTokens = 8;
constexpr uint32_t kPointConcurrency = 2;
constexpr uint32_t kPointPrompts = 4;
// A hostile answer may cost the client a few buffers per connection, never an
// amount that grows with what the engine sends: the faults below that would
// break this (a 100 MB error body, an endless line) send far more than this.
constexpr int64_t kPeakGrowthLimitKb = 32 * 1024;

std::string reason_name(const std::optional<R>& r) {
  return r ? std::string(failure_reason_name(*r)) : std::string("ok");
}

// What a test needs to measure one hostile answer against any base URL.
struct Probe {
  Runtime& rt;
  HttpClient& client;
  const Corpus& corpus;
  std::string base_url;

  RequestSample sample(Clock::duration limit, std::optional<Clock::duration> budget = std::nullopt) {
    PreparedRequest r =
        prepare_request(corpus, base_url, "sim-model", corpus.conversation_at(0), corpus.max_tokens_at(0)).value();
    return rt.run(stream_completion_with_timeout(client, r.url, r.body, r.max_tokens, limit, budget));
  }
  Json point(Clock::duration limit, uint32_t concurrency = kPointConcurrency, uint32_t prompts = kPointPrompts) {
    return point_metrics(
        rt.run(run_point_records(client, base_url, "sim-model", corpus, concurrency, prompts,
            PointOptions{.limit = limit})),
        prompts);
  }
};

// The metrics a point of `prompts` requests should report when each one ends
// with `want`.
void expect_point_of(const Json& m, const std::optional<R>& want, uint32_t prompts, const std::string& label) {
  Json failures = Json::object();
  if (want) failures[std::string(failure_reason_name(*want))] = prompts;
  EXPECT_EQ(m["failure_counts"], failures) << label;
  EXPECT_EQ(m["completed"], want ? 0u : prompts) << label;
}

struct EngineCase {
  const char* label;
  std::vector<std::string> faults;  // --fault values
  std::optional<R> want;
  Clock::duration limit = 1500ms;
  std::optional<Clock::duration> budget;
  bool points = true;  // also run two points and check their tallies
  bool short_stop = false;
  std::optional<size_t> error_body_bytes;
  bool drops_connection = false;  // the answer is left unread, so no connection may idle
};

// Every fault the simulated engine stages, with the reason it must end in.
const std::vector<EngineCase>& engine_cases() {
  static const std::vector<EngineCase> cases = {
      {"healthy", {}, std::nullopt},
      // Resets and closures at every stage of the answer.
      {"reset before the head", {"reset_head"}, R::connection_failed},
      {"closed after the head", {"cut_after=0"}, R::connection_interrupted},
      {"closed after one piece", {"cut_after=1"}, R::connection_interrupted},
      {"closed after five pieces", {"cut_after=5"}, R::connection_interrupted},
      {"chunk-size line not hex after pieces", {"bad_chunked"}, R::connection_interrupted},
      // Stalls within and beyond the deadlines.
      {"head late within the limit", {"stall_head=300"}, std::nullopt},
      {"head later than the limit", {"stall_head=3000"}, R::first_token_timeout, 1000ms},
      {"silent before any piece", {"stall_after=0,3000"}, R::first_token_timeout, 1000ms},
      {"pause mid-stream within the limit", {"stall_after=2,300"}, std::nullopt},
      {"pause mid-stream beyond the limit", {"stall_after=2,3000"}, R::decode_timeout, 1000ms},
      // With a budget the first token is due at budget + 0.5 s, well before the limit.
      {"head after the budget, before budget + 0.5 s", {"stall_head=1150"}, std::nullopt, 10s, 1000ms, false},
      {"head after budget + 0.5 s, far within the limit", {"stall_head=2500"}, R::first_token_timeout, 10s, 1000ms,
       false},
      {"budget does not shorten the gap between pieces", {"stall_after=2,2000"}, std::nullopt, 3s, 500ms, false},
      // Lines that never end, or are too long, or are not text.
      {"endless line", {"endless_line"}, R::first_token_timeout, 1000ms},
      {"line beyond the line cap", {"long_line=100000"}, std::nullopt},
      {"line just below the line cap", {"long_line=60000"}, std::nullopt},
      {"line of invalid UTF-8", {"non_utf8"}, std::nullopt},
      // Error bodies: only the first 4096 bytes are kept, whatever is sent. The
      // engine takes about two seconds to build a 100 MB body before its head,
      // so the limit leaves room for that.
      {"huge error body", {"http_error=500,100000000"}, R::http_error, 30s, std::nullopt, false, false, 4096, true},
      {"small error body", {"http_error=503,200"}, R::http_error, 1500ms, std::nullopt, true, false, 200},
      // Endings the verdict has to sort out.
      {"no [DONE] after a finish reason", {"no_done"}, std::nullopt},
      {"usage as a float", {"usage_float"}, std::nullopt},
      {"no usage", {"no_usage"}, std::nullopt},
      {"early stop", {"early_stop=3"}, std::nullopt, 1500ms, std::nullopt, true, true},
      {"stop before any piece", {"early_stop=0"}, R::empty_response},
      {"only [DONE]", {"empty_stream"}, R::empty_response},
      {"all pieces in one write", {"batch_pieces=8"}, std::nullopt},
      {"cut with no [DONE] and usage as a float", {"cut_after=3", "no_done", "usage_float"},
       R::connection_interrupted},
      // The engine tells of a failure inside a 200 stream, then sends [DONE].
      {"error event after pieces", {"error_event=3"}, R::connection_interrupted},
      {"error event before any piece", {"error_event=0"}, R::connection_interrupted},
  };
  return cases;
}

class EngineFaults : public ::testing::TestWithParam<size_t> {};

TEST_P(EngineFaults, EndsWithItsReasonWithinBoundedResources) {
  const EngineCase& c = engine_cases()[GetParam()];
  std::vector<std::string> options = {"--step-base-ms", "10"};
  for (const std::string& f : c.faults) options.insert(options.end(), {"--fault", f});
  SimEngine sim(options);
  ASSERT_TRUE(sim.ok());
  auto corpus = small_corpus(kTokens);
  Runtime rt;

  const int fds_before = open_descriptors();
  ASSERT_TRUE(reset_peak_rss());
  const int64_t rss_before = rss_kb();
  auto client = rt.client();
  Probe probe{rt, *client, *corpus, sim.url()};

  auto t0 = std::chrono::steady_clock::now();
  RequestSample s = probe.sample(c.limit, c.budget);
  const double sample_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(reason_name(s.failure_reason), reason_name(c.want)) << c.label;
  EXPECT_EQ(s.ok, !c.want) << c.label;
  EXPECT_EQ(s.short_stop, c.short_stop) << c.label;
  EXPECT_EQ(s.timed_out, c.want == R::first_token_timeout) << c.label;
  if (!c.want) {
    EXPECT_EQ(s.output_tokens, c.short_stop ? 3u : kTokens) << c.label;
  }
  if (c.error_body_bytes) {
    ASSERT_TRUE(s.error_body.has_value()) << c.label;
    EXPECT_EQ(s.error_body->size(), *c.error_body_bytes) << c.label;
    EXPECT_EQ(s.http_status.has_value(), true) << c.label;
  }

  if (c.drops_connection) {
    EXPECT_LE(descriptors_settled_at(fds_before), fds_before) << c.label;
  }

  int idle_after_first = 0, idle_after_second = 0;
  if (c.points) {
    expect_point_of(probe.point(c.limit), c.want, kPointPrompts, c.label);
    idle_after_first = open_descriptors() - fds_before;
    // Idle keep-alive connections may stay open, never more than ran at once,
    // however many points have run.
    EXPECT_LE(idle_after_first, c.drops_connection ? 0 : static_cast<int>(kPointConcurrency)) << c.label;
    expect_point_of(probe.point(c.limit), c.want, kPointPrompts, c.label);
    idle_after_second = open_descriptors() - fds_before;
    EXPECT_LE(idle_after_second, c.drops_connection ? 0 : static_cast<int>(kPointConcurrency)) << c.label;
  }
  const int64_t peak_growth = peak_rss_kb() - rss_before;
  if (kResidentFiguresMeaningful) {
    EXPECT_LT(peak_growth, kPeakGrowthLimitKb) << c.label;
  }

  client.reset();
  EXPECT_LE(descriptors_settled_at(fds_before), fds_before) << c.label;
  std::printf("[figures] %-50s sample %7.1f ms, peak RSS +%6lld kB, idle fds %d then %d\n", c.label, sample_ms,
              static_cast<long long>(peak_growth), idle_after_first, idle_after_second);
}

INSTANTIATE_TEST_SUITE_P(Sim, EngineFaults, ::testing::Range<size_t>(0, engine_cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name;
                           for (const char* p = engine_cases()[info.param].label; *p; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name.push_back(*p);
                             else if (!name.empty() && name.back() != '_') name.push_back('_');
                           }
                           while (!name.empty() && name.back() == '_') name.pop_back();
                           return name;
                         });

// A chunked answer of one content piece, as bytes on the wire.
std::string chunk(const std::string& data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kPiece = "data: {\"choices\":[{\"index\":0,\"text\":\" a\",\"finish_reason\":null}]}\n\n";

// Answers cut at byte positions inside the HTTP framing.
TEST(RawCuts, EveryCutEndsWithItsReasonAndClosesItsConnection) {
  const std::string piece = chunk(kPiece);
  struct Case {
    const char* label;
    std::string answer;
    R want;
    bool clean_end = false;  // the body ended properly, so the connection may be kept
    bool hold = false;       // the peer then waits instead of closing
  } cases[] = {
      {"inside the status line", "HTTP/1.1 20", R::connection_failed},
      {"inside the header block", "HTTP/1.1 200 OK\r\nContent-Type: text/ev", R::connection_failed},
      {"inside the first chunk-size line", kHead + "4", R::connection_interrupted},
      {"inside the first chunk's data", kHead + piece.substr(0, piece.size() / 2), R::connection_interrupted},
      {"inside a later chunk-size line", kHead + piece + "1", R::connection_interrupted},
      {"inside a later chunk's data", kHead + piece + piece.substr(0, 20), R::connection_interrupted},
      {"after a whole chunk, before the last chunk", kHead + piece, R::connection_interrupted},
      {"a proper end inside an unfinished line", kHead + piece + chunk("data: {\"choices\":[{\"te") + "0\r\n\r\n",
       R::connection_interrupted, true},
      {"a body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + kPiece,
       R::connection_interrupted},
      {"an error body shorter than its length", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 900\r\n\r\nbad gate",
       R::http_error},
      // A head that never ends is refused at the header cap, not waited for
      // until the deadline (which would make it a timeout).
      {"a header block that never ends", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(300000, 'a'),
       R::connection_failed, false, true},
  };
  auto corpus = small_corpus(kTokens);
  Runtime rt;
  for (const Case& c : cases) {
    RawPeer peer(c.answer, c.hold);
    const int fds_before = open_descriptors();
    auto client = rt.client();
    Probe probe{rt, *client, *corpus, peer.base_url()};
    RequestSample s = probe.sample(2s);
    EXPECT_EQ(reason_name(s.failure_reason), reason_name(c.want)) << c.label;
    expect_point_of(probe.point(2s), c.want, kPointPrompts, c.label);
    // A connection cut short is never kept; one that ended cleanly may idle.
    const int idle = descriptors_settled_at(fds_before) - fds_before;
    EXPECT_LE(idle, c.clean_end ? static_cast<int>(kPointConcurrency) : 0) << c.label;
    client.reset();
    EXPECT_LE(descriptors_settled_at(fds_before), fds_before) << c.label;
  }
}

// Framing lines inside a chunked body that never end (the peer keeps the
// connection open after 300 kB of one line) are broken framing, as a head that
// never ends is: the request must end as a stream error at once, not wait for
// its deadline and be counted as a timeout.
TEST(RawCuts, FramingLinesThatNeverEndAreStreamErrors) {
  struct Case {
    const char* label;
    std::string answer;
    R want;
  } cases[] = {
      {"a chunk-size line before any piece", kHead + "1;" + std::string(300000, 'a'), R::connection_interrupted},
      {"a chunk-size line after a piece", kHead + chunk(kPiece) + "1;" + std::string(300000, 'a'),
       R::connection_interrupted},
      {"a trailer line after a piece", kHead + chunk(kPiece) + "0\r\nX-Pad: " + std::string(300000, 'a'),
       R::connection_interrupted},
  };
  auto corpus = small_corpus(kTokens);
  Runtime rt;
  for (const Case& c : cases) {
    RawPeer peer(c.answer, true);
    auto client = rt.client();
    Probe probe{rt, *client, *corpus, peer.base_url()};
    EXPECT_EQ(reason_name(probe.sample(2s).failure_reason), reason_name(c.want)) << c.label;
  }
}

// An error answer that announces 100 MB, sends a little and then neither sends
// nor closes: the reader keeps its 4096 bytes and hangs up at once. Were it to
// wait for the rest, the request would last its whole limit, longer than the
// test is allowed to run.
TEST(ErrorBody, StopsReadingAtTheCapWithoutWaitingForTheRest) {
  const std::string head = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
                           "Content-Length: 100000000\r\n\r\n";
  const std::string some(8192, 'e');
  struct Case {
    const char* label;
    std::string answer;
  } cases[] = {
      {"announced by its length", head + some},
      {"chunked", "HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(some)},
  };
  auto corpus = small_corpus(kTokens);
  Runtime rt;
  for (const Case& c : cases) {
    RawPeer peer(c.answer, true);
    const int fds_before = open_descriptors();
    auto client = rt.client();
    Probe probe{rt, *client, *corpus, peer.base_url()};
    auto t0 = std::chrono::steady_clock::now();
    RequestSample s = probe.sample(600s);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(reason_name(s.failure_reason), "http_error") << c.label;
    ASSERT_TRUE(s.error_body.has_value()) << c.label;
    EXPECT_EQ(*s.error_body, std::string(kErrorBodyLimit, 'e')) << c.label;
    // The unread rest makes the connection unusable; it is closed, not pooled
    // (the peer's end, in this process too, closes once it sees the hang-up).
    EXPECT_LE(descriptors_settled_at(fds_before), fds_before) << c.label;
    client.reset();
    std::printf("[figures] error body stalled after 8 KiB (%s): request ended after %.1f ms\n", c.label, ms);
  }
}

// Many endless lines at once: each request holds at most one capped line
// buffer, so resident memory does not follow the bytes received (about 6 MB per
// second per request here, some 150 MB over the point if nothing were dropped).
TEST(LineCap, EndlessLinesInParallelKeepMemoryFlat) {
  SimEngine sim({"--threads", "2", "--fault", "endless_line"});
  ASSERT_TRUE(sim.ok());
  auto corpus = small_corpus(kTokens);
  Runtime rt;
  const int fds_before = open_descriptors();
  auto client = rt.client();
  Probe probe{rt, *client, *corpus, sim.url()};
  ASSERT_TRUE(reset_peak_rss());
  const int64_t rss_before = rss_kb();
  Json m = probe.point(3s, 8, 8);
  const int64_t peak_growth = peak_rss_kb() - rss_before;
  expect_point_of(m, R::first_token_timeout, 8, "endless lines");
  if (kResidentFiguresMeaningful) {
    EXPECT_LT(peak_growth, kPeakGrowthLimitKb);
  }
  client.reset();
  EXPECT_LE(descriptors_settled_at(fds_before), fds_before);
  std::printf("[figures] 8 endless lines for 3 s: peak RSS +%lld kB\n", static_cast<long long>(peak_growth));
}

// The line buffer itself: fed an endless line piece by piece it never holds
// more than the cap plus one piece, and the first whole line after the dropped
// one is read normally.
TEST(LineCap, BufferNeverExceedsCapPlusOnePiece) {
  struct Case {
    const char* label;
    size_t piece;
    size_t pieces;
  } cases[] = {
      {"16 KiB pieces", 16 * 1024, 64},
      {"pieces that do not divide the cap", 10007, 50},
      {"one byte at a time", 1, 200000},
      {"one piece larger than the cap", 200000, 3},
  };
  for (const Case& c : cases) {
    std::string buffer;
    StreamTally tally;
    StreamTiming timing;
    timing.start = timing.last_activity_at = Clock::now();
    scan_lines(buffer, "data: ", tally, timing);
    const std::string piece(c.piece, 'x');
    size_t most = 0;
    for (size_t i = 0; i < c.pieces; ++i) {
      scan_lines(buffer, piece, tally, timing);
      most = std::max(most, buffer.size());
    }
    EXPECT_LE(most, kLineBufferLimit + c.piece) << c.label;
    EXPECT_LE(buffer.size(), kLineBufferLimit) << c.label;
    scan_lines(buffer, "\n" + kPiece, tally, timing);
    EXPECT_EQ(tally.content_chunks, 1u) << c.label;
    EXPECT_TRUE(buffer.empty()) << c.label;
  }
}

}  // namespace
}  // namespace corvel::hostile
