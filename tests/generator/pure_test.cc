// The generator's pure parts: request bodies, the event scanner, the verdict,
// sample assembly, point reduction and the probe's reading of a sample.
#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "generator/http_client.h"
#include "generator/open_loop.h"
#include "generator/probe.h"
#include "generator/point.h"
#include "ladder/point_metrics.h"
#include "generator/request.h"
#include "generator/stream.h"
#include "jsonval/write.h"

namespace corvel {
namespace {

void fill_text(Corpus& c) {
  for (int i = 0; i < 4; ++i) c.conversations.push_back("c" + std::to_string(i));
  c.probe_prompt = "probe";
  c.output_lens = std::vector<uint32_t>{8, 9, 10, 11};
  c.sampled = true;
}

TEST(Request, CompletionsBodyIsByteExact) {
  Corpus c;
  fill_text(c);
  auto r = prepare_request(c, "http://h:1/base", "m\"x", "", 0);
  ASSERT_TRUE(r.ok());
  // A base URL with a path keeps it; max_tokens 0 and an empty prompt are sent as such.
  EXPECT_EQ(r->url, "http://h:1/base/v1/completions");
  EXPECT_EQ(r->body,
            R"({"ignore_eos":true,"max_tokens":0,"min_tokens":0,"model":"m\"x","prompt":"","stream":true,)"
            R"("stream_options":{"include_usage":true},"temperature":0})");
  EXPECT_EQ(r->max_tokens, 0u);
}

TEST(Request, ChatTextBodyIsByteExactAndMatchesItsPieces) {
  Corpus c;
  fill_text(c);
  auto r = prepare_request(c, "http://h", "m", "say \"hi\"\n", 7, RequestApi::chat);
  ASSERT_TRUE(r.ok());
  // Every member but the prompt as the completions form; the content a plain string.
  EXPECT_EQ(r->url, "http://h/v1/chat/completions");
  EXPECT_EQ(r->body, R"({"ignore_eos":true,"max_tokens":7,"messages":[{"content":"say \"hi\"\n","role":"user"}],)"
                     R"("min_tokens":7,"model":"m","stream":true,"stream_options":{"include_usage":true},"temperature":0})");
  EXPECT_EQ(text_request_body("m", "say \"hi\"\n", 7, RequestApi::chat), r->body);
  EXPECT_EQ(request_url("http://h", RequestApi::chat), r->url);
  auto plain = prepare_request(c, "http://h", "m", "p", 3);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(text_request_body("m", "p", 3, RequestApi::completions), plain->body);
  EXPECT_EQ(request_url("http://h", RequestApi::completions), plain->url);
  // A whole point in the chat form: each request its conversation as one user message.
  std::vector<PreparedRequest> point = prepare_point(c, "http://h", "m", 5, RequestApi::chat);
  ASSERT_EQ(point.size(), 5u);
  EXPECT_EQ(Json::parse(point[4].body)["messages"][0]["content"], "c0");
  EXPECT_EQ(point[4].url, "http://h/v1/chat/completions");
}

TEST(Request, ChatBodyCarriesImagesAndAdvancesTheCounter) {
  Corpus c;
  fill_text(c);
  c.image = ImageSpec{1, 2, 2};
  auto r = prepare_request(c, "http://h", "m", "hi", 7);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->url, "http://h/v1/chat/completions");
  std::string u = Json::parse(r->body)["messages"][0]["content"][1]["image_url"]["url"];
  EXPECT_EQ(u.rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(r->body, R"({"ignore_eos":true,"max_tokens":7,"messages":[{"content":[{"text":"hi","type":"text"},)"
                     R"({"image_url":{"url":")" + u + R"("},"type":"image_url"}],"role":"user"}],"min_tokens":7,)"
                     R"("model":"m","stream":true,"stream_options":{"include_usage":true},"temperature":0})");
  EXPECT_EQ(c.image_requests.load(), 1u);

  // An image that cannot be generated is the error, and its counter value is spent.
  c.image = ImageSpec{1, 0xffffffffu, 0xffffffffu};
  auto bad = request(c, "http://h", "m", "hi", 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), BenchError::Kind::Corpus);
  EXPECT_EQ(c.image_requests.load(), 2u);
}

