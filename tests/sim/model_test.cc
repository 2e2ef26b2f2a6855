// The pure parts of the simulated engine: option and fault parsing, fault
// selection, request reading and the batching scheduler.
#include <gtest/gtest.h>

#include "faults.h"
#include "options.h"
#include "request.h"
#include "scheduler.h"

namespace corvel::sim {
namespace {

// Arguments that a kind does not take are expected as zero, so a and b can be compared in every
// case.
TEST(ParseFault, AcceptsEveryKindWithItsArguments) {
  struct Case {
    const char* text;
    FaultKind kind;
    uint64_t a, b;
  };
  const Case cases[] = {
      {"http_error=503,100", FaultKind::kHttpError, 503, 100}, {"stall_head=250", FaultKind::kStallHead, 250, 0},
      {"stall_after=3,400", FaultKind::kStallAfter, 3, 400},   {"cut_after=5", FaultKind::kCutAfter, 5, 0},
      {"no_done", FaultKind::kNoDone, 0, 0},                   {"no_usage", FaultKind::kNoUsage, 0, 0},
      {"usage_float", FaultKind::kUsageFloat, 0, 0},           {"early_stop=2", FaultKind::kEarlyStop, 2, 0},
      {"empty_stream", FaultKind::kEmptyStream, 0, 0},         {"long_line=70000", FaultKind::kLongLine, 70000, 0},
      {"non_utf8", FaultKind::kNonUtf8, 0, 0},                 {"batch_pieces=8", FaultKind::kBatchPieces, 8, 0},
      {"bad_chunked", FaultKind::kBadChunked, 0, 0},           {"endless_line", FaultKind::kEndlessLine, 0, 0},
      {"reset_head", FaultKind::kResetHead, 0, 0},
  };
  for (const Case& c : cases) {
    auto r = parse_fault(c.text);
    // The message is built only when the check fails, and then the variant does hold the error
    // text, so std::get does not throw.
    ASSERT_TRUE(std::holds_alternative<FaultSpec>(r)) << c.text << ": " << std::get<std::string>(r);
    const FaultSpec& f = std::get<FaultSpec>(r);
    EXPECT_EQ(f.kind, c.kind) << c.text;
    EXPECT_EQ(f.a, c.a) << c.text;
    EXPECT_EQ(f.b, c.b) << c.text;
    // Text without an "@" part applies to every request.
    EXPECT_EQ(f.selector.mode, FaultSelector::Mode::kAll) << c.text;
  }
}

TEST(ParseFault, ReadsSelectors) {
  auto share = std::get<FaultSpec>(parse_fault("cut_after=1@share:0.25"));
  EXPECT_EQ(share.selector.mode, FaultSelector::Mode::kShare);
  EXPECT_DOUBLE_EQ(share.selector.share, 0.25);
  auto list = std::get<FaultSpec>(parse_fault("no_done@req:7,0,3"));
  EXPECT_EQ(list.selector.mode, FaultSelector::Mode::kList);
  // The list comes back sorted, whatever order it was written in: 7,0,3 becomes 0,3,7.
  EXPECT_EQ(list.selector.requests, (std::vector<uint64_t>{0, 3, 7}));
}

TEST(ParseFault, RefusesMalformedText) {
  // The cases cover missing, surplus and out-of-range arguments, an argument to a kind that takes
  // none, a share above 1, and lists that are empty or have a gap.
  for (const char* text : {"", "nonsense", "http_error", "http_error=503", "http_error=503,1,2",
                           "http_error=5,1", "stall_head=-1", "stall_head=1.5", "no_done=1", "batch_pieces=0",
                           "cut_after=1@share:1.5", "cut_after=1@share:x", "cut_after=1@req:", "cut_after=1@req:1,,2",
                           "cut_after=1@every"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_fault(text))) << text;
  }
}

TEST(ParseOptions, ReadsValuesAndRefusesBadOnes) {
  // A repeated --fault adds to the list instead of replacing the earlier one, hence two faults
  // below.
  auto ok = parse_options({"--port", "8080", "--time-scale", "0.01", "--max-running", "8", "--vision", "reject-404",
                           "--no-metrics", "--fault", "no_done", "--fault", "cut_after=2@req:1", "--seed", "9"});
  ASSERT_TRUE(std::holds_alternative<Options>(ok));
  const Options& o = std::get<Options>(ok);
  EXPECT_EQ(o.port, 8080);
  EXPECT_DOUBLE_EQ(o.time_scale, 0.01);
  EXPECT_EQ(o.max_running, 8u);
  EXPECT_EQ(o.vision, VisionMode::kReject404);
  EXPECT_FALSE(o.metrics);
  EXPECT_EQ(o.faults.size(), 2u);
  EXPECT_EQ(o.seed, 9u);
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse_options({"--help"})));

  // Each entry is a whole command line. "--port" stands alone to show a missing value, and
  // "--tls-cert" is refused when given by itself.
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "70000"}, {"--port"}, {"--time-scale", "-1"}, {"--time-scale", "nan"}, {"--max-running", "0"},
      {"--vision", "maybe"}, {"--tls-cert", "c.pem"}, {"--fault", "bogus"}, {"--unknown"}, {"--jitter", "2"},
  };
  for (const auto& args : bad) EXPECT_TRUE(std::holds_alternative<std::string>(parse_options(args))) << args[0];
}

