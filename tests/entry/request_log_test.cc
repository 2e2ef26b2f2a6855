// The per-request log's line: every member in byte order, each absent figure
// written as null, so a reader keys on names and never guesses a default.
#include <gtest/gtest.h>

#include "requestlog/request_log.h"

namespace corvel {
namespace {

// Each case renders one record and compares the whole line, so a member that is renamed, moved or
// dropped fails here. The samples are built once and reused under different places, which
// separates what a sample contributes from what its place in the run adds.
TEST(RequestLogLine, MembersInOrderAndNullWhenUnknown) {
  RequestSample ok;
  ok.ttft_ms = 12.5;
  ok.tpot_ms = 2.0;
  // The figures agree with each other: ttft_ms 12.5 plus the two itl_ms gaps of 2.0 gives 16.5,
  // and the 4.0 after the first token spread over the two later tokens gives tpot_ms 2.0.
  ok.e2el_ms = 16.5;
  ok.itl_ms = {2.0, 2.0};
  ok.finish_reason = "length";
  ok.prompt_tokens = 37;
  ok.output_tokens = 3;
  ok.ok = true;
  // Whatever is not set here keeps its default, and the expected lines show two kinds: timings and
  // prompt_tokens come out as null, while output_tokens is 0 and itl_ms is an empty array.
  RequestSample failed;
  failed.failure_reason = RequestFailureReason::http_error;
  failed.http_status = 503;
  // A reasoning model's answer behind a cached prefix, and a stream the engine
  // broke off in words that need escaping.
  RequestSample thought = ok;
  thought.reasoning_tokens = 2;
  // Later than the 12.5 of ttft_ms copied from ok, because the reasoning tokens come before the
  // answer.
  thought.answer_ttft_ms = 14.25;
  thought.cached_tokens = 32;
  RequestSample broken;
  broken.failure_reason = RequestFailureReason::connection_interrupted;
  // The trailing newline matters as much as the quotes: written raw it would split the record over
  // two lines, so it has to come out as an escape.
  broken.engine_error = "CUDA out of memory \"GPU 0\"\n";
  // A reported zero must print as 0, distinct from the null that the other samples give when
  // nothing was reported.
  broken.cached_tokens = 0;
  // Printed as rate 4.0 and intended_s 0.25. With the record's sent_s of 0.5, queue_ms becomes
  // (0.5 - 0.25) * 1000 = 250.0.
  const OpenLoopPlace due{4.0, 0.25};
  // The timestamp of 250 ms is the same instant as the intended 0.25 s, and the expected line
  // carries it only as intended_s.
  const TraceLine line{.line = 17, .timestamp_ms = 250, .input_length = 40, .output_length = 3};
  // Holds a pointer to line, so line has to outlive it. The last value is printed as
  // reusable_tokens.
  const OpenLoopPlace replayed{4.0, 0.25, &line, 32};

  struct Case {
    // The four leading values become phase, point, concurrency and duration_s. A fifth value of
    // true adds session, turn and prefix_group, which are otherwise left out rather than written
    // as null.
    RequestPlace place;
    RequestRecord record;
    // Null leaves out intended_s, queue_ms and rate altogether. The trace members appear only when
    // the place also points to a trace line.
    const OpenLoopPlace* open_loop;
    // Written without the line's final newline, which the comparison below adds.
    std::string line;
  } cases[] = {
      {{"ladder", 2, 8, 1.5}, {3, 0.125, ok}, nullptr,
       R"({"answer_ttft_ms":null,"cached_tokens":null,"concurrency":8,"duration_s":1.5,"e2e_ms":16.5,"engine_error":null,"failure":null,"finish_reason":"length",)"
       R"("http_status":null,"index":3,"itl_ms":[2.0,2.0],"output_tokens":3,"phase":"ladder","point":2,)"
       R"("prompt_tokens":37,"reasoning_tokens":null,"sent_s":0.125,"short_stop":false,"timed_out":false,"tpot_ms":2.0,"ttft_ms":12.5})"},
      // An engine that sends no usage leaves the prompt's size unknown.
      {{"probe", {}, {}, {}}, {0, 0.0, failed}, nullptr,
       R"({"answer_ttft_ms":null,"cached_tokens":null,"concurrency":null,"duration_s":null,"e2e_ms":null,"engine_error":null,"failure":"http_error","finish_reason":null,)"
       R"("http_status":503,"index":0,"itl_ms":[],"output_tokens":0,"phase":"probe","point":null,)"
       R"("prompt_tokens":null,"reasoning_tokens":null,"sent_s":0.0,"short_stop":false,"timed_out":false,"tpot_ms":null,"ttft_ms":null})"},
      {{"open_loop", 1, {}, 3.0}, {5, 0.5, ok}, &due,
       R"({"answer_ttft_ms":null,"cached_tokens":null,"concurrency":null,"duration_s":3.0,"e2e_ms":16.5,"engine_error":null,"failure":null,"finish_reason":"length",)"
       R"("http_status":null,"index":5,"intended_s":0.25,"itl_ms":[2.0,2.0],"output_tokens":3,"phase":"open_loop",)"
       R"("point":1,"prompt_tokens":37,"queue_ms":250.0,"rate":4.0,"reasoning_tokens":null,"sent_s":0.5,"short_stop":false,)"
       R"("timed_out":false,"tpot_ms":2.0,"ttft_ms":12.5})"},
      // A replayed trace's request names its line, the sizes it asked for and
      // the tokens an earlier line's blocks cover.
      {{"trace", 0, {}, 3.0}, {5, 0.5, ok}, &replayed,
       R"({"answer_ttft_ms":null,"cached_tokens":null,"concurrency":null,"duration_s":3.0,"e2e_ms":16.5,"engine_error":null,"failure":null,"finish_reason":"length",)"
       R"("http_status":null,"index":5,"input_length":40,"intended_s":0.25,"itl_ms":[2.0,2.0],"output_length":3,)"
       R"("output_tokens":3,"phase":"trace","point":0,"prompt_tokens":37,"queue_ms":250.0,"rate":4.0,"reasoning_tokens":null,"reusable_tokens":32,)"
       R"("sent_s":0.5,)"
       R"("short_stop":false,"timed_out":false,"tpot_ms":2.0,"trace_line":17,"ttft_ms":12.5})"},
      // A workload run's lines place it, in byte order among the others; null where it does not apply.
      {{"ladder", 2, 8, 1.5, true}, {3, 0.125, ok, {.session = 1, .turn = 2, .prefix_group = 0}}, nullptr,
       R"({"answer_ttft_ms":null,"cached_tokens":null,"concurrency":8,"duration_s":1.5,"e2e_ms":16.5,"engine_error":null,"failure":null,"finish_reason":"length",)"
       R"("http_status":null,"index":3,"itl_ms":[2.0,2.0],"output_tokens":3,"phase":"ladder","point":2,)"
       R"("prefix_group":0,"prompt_tokens":37,"reasoning_tokens":null,"sent_s":0.125,"session":1,"short_stop":false,"timed_out":false,)"
       R"("tpot_ms":2.0,"ttft_ms":12.5,"turn":2})"},
      {{"warmup", {}, {}, {}, true}, {0, 0.0, failed}, nullptr,
       R"({"answer_ttft_ms":null,"cached_tokens":null,"concurrency":null,"duration_s":null,"e2e_ms":null,"engine_error":null,"failure":"http_error","finish_reason":null,)"
       R"("http_status":503,"index":0,"itl_ms":[],"output_tokens":0,"phase":"warmup","point":null,)"
       R"("prefix_group":null,"prompt_tokens":null,"reasoning_tokens":null,"sent_s":0.0,"session":null,"short_stop":false,)"
       R"("timed_out":false,"tpot_ms":null,"ttft_ms":null,"turn":null})"},
      {{"ladder", 2, 8, 1.5}, {4, 0.125, thought}, nullptr,
       R"({"answer_ttft_ms":14.25,"cached_tokens":32,"concurrency":8,"duration_s":1.5,"e2e_ms":16.5,)"
       R"("engine_error":null,"failure":null,"finish_reason":"length","http_status":null,"index":4,)"
       R"("itl_ms":[2.0,2.0],"output_tokens":3,"phase":"ladder","point":2,"prompt_tokens":37,"reasoning_tokens":2,)"
       R"("sent_s":0.125,"short_stop":false,"timed_out":false,"tpot_ms":2.0,"ttft_ms":12.5})"},
      {{"ladder", 2, 8, 1.5}, {5, 0.125, broken}, nullptr,
       R"({"answer_ttft_ms":null,"cached_tokens":0,"concurrency":8,"duration_s":1.5,"e2e_ms":null,)"
       R"("engine_error":"CUDA out of memory \"GPU 0\"\n","failure":"connection_interrupted","finish_reason":null,)"
       R"("http_status":null,"index":5,"itl_ms":[],"output_tokens":0,"phase":"ladder","point":2,)"
       R"("prompt_tokens":null,"reasoning_tokens":null,"sent_s":0.125,"short_stop":false,"timed_out":false,)"
       R"("tpot_ms":null,"ttft_ms":null})"},
  };
  for (const Case& c : cases) {
    // Starts empty for each case, so the comparison covers this case's line and nothing before it.
    std::string out;
    append_request_line(out, c.place, c.record, c.open_loop);
    EXPECT_EQ(out, c.line + "\n");
    // Checks the syntax independently of the expected text, so a mistake typed into both the
    // writer and the expectation is still caught.
    EXPECT_TRUE(Json::accept(out)) << out;
  }
}

}  // namespace
}  // namespace corvel