// A vision point is prepared with its images encoded in parallel: every body,
// image numbers included, must be what one-by-one preparation builds.
TEST(Request, PreparedVisionPointEqualsRequestsBuiltOneByOne) {
  Corpus batched, single;
  for (Corpus* c : {&batched, &single}) {
    fill_text(*c);
    c->image = ImageSpec{2, 5, 3};
    c->image_requests = 3;  // a warm-up and a probe have taken numbers before
  }
  const uint32_t n = 11;  // more than the conversations: indices wrap
  std::vector<PreparedRequest> got = prepare_point(batched, "http://h:9", "m", n);
  ASSERT_EQ(got.size(), n);
  for (uint32_t i = 0; i < n; ++i) {
    auto want = prepare_request(single, "http://h:9", "m", single.conversation_at(i), single.max_tokens_at(i));
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(got[i].url, want->url) << i;
    EXPECT_EQ(got[i].body, want->body) << i;
    EXPECT_EQ(got[i].max_tokens, want->max_tokens) << i;
  }
  EXPECT_EQ(batched.image_requests.load(), single.image_requests.load());

  // Images that cannot be built drop their requests, and their numbers are spent.
  Corpus broken;
  fill_text(broken);
  broken.image = ImageSpec{1, 0, 8};
  EXPECT_TRUE(prepare_point(broken, "http://h", "m", 4).empty());
  EXPECT_EQ(broken.image_requests.load(), 4u);
}

TEST(Request, PreparedTextPointEqualsRequestsBuiltOneByOne) {
  Corpus c;
  fill_text(c);
  std::vector<PreparedRequest> got = prepare_point(c, "http://h", "m", 6);
  ASSERT_EQ(got.size(), 6u);
  for (uint32_t i = 0; i < 6; ++i) {
    auto want = prepare_request(c, "http://h", "m", c.conversation_at(i), c.max_tokens_at(i));
    EXPECT_EQ(got[i].url, want->url);
    EXPECT_EQ(got[i].body, want->body);
    EXPECT_EQ(got[i].max_tokens, want->max_tokens);
  }
}