TEST(ParseOptions, ReadsTheKvModelAndWhatTheEngineServes) {
  auto ok = parse_options({"--kv-growth", "--prefix-cache", "--no-chat", "--no-tokenize", "--request-log", "r.jsonl"});
  ASSERT_TRUE(std::holds_alternative<Options>(ok)) << std::get<std::string>(ok);
  const Options& o = std::get<Options>(ok);
  EXPECT_TRUE(o.kv_growth && o.prefix_cache);
  EXPECT_FALSE(o.chat || o.tokenize);
  EXPECT_EQ(o.request_log, "r.jsonl");
  // With no arguments the KV options are off and the endpoints on, so the flags above each change
  // a default.
  const Options d = std::get<Options>(parse_options({}));
  EXPECT_FALSE(d.kv_growth || d.prefix_cache);
  EXPECT_TRUE(d.chat && d.tokenize && d.request_log.empty());
}

TEST(ResolveFaults, ListAndShareSelectorsAreDeterministic) {
  // The order matters: the listed cut_after comes before the one for all requests. Request 1 is on
  // the list and gets 2; request 2 is not and falls through to 9.
  std::vector<FaultSpec> specs = {std::get<FaultSpec>(parse_fault("cut_after=2@req:1,3")),
                                  std::get<FaultSpec>(parse_fault("no_usage@share:0.3")),
                                  std::get<FaultSpec>(parse_fault("cut_after=9"))};
  EXPECT_EQ(resolve_faults(specs, 1, 1).cut_after, 2u);  // the first matching spec of a kind wins
  EXPECT_EQ(resolve_faults(specs, 1, 2).cut_after, 9u);

  int hits = 0, differ = 0;
  for (uint64_t req = 0; req < 2000; ++req) {
    bool a = resolve_faults(specs, 1, req).no_usage;
    // The choice depends only on the seed and the request's number, so asking twice must agree.
    EXPECT_EQ(a, resolve_faults(specs, 1, req).no_usage);
    hits += a;
    differ += a != resolve_faults(specs, 2, req).no_usage;
  }
  // With 2000 requests at a share of 0.3 about 600 hits are expected, with a standard deviation
  // near 20. The tolerance of 0.05 allows 500 to 700, so it does not hang on one lucky seed.
  EXPECT_NEAR(hits / 2000.0, 0.3, 0.05);
  EXPECT_GT(differ, 0);  // another seed picks other requests
}

TEST(ParseCompletionRequest, ReadsTheFieldsThatMatter) {
  auto r = std::get<CompletionRequest>(parse_completion_request(
      R"({"model":"m","prompt":"abcdefghi","max_tokens":32,"min_tokens":32,"ignore_eos":true,"temperature":0,)"
      R"("stream":true,"stream_options":{"include_usage":true}})",
      false, 4096));
  EXPECT_EQ(r.prompt_tokens, 3u);  // 9 bytes at about 4 bytes a token
  EXPECT_EQ(r.max_tokens, 32u);
  EXPECT_EQ(r.min_tokens, 32u);
  EXPECT_TRUE(r.ignore_eos && r.stream && r.include_usage);

  auto chat = std::get<CompletionRequest>(parse_completion_request(
      R"({"messages":[{"content":[{"text":"abcd","type":"text"},{"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"}],"role":"user"}],"max_tokens":0,"stream":true})",
      true, 4096));
  EXPECT_EQ(chat.images, 1u);
  // The four bytes of text make one token, and the image adds a fixed number whatever its data.
  EXPECT_EQ(chat.prompt_tokens, 1u + kImageTokens);
  // Zero is a valid limit and must not be taken for an absent one.
  EXPECT_EQ(chat.max_tokens, 0u);
}