TEST(Url, ParsesWhatAConnectionNeeds) {
  struct Case {
    const char* in;
    std::optional<Url> want;
  } cases[] = {
      {"http://127.0.0.1:8000/v1/completions", Url{false, "127.0.0.1", 8000, "/v1/completions"}},
      {"HTTPS://example.com", Url{true, "example.com", 443, "/"}},
      {"http://[::1]:9/x?q=1#frag", Url{false, "::1", 9, "/x?q=1"}},
      {"http://h?q", Url{false, "h", 80, "/?q"}},
      {"ftp://h/", std::nullopt},
      {"http://", std::nullopt},
      {"http://h:0/", std::nullopt},
      {"http://h:65536/", std::nullopt},
      {"http://u@h/", std::nullopt},
      {"http://h h/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_url(c.in), c.want) << c.in;
}

struct Scan {
  std::string buffer;
  StreamTally tally;
  StreamTiming timing;
  void feed(std::string_view chunk) { scan_lines(buffer, chunk, tally, timing); }
};

const std::string kValidStream =
    "data: {\"choices\":[{\"index\":0,\"text\":\"a\",\"finish_reason\":null}]}\r\n\r\n"
    ": comment\n"
    "data:{\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n"
    "event: x\n"
    "data: {\"choices\":[{\"text\":\"c\",\"finish_reason\":\"length\"}]}\n\n"
    "data: {\"choices\":[{\"text\":\"ignored after finish\"}],\"usage\":{\"completion_tokens\":3}}\n\n"
    "  data: [DONE]  \n\n"
    "data: {\"choices\":[{\"text\":\"after done\"}],\"usage\":{\"completion_tokens\":99}}\n\n";

// Every split of a valid stream into two reads gives the same tally.
TEST(ScanLines, EverySplitGivesTheSameTally) {
  for (size_t cut = 0; cut <= kValidStream.size(); ++cut) {
    Scan s;
    s.feed(std::string_view(kValidStream).substr(0, cut));
    s.feed(std::string_view(kValidStream).substr(cut));
    EXPECT_EQ(s.tally.content_chunks, 3u) << cut;
    EXPECT_EQ(s.tally.finish_reason, "length") << cut;
    EXPECT_EQ(s.tally.usage_tokens, 3u) << cut;
    EXPECT_TRUE(s.tally.done) << cut;
    EXPECT_EQ(s.timing.itl_ms.size(), 2u) << cut;
    EXPECT_TRUE(s.timing.first_token_at && s.timing.ended_at) << cut;
  }
}

// Malformed input anywhere is skipped without a record and never crashes.
TEST(ScanLines, IgnoresLinesThatDoNotCount) {
  std::string deep(30000, '[');
  deep += std::string(30000, ']');
  const std::string lines[] = {
      "data: {\"choices\":[{\"text\":\"x\"}]",           // truncated JSON
      "data: {\"choices\":[{\"text\":\"\xff\"}]}",       // not UTF-8
      "data: {\"choices\":[{\"text\":null,\"delta\":{\"content\":\"x\"}}]}",  // text null: no piece
      "data: {\"choices\":[{\"text\":\"\"}]}",           // empty piece
      "data: {\"choices\":[]}",
      "data: {\"choices\":{\"text\":\"x\"}}",
      "data: [1,2]",
      "data: \"x\"",
      "data",
      "dat: {\"choices\":[{\"text\":\"x\"}]}",
      "data: {\"usage\":{\"completion_tokens\":12.0}}",  // float usage ignored
      "data: {\"usage\":{\"completion_tokens\":-1}}",
      "data: \xEF\xBB\xBF{\"choices\":[{\"text\":\"x\"}],\"n\":123456789012345678901234567890}",  // byte-order mark
      "data: " + deep,
  };
  for (const std::string& line : lines) {
    Scan s;
    s.feed(line + "\n");
    EXPECT_EQ(s.tally.content_chunks, 0u) << line.substr(0, 60);
    EXPECT_FALSE(s.tally.usage_tokens) << line.substr(0, 60);
    EXPECT_FALSE(s.tally.done);
  }
  // Every truncation of a valid event is harmless, and the full one counts once.
  std::string event = "data: {\"choices\":[{\"text\":\"x\",\"finish_reason\":\"stop\"}],\"usage\":{\"completion_tokens\":5}}";
  for (size_t n = 0; n < event.size(); ++n) {
    Scan s;
    s.feed(event.substr(0, n) + "\n");
    EXPECT_EQ(s.tally.content_chunks, 0u) << n;
  }
}

TEST(ScanLines, UsageIsCappedAndTheLaterOneWins) {
  Scan s;
  s.feed("data: {\"usage\":{\"completion_tokens\":7}}\ndata: {\"usage\":{\"completion_tokens\":18446744073709551615}}\n");
  EXPECT_EQ(s.tally.usage_tokens, std::numeric_limits<uint32_t>::max());
  s.feed("data: {\"usage\":{\"completion_tokens\":0}}\n");
  EXPECT_EQ(s.tally.usage_tokens, 0u);
}

// The prompt's size is the engine's usage.prompt_tokens, read by the rule of
// the output count, and reaches the request's sample; without it, nothing.
TEST(ScanLines, PromptTokensFromUsage) {
  struct Case {
    std::string lines;
    std::optional<uint32_t> prompt;
  } cases[] = {
      {R"(data: {"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":16,"total_tokens":21}})", 5},
      {R"(data: {"usage":{"completion_tokens":16}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":5.0}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":-1}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":"5"}})", std::nullopt},
      {R"(data: {"usage":null,"prompt_tokens":5})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":7,"prompt_tokens":9}})", 9},
      {R"(data: {"usage":{"prompt_tokens":18446744073709551615}})", std::numeric_limits<uint32_t>::max()},
      // A number beyond 64 bits elsewhere sends the event to the slower reader.
      {R"(data: {"id":123456789012345678901234567890,"usage":{"prompt_tokens":4}})", 4},
      {R"(data: {"id":123456789012345678901234567890,"usage":{"prompt_tokens":-4}})", std::nullopt},
      // Engines that repeat usage on every piece: the latest count stands, and
      // a later event without one keeps it.
      {"data: {\"usage\":{\"prompt_tokens\":3}}\ndata: {\"usage\":{\"prompt_tokens\":8}}\n"
       "data: {\"usage\":{\"completion_tokens\":2}}",
       8},
  };
  for (const Case& c : cases) {
    Scan s;
    s.feed(c.lines + "\n");
    EXPECT_EQ(s.tally.prompt_tokens, c.prompt) << c.lines;
  }

  using namespace std::chrono_literals;
  StreamTally tally{"length", 2u, 2, true, 17u};
  StreamTiming timing;
  timing.first_token_at = timing.last_token_at = timing.start + 1ms;
  EXPECT_EQ(sample_from_stream(tally, timing, 2, false, false).prompt_tokens, 17u);
  EXPECT_EQ(sample_from_stream(tally, StreamTiming{}, 2, true, false).prompt_tokens, 17u);  // no piece came
  tally.prompt_tokens.reset();
  EXPECT_FALSE(sample_from_stream(tally, timing, 2, false, false).prompt_tokens);
}

// A repeated member counts by its last occurrence, at every level the reader looks at.
TEST(ScanLines, RepeatedMembersCountByTheLastOne) {
  struct Case {
    std::string line;
    uint32_t pieces;
    std::optional<std::string> finish;
    std::optional<uint32_t> usage;
  } cases[] = {
      {R"(data: {"choices":[{"text":"","text":"x"}]})", 1, std::nullopt, std::nullopt},
      {R"(data: {"choices":[{"text":"x","text":""}]})", 0, std::nullopt, std::nullopt},
      {R"(data: {"choices":[{"text":"x"}],"choices":[]})", 0, std::nullopt, std::nullopt},
      {R"(data: {"choices":[],"choices":[{"delta":{"content":"","content":"x"}}]})", 1, std::nullopt, std::nullopt},
      {R"(data: {"choices":[{"delta":{"content":"x"},"text":null,"delta":{}}]})", 0, std::nullopt, std::nullopt},
      {R"(data: {"choices":[{"text":"x","finish_reason":"stop","finish_reason":"length"}]})", 1, "length", std::nullopt},
      {R"(data: {"usage":{"completion_tokens":1},"choices":[{"text":"x"}],"usage":{"completion_tokens":2}})", 1,
       std::nullopt, 2},
      {R"(data: {"usage":{"completion_tokens":1,"completion_tokens":3}})", 0, std::nullopt, 3},
  };
  for (const Case& c : cases) {
    Scan s;
    s.feed(c.line + "\n");
    EXPECT_EQ(s.tally.content_chunks, c.pieces) << c.line;
    EXPECT_EQ(s.tally.finish_reason, c.finish) << c.line;
    EXPECT_EQ(s.tally.usage_tokens, c.usage) << c.line;
  }
}

// JSON with a number beyond 64 bits is still JSON: its piece and finish reason
// count, and such a number is never a token count.
TEST(ScanLines, EventsWithHugeNumbersCount) {
  struct Case {
    std::string line;
    std::optional<uint32_t> usage;
  } cases[] = {
      {R"(data: {"id":123456789012345678901234567890,"choices":[{"text":"x","finish_reason":"stop"}],"usage":{"completion_tokens":3}})", 3},
      {R"(data: {"choices":[{"delta":{"content":"x"},"finish_reason":"stop","n":-9223372036854775809}]})", std::nullopt},
      {R"(data: {"choices":[{"text":"x","finish_reason":"stop"}],"usage":{"completion_tokens":18446744073709551616}})", std::nullopt},
  };
  for (const Case& c : cases) {
    Scan s;
    s.feed(c.line + "\n");
    EXPECT_EQ(s.tally.content_chunks, 1u) << c.line;
    EXPECT_EQ(s.tally.finish_reason, "stop") << c.line;
    EXPECT_EQ(s.tally.usage_tokens, c.usage) << c.line;
  }
  // A number that is not JSON still spoils its line.
  Scan bad;
  bad.feed("data: {\"choices\":[{\"text\":\"x\"}],\"n\":01}\n");
  EXPECT_EQ(bad.tally.content_chunks, 0u);
}