TEST(ParseCompletionRequest, RefusesMalformedBodies) {
  // The last argument of the parser, 4096, is the ceiling that 5000 exceeds. Further down,
  // min_tokens 3 contradicts max_tokens 2, and the last two bodies have a value of the wrong type.
  const char* bad[] = {
      "", "[]", "{", R"({"max_tokens":1})", R"({"prompt":5})", R"({"prompt":"x","max_tokens":-1})",
      R"({"prompt":"x","max_tokens":1.5})", R"({"prompt":"x","max_tokens":5000})",
      R"({"prompt":"x","max_tokens":2,"min_tokens":3})", R"({"prompt":"x","stream":"yes"})",
      R"({"prompt":"x","stream_options":{"include_usage":1}})",
  };
  for (const char* body : bad)
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_completion_request(body, false, 4096))) << body;
  // Chat bodies fail on their own terms: no messages at all, a part of an unknown type, and an
  // image part without its image.
  for (const char* body : {R"({"messages":[]})", R"({"messages":[{"content":[{"type":"audio"}]}]})",
                           R"({"messages":[{"content":[{"type":"image_url"}]}]})"})
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_completion_request(body, true, 4096))) << body;
}

TEST(ParseCompletionRequest, EveryTruncationIsRefusedNotCrashed) {
  const std::string body = R"({"prompt":"hello","max_tokens":4,"stream":true,"stream_options":{"include_usage":true}})";
  // The loop stops short of the whole body, which would be accepted. Every shorter piece lacks at
  // least the closing brace and so is not valid JSON.
  for (size_t n = 0; n < body.size(); ++n)
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_completion_request(body.substr(0, n), false, 4096))) << n;
}

// Built with the prompt's tokens and the number of pieces to produce. The scheduler is driven from
// the test's own thread, so a plain int is enough to count the notifications.
struct CountingSeq : Sequence {
  using Sequence::Sequence;
  void notify() override { ++notified; }
  int notified = 0;
};

// Values chosen so that each part of a step's time can be told apart: 10 ms for the step, 1 ms per
// running sequence and 0.5 ms per prefilled token.
ModelParams params(uint32_t max_running, uint64_t kv_blocks = 2048) {
  ModelParams p;
  p.max_running = max_running;
  p.step_base_ms = 10;
  p.step_per_seq_ms = 1;
  p.prefill_ms_per_token = 0.5;
  p.kv_blocks = kv_blocks;
  p.block_size = 16;
  return p;
}

TEST(Scheduler, StepTimeGrowsWithRunningSequencesAndPrefill) {
  Scheduler s(params(8));
  auto a = std::make_shared<CountingSeq>(10, 2), b = std::make_shared<CountingSeq>(20, 3);
  s.submit(a);
  s.submit(b);
  // The prompts of 10 and 20 tokens are prefilled in one step: 10 + 2 + 15 = 27 ms.
  EXPECT_DOUBLE_EQ(*s.begin_step(), 10 + 2 * 1 + 30 * 0.5);  // both admitted and prefilled
  // Every begin_step that returns a time is paired with an end_step, which hands each running
  // sequence its next piece.
  s.end_step();
  EXPECT_DOUBLE_EQ(*s.begin_step(), 10 + 2 * 1);  // decode only
  s.end_step();
  EXPECT_EQ(a->produced(), 2u);
  EXPECT_EQ(a->notified, 2);
  EXPECT_DOUBLE_EQ(*s.begin_step(), 10 + 1);  // a finished and left
  s.end_step();
  EXPECT_EQ(b->produced(), 3u);
  // An idle scheduler returns no time, which is what ends the loops that drain it.
  EXPECT_FALSE(s.begin_step().has_value());
  EXPECT_EQ(s.stats().generation_tokens_total.load(), 5u);
}