TEST(ScanLines, DropsAnOverlongUnfinishedLine) {
  Scan s;
  s.feed(std::string(kLineBufferLimit, 'x'));
  EXPECT_EQ(s.buffer.size(), kLineBufferLimit);
  s.feed("y");
  EXPECT_TRUE(s.buffer.empty());
  s.feed("tail data: {\"choices\":[{\"text\":\"x\"}]}\n");  // the rest of the dropped line
  EXPECT_EQ(s.tally.content_chunks, 0u);
  s.feed("data: {\"choices\":[{\"text\":\"x\"}]}\n");
  EXPECT_EQ(s.tally.content_chunks, 1u);
}

TEST(Verdict, Table) {
  struct Case {
    std::optional<std::string> finish;
    bool done;
    uint32_t tokens, max;
    Verdict want;
  } cases[] = {
      {std::nullopt, false, 5, 5, Verdict::invalid},     {std::nullopt, true, 5, 5, Verdict::complete},
      {std::nullopt, true, 4, 5, Verdict::invalid},      {"stop", false, 128, 128, Verdict::complete},
      {"stop", false, 3, 128, Verdict::short_stop},      {"stop", false, 0, 128, Verdict::invalid},
      {"eos_token", false, 129, 128, Verdict::invalid},  {"stop_sequence", false, 1, 2, Verdict::short_stop},
      {"length", false, 128, 128, Verdict::complete},    {"length", false, 3, 128, Verdict::invalid},
      {"abort", true, 128, 128, Verdict::invalid},
  };
  for (const Case& c : cases) {
    StreamTally t{c.finish, std::nullopt, 1, c.done};
    EXPECT_EQ(verdict(t, c.tokens, c.max), c.want) << c.finish.value_or("-") << c.done << c.tokens;
  }
}

TEST(SampleFromStream, TokensTimingsAndReasons) {
  using namespace std::chrono_literals;
  StreamTiming timing;
  timing.start = Clock::time_point(10s);
  timing.first_token_at = timing.start + 100ms;
  timing.last_token_at = timing.start + 300ms;
  timing.itl_ms = {200.0};

  // Finish "length" without usage counts max_tokens.
  StreamTally t{"length", std::nullopt, 2, false};
  RequestSample s = sample_from_stream(t, timing, 128, false, false);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.output_tokens, 128u);
  EXPECT_DOUBLE_EQ(*s.ttft_ms, 100.0);
  EXPECT_DOUBLE_EQ(*s.e2el_ms, 300.0);
  EXPECT_DOUBLE_EQ(*s.tpot_ms, 200.0 / 127);

  // One piece, no usage: no TPOT; ended_at wins over the last token.
  StreamTally one{std::nullopt, std::nullopt, 1, true};
  timing.ended_at = timing.start + 400ms;
  s = sample_from_stream(one, timing, 1, false, false);
  EXPECT_TRUE(s.ok);
  EXPECT_FALSE(s.tpot_ms);
  EXPECT_DOUBLE_EQ(*s.e2el_ms, 400.0);

  struct Case {
    StreamTally tally;
    bool content, timed_out, stream_error;
    RequestFailureReason want;
  } cases[] = {
      {{}, false, true, false, RequestFailureReason::first_token_timeout},
      {{}, false, false, true, RequestFailureReason::connection_interrupted},
      {{}, false, false, false, RequestFailureReason::empty_response},
      {{std::nullopt, std::nullopt, 1, false}, true, true, false, RequestFailureReason::decode_timeout},
      {{std::nullopt, std::nullopt, 1, false}, true, false, true, RequestFailureReason::connection_interrupted},
      {{std::nullopt, std::nullopt, 1, false}, true, false, false, RequestFailureReason::connection_interrupted},
      {{"stop", 0u, 1, false}, true, true, false, RequestFailureReason::invalid_completion},
      {{std::nullopt, std::nullopt, 1, true}, true, false, false, RequestFailureReason::invalid_completion},
  };
  for (const Case& c : cases) {
    StreamTiming t2;
    if (c.content) t2 = timing;
    RequestSample r = sample_from_stream(c.tally, t2, 128, c.timed_out, c.stream_error);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failure_reason, c.want) << failure_reason_name(c.want);
    EXPECT_EQ(r.no_first_token, !c.content);
    EXPECT_EQ(r.timed_out, c.want == RequestFailureReason::first_token_timeout);
    EXPECT_EQ(r.ttft_ms.has_value(), c.content);
  }
}

// The pacer's spin before an instant is its full lead only where that is a
// small share of the gap; at high rates it shrinks with the gap, so spinning
// never holds a whole core however fast the schedule.
TEST(PacerSpin, ShareOfTheGapBounded) {
  using namespace std::chrono_literals;
  struct Case {
    Clock::duration gap, spin;
  } cases[] = {
      {1s, kPacerSpin},
      {4 * kPacerSpin, kPacerSpin},      // exactly the share
      {600us - 4ns, 150us - 1ns},        // just under it
      {148us, 37us},                     // about 6,750 requests/s: a quarter, not all
      {10us, 2500ns},
      {0ns, 0ns},                        // two requests due at once
      {-5us, 0ns},                       // never negative
  };
  for (const Case& c : cases) EXPECT_EQ(pacer_spin(c.gap), c.spin) << c.gap.count();
  // Over any schedule, the spins add up to at most the share of its span.
  Clock::duration spun{}, span{};
  for (Clock::duration gap : std::initializer_list<Clock::duration>{1ns, 7us, 149us, 151us, 600us, 2ms, 1s}) {
    spun += pacer_spin(gap);
    span += gap;
  }
  EXPECT_LE(spun * kPacerSpinShare, span);
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xe2\x82", "\xEF\xBF\xBD"},                 // truncated sequence: one replacement
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want);
}

RequestSample completed(double ttft, std::optional<double> tpot, uint32_t tokens, std::vector<double> itl = {}) {
  RequestSample s;
  s.ok = true;
  s.ttft_ms = ttft;
  s.e2el_ms = ttft + 10;
  s.tpot_ms = tpot;
  s.output_tokens = tokens;
  s.itl_ms = std::move(itl);
  return s;
}

RequestSample failed(RequestFailureReason r, std::optional<uint16_t> status = std::nullopt) {
  RequestSample s;
  s.failure_reason = r;
  s.http_status = status;
  return s;
}

TEST(ReducePoint, EmptyPointIsAllNullsAndZeros) {
  EXPECT_EQ(to_json(reduce_point({}, 7, 2.0)),
            R"({"completed":0,"duration_s":2.0,"failure_counts":{},"good":0,"http_status_counts":{},)"
            R"("mean_e2el_ms":null,"mean_itl_ms":null,"mean_tpot_ms":null,"mean_ttft_ms":null,)"
            R"("median_e2el_ms":null,"median_itl_ms":null,"median_tpot_ms":null,"median_ttft_ms":null,)"
            R"("num_prompts":7,"output_throughput":0.0,"p99_e2el_ms":null,"p99_itl_ms":null,"p99_tpot_ms":null,)"
            R"("p99_ttft_ms":null,"request_goodput":0.0,"request_throughput":0.0,"short_stops":0,)"
            R"("total_output_tokens":0,"total_token_throughput":0.0})");
}

TEST(ReducePoint, StatisticsCountsAndGoodput) {
  // Two TTFTs 100 and 200: median 150, p99 199; one-token answers have no TPOT and are not good.
  Json m = reduce_point({completed(100, std::nullopt, 1), completed(200, std::nullopt, 1)}, 2, 12.345);
  EXPECT_EQ(m["median_ttft_ms"], 150.0);
  EXPECT_DOUBLE_EQ(m["p99_ttft_ms"].get<double>(), 199.0);
  EXPECT_TRUE(m["mean_tpot_ms"].is_null());
  EXPECT_EQ(m["good"], 0);
  EXPECT_EQ(m["duration_s"], 12.35);
  EXPECT_DOUBLE_EQ(m["request_throughput"].get<double>(), 2 / 12.345);  // unrounded duration

  // 40 samples: 25 completed, 10 HTTP 503, 5 first-token timeouts; keys in byte order.
  std::vector<RequestSample> s;
  for (int i = 0; i < 25; ++i) {
    s.push_back(completed(i == 0 ? 1000.0 : 1000.5, i == 1 ? std::optional(std::nan("")) : 50.0, 4, {1.0, 2.0}));
  }
  s[2].short_stop = true;
  for (int i = 0; i < 10; ++i) s.push_back(failed(RequestFailureReason::http_error, 503));
  s.push_back(failed(RequestFailureReason::http_error, 404));
  for (int i = 0; i < 5; ++i) s.push_back(failed(RequestFailureReason::first_token_timeout));
  m = reduce_point(s, 41, 0.004);
  EXPECT_EQ(to_json(m["failure_counts"]), R"({"first_token_timeout":5,"http_error":11})");
  EXPECT_EQ(to_json(m["http_status_counts"]), R"({"404":1,"503":10})");
  EXPECT_EQ(m["completed"], 25);
  EXPECT_EQ(m["good"], 1);  // only TTFT 1000.0 with TPOT 50.0 is within both bounds
  EXPECT_EQ(m["short_stops"], 1);
  EXPECT_EQ(m["total_output_tokens"], 100);
  EXPECT_EQ(m["duration_s"], 0.0);
  EXPECT_DOUBLE_EQ(m["output_throughput"].get<double>(), 100 / 0.004);
  EXPECT_EQ(m["mean_itl_ms"], 1.5);
  EXPECT_EQ(m.size(), 24u);
}