TEST(Scheduler, QueuesBeyondMaxRunningInArrivalOrder) {
  Scheduler s(params(2));
  std::vector<std::shared_ptr<CountingSeq>> seqs;
  for (int i = 0; i < 3; ++i) {
    // No prompt tokens and two pieces each, so the first two sequences hold both seats for exactly
    // two steps.
    seqs.push_back(std::make_shared<CountingSeq>(0, 2));
    s.submit(seqs.back());
  }
  for (int step = 0; step < 2; ++step) {
    ASSERT_TRUE(s.begin_step());
    EXPECT_EQ(s.running(), 2u);
    EXPECT_EQ(s.waiting(), 1u);
    s.end_step();
  }
  EXPECT_EQ(seqs[2]->produced(), 0u);
  // Both seats are free by now, and the third sequence enters at the start of this step.
  ASSERT_TRUE(s.begin_step());
  EXPECT_EQ(s.running(), 1u);
  s.end_step();
  EXPECT_EQ(seqs[2]->produced(), 1u);
}

TEST(Scheduler, KvBlocksLimitAdmissionButAnOversizedSequenceRunsAlone) {
  // 4 blocks of 16 tokens; each sequence needs 2 blocks (20 prompt + 12 output).
  Scheduler s(params(64, 4));
  // 32 tokens fill exactly 2 blocks, counting the answer still to come. Two sequences take all 4
  // blocks, so the third waits although 64 seats are allowed.
  for (int i = 0; i < 3; ++i) s.submit(std::make_shared<CountingSeq>(20, 12));
  s.begin_step();
  EXPECT_EQ(s.running(), 2u);
  EXPECT_EQ(s.stats().used_blocks.load(), 4u);

  Scheduler big(params(64, 4));
  // 1001 tokens need 63 blocks where only 4 exist. Held to the limit, it could never be admitted
  // and would block the queue for good.
  big.submit(std::make_shared<CountingSeq>(1000, 1));
  ASSERT_TRUE(big.begin_step());
  EXPECT_EQ(big.running(), 1u);
}

TEST(Scheduler, CancelledSequencesLeaveAndFreeTheirBlocks) {
  Scheduler s(params(1));
  auto a = std::make_shared<CountingSeq>(0, 100), b = std::make_shared<CountingSeq>(0, 1);
  s.submit(a);
  s.submit(b);
  s.begin_step();
  s.end_step();
  // The next begin_step removes the cancelled sequence and fills its seat at once, so no step is
  // lost between a and b.
  a->cancel();
  s.begin_step();
  EXPECT_EQ(s.running(), 1u);  // b took a's seat
  s.end_step();
  EXPECT_EQ(b->produced(), 1u);
  // The piece a received before the cancel still counts, but it gets no more.
  EXPECT_EQ(a->produced(), 1u);
  EXPECT_FALSE(s.begin_step());
  EXPECT_EQ(s.stats().used_blocks.load(), 0u);
}

TEST(Scheduler, JitterIsSeededAndBounded) {
  // Each run builds a new scheduler, so the seed is the only thing that differs between runs.
  auto run = [](uint64_t seed) {
    ModelParams p = params(4);
    p.jitter = 0.5;
    p.seed = seed;
    Scheduler s(p);
    // One sequence of 50 pieces gives a list of 50 step times to compare.
    s.submit(std::make_shared<CountingSeq>(0, 50));
    std::vector<double> steps;
    while (auto ms = s.begin_step()) {
      steps.push_back(*ms);
      s.end_step();
    }
    return steps;
  };
  std::vector<double> a = run(7);
  EXPECT_EQ(a, run(7));
  EXPECT_NE(a, run(8));
  for (double ms : a) {
    // Without jitter a step takes 10 + 1 = 11 ms. A jitter of 0.5 scales it by a factor from 0.5
    // up to but not including 1.5, so between 5.5 and 16.5 ms.
    EXPECT_GE(ms, 11 * 0.5);
    EXPECT_LT(ms, 11 * 1.5);
  }
}

}  // namespace
}  // namespace corvel::sim