TEST(ProbeOutcome, Table) {
  Corpus text, vision;
  fill_text(text);
  fill_text(vision);
  vision.image = ImageSpec{1, 2, 2};
  auto http = [](uint16_t status, std::string body) {
    RequestSample s = failed(RequestFailureReason::http_error, status);
    s.error_body = std::move(body);
    return s;
  };
  RequestSample timeout = failed(RequestFailureReason::first_token_timeout);
  timeout.no_first_token = timeout.timed_out = true;
  std::vector<double> gaps = {1, 2, 3, 4, 5};

  struct Case {
    const char* label;
    const Corpus* corpus;
    RequestSample sample;
    std::string error;  // Engine error payload, or empty
    bool has_result;
    bool unavailable = false;
  } cases[] = {
      {"500 text", &text, http(500, "  boom\n"), "probe request failed with HTTP 500: boom", false},
      {"400 image caps", &vision, http(400, "IMAGE input NOT SUPPORTED"), "", true, true},
      {"400 prompt length", &vision, http(400, "prompt too long, not supported"),
       "probe request failed with HTTP 400: prompt too long, not supported", false},
      {"404 vision", &vision, http(404, "anything"), "", true, true},
      {"404 text", &text, http(404, ""), "probe request failed with HTTP 404: ", false},
      {"422 multimodal unavailable", &vision, http(422, "Multimodal unavailable"), "", true, true},
      {"timeout", &text, timeout, "", true},
      {"refused", &text, failed(RequestFailureReason::connection_failed), "", false},
  };
  for (Case& c : cases) {
    std::ostringstream err;
    auto r = probe_outcome(*c.corpus, c.sample, err);
    std::string reason(failure_reason_name(*c.sample.failure_reason));
    EXPECT_EQ(err.str(), "[bench] probe request failed: \"" + reason + "\"\n") << c.label;
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.label;
      EXPECT_EQ(r.error().kind(), BenchError::Kind::Engine);
      EXPECT_EQ(r.error().payload(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.label;
    EXPECT_EQ(r->result.has_value(), c.has_result) << c.label;
    if (c.has_result) {
      EXPECT_EQ(r->result->profile_unavailable, c.unavailable) << c.label;
      EXPECT_EQ(r->result->timed_out, c.sample.timed_out) << c.label;
      EXPECT_EQ(r->result->failure_reason, c.sample.failure_reason) << c.label;
      EXPECT_FALSE(r->result->ttft_ms);
    } else {
      EXPECT_EQ(r->failure_reason, c.sample.failure_reason);
    }
  }

  // A completed probe: the mean gap only above 5 tokens.
  std::ostringstream quiet;
  auto five = probe_outcome(text, completed(12, 1, 5, gaps), quiet);
  ASSERT_TRUE(five.ok() && five->result);
  EXPECT_FALSE(five->result->itl_ms);
  EXPECT_EQ(five->result->ttft_ms, 12.0);
  auto six = probe_outcome(text, completed(12, 1, 6, gaps), quiet);
  EXPECT_EQ(six->result->itl_ms, 3.0);
  EXPECT_EQ(six->result->output_tokens, 6u);
  EXPECT_TRUE(quiet.str().empty());
}

}  // namespace
}  // namespace corvel
