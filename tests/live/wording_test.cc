// The words of the live view: the end line of a point with its one SLO verdict,
// failures explained in terms a person can act on, and engine text that can
// neither drive the terminal nor run long.
#include <csignal>

#include <gtest/gtest.h>

#include "interrupt/interrupt.h"
#include "ladder/summary.h"
#include "live/wording.h"

namespace corvel::live {
namespace {

// Builds a ladder point whose figures come from `metrics`; the defaults suit a c=64 point of 600
// prompts at 212 W. Passing `std::nullopt` for the watts leaves the power unread, and the expected
// line then ends at the tokens per second, as in the "fails on TPOT" case.
LadderPoint point_of(Json metrics, uint32_t c = 64, uint32_t prompts = 600, std::optional<double> watts = 212) {
  return LadderPoint{.power = {.avg_w = watts, .max_w = watts}, .metrics = std::move(metrics), .concurrency = c,
                     .num_prompts = prompts};
}

// The two latencies are `Json` rather than `double` so that a case can pass `nullptr` for a
// percentile that does not exist, such as the TPOT of one-token answers. The throughput is fixed
// at 1893.4, which the end line prints as 1893.
Json metrics(double completed, Json ttft, Json tpot, Json failures = Json::object()) {
  return Json{{"completed", completed}, {"p99_ttft_ms", ttft},          {"p99_tpot_ms", tpot},
              {"output_throughput", 1893.4}, {"failure_counts", failures}};
}

// Exactly one verdict phrase, and the line says which bound broke.
TEST(PointEndLine, WordingTable) {
  // Each case compares the whole line, so separators, rounding and the order of the parts are
  // pinned along with the verdict.
  struct Case {
    const char* label;
    LadderPoint point;
    std::string expected;
  };
  // Worked figures: 57.5 - 50 gives "7.5 ms over", and 7 failed of 600 is 1.17 %, printed as 1.2
  // and over the allowance, while 6 of 600 is exactly 1 % and still holds. Milliseconds carry one
  // decimal at 80.0 and none at 412 or 1000. With nothing completed the line stops at the missing
  // verdict: neither the throughput nor the 212 W is printed, although the point has both.
  const Case cases[] = {
      {"holds", point_of(metrics(600, 412, 31.2)),
       "[bench] ladder c=64: 600/600 ok \u00b7 p99 TTFT 412 ms (\u2264 1000) \u00b7 p99 TPOT 31.2 ms (\u2264 50) "
       "\u00b7 SLO holds \u00b7 1893 tok/s \u00b7 212 W"},
      {"bounds are inclusive", point_of(metrics(600, 1000, 50)),
       "[bench] ladder c=64: 600/600 ok \u00b7 p99 TTFT 1000 ms (\u2264 1000) \u00b7 p99 TPOT 50.0 ms (\u2264 50) "
       "\u00b7 SLO holds \u00b7 1893 tok/s \u00b7 212 W"},
      {"fails on TTFT", point_of(metrics(600, 1412, 31.2)),
       "[bench] ladder c=64: 600/600 ok \u00b7 p99 TTFT 1412 ms (> 1000) \u00b7 p99 TPOT 31.2 ms (\u2264 50) "
       "\u00b7 SLO fails: p99 TTFT 1412 ms is 412 ms over 1000 ms \u00b7 1893 tok/s \u00b7 212 W"},
      {"fails on TPOT", point_of(metrics(600, 412, 57.5), 64, 600, std::nullopt),
       "[bench] ladder c=64: 600/600 ok \u00b7 p99 TTFT 412 ms (\u2264 1000) \u00b7 p99 TPOT 57.5 ms (> 50) "
       "\u00b7 SLO fails: p99 TPOT 57.5 ms is 7.5 ms over 50 ms \u00b7 1893 tok/s"},
      {"fails on both", point_of(metrics(600, 2500, 80)),
       "[bench] ladder c=64: 600/600 ok \u00b7 p99 TTFT 2500 ms (> 1000) \u00b7 p99 TPOT 80.0 ms (> 50) "
       "\u00b7 SLO fails: p99 TTFT 2500 ms is 1500 ms over 1000 ms and p99 TPOT 80.0 ms is 30.0 ms over 50 ms \u00b7 1893 tok/s \u00b7 212 W"},
      {"no verdict: nothing completed",
       point_of(metrics(0, nullptr, nullptr, {{"connection_failed", 600}})),
       "[bench] ladder c=64: 0/600 ok, 600 failed (connection_failed 600) \u00b7 no SLO verdict (no request completed)"},
      {"no verdict: one-token answers", point_of(metrics(600, 80, nullptr)),
       "[bench] ladder c=64: 600/600 ok \u00b7 p99 TTFT 80.0 ms (\u2264 1000) \u00b7 no SLO verdict (no request of two "
       "or more tokens, so no TPOT) \u00b7 1893 tok/s \u00b7 212 W"},
      {"failures counted by kind", point_of(metrics(597, 412, 31.2, {{"decode_timeout", 1}, {"http_error", 2}})),
       "[bench] ladder c=64: 597/600 ok, 3 failed (decode_timeout 1, http_error 2) \u00b7 p99 TTFT 412 ms (\u2264 "
       "1000) \u00b7 p99 TPOT 31.2 ms (\u2264 50) \u00b7 SLO holds \u00b7 1893 tok/s \u00b7 212 W"},
      // Latency is judged on completed requests: beside more than 1 % failed it
      // is said as latency only, and the point is never called good.
      {"latency holds beside many failures", point_of(metrics(300, 412, 31.2, {{"http_error", 300}})),
       "[bench] ladder c=64: 300/600 ok, 300 failed (http_error 300) \u00b7 p99 TTFT 412 ms (\u2264 1000) \u00b7 p99 "
       "TPOT 31.2 ms (\u2264 50) \u00b7 latency within the SLO's bounds, but 50 % of requests failed \u00b7 1893 tok/s "
       "\u00b7 212 W"},
      {"1 % failed still holds", point_of(metrics(594, 412, 31.2, {{"http_error", 6}})),
       "[bench] ladder c=64: 594/600 ok, 6 failed (http_error 6) \u00b7 p99 TTFT 412 ms (\u2264 1000) \u00b7 p99 "
       "TPOT 31.2 ms (\u2264 50) \u00b7 SLO holds \u00b7 1893 tok/s \u00b7 212 W"},
      {"1.2 % failed", point_of(metrics(593, 412, 31.2, {{"http_error", 7}})),
       "[bench] ladder c=64: 593/600 ok, 7 failed (http_error 7) \u00b7 p99 TTFT 412 ms (\u2264 1000) \u00b7 p99 "
       "TPOT 31.2 ms (\u2264 50) \u00b7 latency within the SLO's bounds, but 1.2 % of requests failed \u00b7 1893 "
       "tok/s \u00b7 212 W"},
  };
  for (const Case& c : cases) {
    // No `Style` is passed, so the expected strings hold no colour codes.
    std::string line = point_end_line("ladder", c.point);
    EXPECT_EQ(line, c.expected) << c.label;
    // Counts how many of the four verdict phrases occur in the line. None of them contains
    // another, so a line with one verdict adds exactly one; a new verdict wording has to be added
    // to this list or its case counts zero.
    int verdicts = 0;
    for (const char* v : {"SLO holds", "SLO fails", "no SLO verdict", "latency within the SLO's bounds, but"})
      verdicts += line.find(v) != std::string::npos;
    EXPECT_EQ(verdicts, 1) << c.label;
  }
}

// Colour is only ever around the verdict, and reset after it.
TEST(PointEndLine, ColourWrapsTheVerdict) {
  // The point misses the TTFT bound, so the verdict is the red one. The reset comes before the
  // colon, which leaves the reason after it in the terminal's own colour.
  std::string line = point_end_line("bisection", point_of(metrics(600, 1412, 31.2)), Style{.colour = true});
  EXPECT_NE(line.find("\x1b[31mSLO fails\x1b[0m: p99 TTFT"), std::string::npos) << line;
  // `rfind` with position 0 can only match at the start of the string, so this is a starts-with
  // test: no escape code may come before the `[bench]` prefix.
  EXPECT_EQ(line.rfind("[bench] bisection c=64: ", 0), 0u);
}

// A sample with only its failure reason set. Each test then adds just the evidence its case needs,
// so whatever else the explanation says comes from default fields.
RequestSample failed(RequestFailureReason reason) {
  RequestSample s;
  s.failure_reason = reason;
  return s;
}

// Several cases share one failure reason and differ only in their evidence, so the test pins which
// field decides the wording as well as the wording itself.
TEST(ExplainFailure, SaysWhatToActOn) {
  // 39 tokens against a budget of 32 is an overshoot, and it is reported as one even though a
  // `finish_reason` is present.
  RequestSample overshoot = failed(RequestFailureReason::invalid_completion);
  overshoot.output_tokens = 39;
  overshoot.max_tokens = 32;
  overshoot.finish_reason = "length";
  // The same reason as the overshoot, but with 20 of 32 tokens and `finish_reason` left unset. The
  // explanation must then blame the missing finish and the short count, not an exceeded budget.
  RequestSample no_finish = failed(RequestFailureReason::invalid_completion);
  no_finish.output_tokens = 20;
  no_finish.max_tokens = 32;
  RequestSample http = failed(RequestFailureReason::http_error);
  http.http_status = 503;
  // The body ends in a line feed, which has to come out as the two characters `\n` so that the
  // explanation stays on one line. The inner quotes are kept as they are.
  http.error_body = "{\"error\":\"overloaded\"}\n";
  // One silent sample serves two cases below; only the budget handed to `explain_failure` tells a
  // probe's deadline from that of a point.
  RequestSample silent = failed(RequestFailureReason::first_token_timeout);
  silent.timed_out = silent.no_first_token = true;
  RequestSample refused = failed(RequestFailureReason::connection_failed);
  refused.os_error = "Connection refused";
  RequestSample cut = failed(RequestFailureReason::connection_interrupted);
  cut.output_tokens = 7;
  // Copied from `cut` after its token count is set, so the two differ in `engine_error` alone.
  // That shows the engine's own message taking the place of "the connection broke after 7 tokens".
  RequestSample oom = cut;
  // The message carries a clear-screen sequence; its escape byte must appear as the visible text
  // `\x1b`.
  oom.engine_error = "CUDA out of memory\x1b[2J";

  struct Case {
    const char* label;
    RequestSample sample;
    // The deadline in milliseconds, or empty for a request that ran under the general limit. 10500
    // prints as 10.5 s: the value already includes the extra 0.5 s the text mentions, so nothing
    // is added to it. An empty one gives the 180 s wording.
    std::optional<double> budget_ms;
    std::string expected;
  };
  const Case cases[] = {
      {"more tokens than the budget", overshoot, {},
       "the engine sent 39 tokens for max_tokens 32, so it does not honour the output budget (max_tokens, "
       "min_tokens/ignore_eos)"},
      {"done without finish_reason", no_finish, {},
       "the stream ended after 20 tokens for max_tokens 32 without a finish_reason, so the engine does not honour "
       "min_tokens/ignore_eos"},
      {"HTTP error with its body", http, {}, "HTTP 503: \"{\"error\":\"overloaded\"}\\n\""},
      {"probe deadline", silent, 10500.0,
       "the first-token deadline passed: no token within 10.5 s (the probe's budget plus 0.5 s)"},
      {"point deadline", silent, {}, "the first-token deadline passed: no token within the 180 s request limit"},
      {"broken stream", cut, {}, "the connection broke after 7 tokens, before the stream ended"},
      {"stream broken off by the engine", oom, {},
       "the engine reported an error mid-stream: CUDA out of memory\\x1b[2J"},
      {"refused connection", refused, {}, "could not connect to the engine: Connection refused"},
  };
  // The label is streamed into the message because a loop over a table reports the same source
  // line for every case.
  for (const Case& c : cases) EXPECT_EQ(explain_failure(c.sample, c.budget_ms), c.expected) << c.label;
}

// An engine's body is shown as text, never obeyed: control bytes and C1
// controls escaped, cut at 200 bytes on a character boundary.
TEST(Escaped, EngineTextCannotDriveTheTerminal) {
  EXPECT_EQ(escaped("red \x1b[31m\r\x07 \xc2\x9b" "2J \\ caf\xc3\xa9", 200), "red \\x1b[31m\\r\\x07 \\u009b2J \\\\ caf\xc3\xa9");
  // 199 letters and a two-byte é make 201 bytes, so a cut at exactly 200 would leave half a
  // character. The whole é is dropped, and the ellipsis is added on top of the limit, not counted
  // in it.
  std::string long_body(199, 'a');
  long_body += "\xc3\xa9tail";  // the two-byte character straddles byte 200
  EXPECT_EQ(escaped(long_body, 200), std::string(199, 'a') + "\u2026");
  RequestSample s = failed(RequestFailureReason::http_error);
  s.http_status = 500;
  // The 200-byte limit is applied by `explain_failure` itself, so a caller may hand it a body of
  // 4096 bytes. The closing quote still follows the ellipsis.
  s.error_body = std::string(4096, 'x');
  std::string why = explain_failure(s);
  EXPECT_EQ(why, "HTTP 500: \"" + std::string(200, 'x') + "\u2026\"");
}

// The first three failed requests described, the rest counted.
TEST(FailureLines, FirstFewThenCounted) {
  // Of the eight records the even ones fail: 0, 2, 4 and 6. Three are described and the fourth
  // becomes "1 more", in the singular.
  std::vector<RequestRecord> requests;
  for (uint64_t i = 0; i < 8; ++i) {
    // The index is what the line prints, so the described requests read 0, 2, 4 and not 1, 2, 3.
    RequestRecord r{.index = i};
    if (i % 2 == 0) {
      r.sample = failed(RequestFailureReason::http_error);
      r.sample.http_status = 429;
    } else {
      r.sample.ok = true;
    }
    requests.push_back(r);
  }
  EXPECT_EQ(failure_lines(requests), (std::vector<std::string>{"[bench]   request 0: HTTP 429 with an empty body",
                                                               "[bench]   request 2: HTTP 429 with an empty body",
                                                               "[bench]   request 4: HTTP 429 with an empty body",
                                                               "[bench]   and 1 more failed request"}));
  // Record 0 was a failure, so both `ok` and `failure_reason` have to change to make it a success.
  // With no failure there are no lines at all, not even a count of zero.
  requests.resize(1);
  requests[0].sample.ok = true;
  requests[0].sample.failure_reason.reset();
  EXPECT_TRUE(failure_lines(requests).empty());
}

// The line is derived entirely from the figures passed in, which lets each expected part be worked
// out by hand.
TEST(StatusText, ReadsTheCounters) {
  // In flight is 376 started - 312 finished = 64, so the 2 failures are already among the
  // finished. The time left scales the elapsed time by the work remaining: 41 s * 288 / 312 is
  // about 38 s. The throughput is 77618 tokens / 41 s, about 1893.
  StatusFigures f{.phase = "ladder", .concurrency = 64, .total = 600, .started = 376, .finished = 312, .failed = 2,
                  .output_tokens = 77618, .elapsed_s = 41, .median_ttft_ms = 212.4, .median_tpot_ms = 28.14};
  EXPECT_EQ(status_text(f),
            "ladder c=64 \u00b7 312/600 done \u00b7 64 in flight \u00b7 2 failed \u00b7 0:41 elapsed \u00b7 ~0:38 left "
            "\u00b7 TTFT p50 212 ms \u00b7 TPOT p50 28.1 ms \u00b7 1893 tok/s");
  // Before the first request ends there is no rate to tell the time left by.
  StatusFigures early{.phase = "repeat", .concurrency = 8, .total = 100, .started = 8, .elapsed_s = 0.4};
  // Zero or unset figures drop their part instead of printing a zero: there are no failures,
  // medians or throughput here. The elapsed 0.4 s is cut to whole seconds.
  EXPECT_EQ(status_text(early), "repeat c=8 \u00b7 0/100 done \u00b7 8 in flight \u00b7 0:00 elapsed");
}

// An open-loop point shows its rate, what it has sent and the time left of
// its sending window, not a completion estimate.
// A status line narrower than the terminal loses whole parts from its end,
// never half a word; only a first part wider than the terminal is cut.
TEST(StatusText, FitsTheTerminalByWholeParts) {
  // 86 columns wide on screen: the six parts take 71 and the five separators 3 each. The colour
  // codes take no columns, and the middle dot counts as one although it is two bytes in UTF-8, so
  // neither the string's length in bytes nor its raw character count would give the right width.
  const std::string line = "\x1b[1mladder c=64\x1b[0m \u00b7 412/1000 done \u00b7 60 in flight \u00b7 "
                           "\x1b[31m3 failed\x1b[0m \u00b7 0:42 elapsed \u00b7 TTFT p50 212 ms";
  struct Case {
    // At 60 columns dropping the TTFT leaves 68, still too wide, and dropping the elapsed time
    // leaves 53, which fits. At 40 the failures and the requests in flight go too, since the line
    // up to "60 in flight" needs 42.
    size_t columns;
    std::string want;
  } cases[] = {
      {200, line},
      {86, line},  // exactly as wide
      {85, "\x1b[1mladder c=64\x1b[0m \u00b7 412/1000 done \u00b7 60 in flight \u00b7 \x1b[31m3 failed\x1b[0m \u00b7 "
           "0:42 elapsed"},
      {60, "\x1b[1mladder c=64\x1b[0m \u00b7 412/1000 done \u00b7 60 in flight \u00b7 \x1b[31m3 failed\x1b[0m"},
      {40, "\x1b[1mladder c=64\x1b[0m \u00b7 412/1000 done"},
      {11, "\x1b[1mladder c=64\x1b[0m"},
      {6, "\x1b[1mladder\x1b[0m"},  // the first part alone is too wide: cut, its colour closed
  };
  // The width is streamed as the label, as it alone tells the cases apart.
  for (const Case& c : cases) EXPECT_EQ(fit_status(line, c.columns), c.want) << c.columns;
  // Text without colour gets no reset code added when it is shortened.
  EXPECT_EQ(fit_status("plain \u00b7 words", 7), "plain");
}

// With a `rate` in place of a concurrency the progress part counts requests sent, not done, since
// sending is what the schedule governs.
TEST(StatusText, OpenLoopShowsTheRate) {
  // The sending window is 1000 requests / 200 per second = 5 s, so after 2 s about 3 s are left.
  // In flight is 412 - 400 = 12, and 3786 tokens over 2 s give 1893 per second. `due` is left
  // unset, and no backlog is shown.
  StatusFigures f{.phase = "open_loop", .rate = 200, .total = 1000, .started = 412, .finished = 400, .failed = 1,
                  .output_tokens = 3786, .elapsed_s = 2, .median_ttft_ms = 31.2};
  EXPECT_EQ(status_text(f), "open_loop rate=200/s \u00b7 412/1000 sent \u00b7 12 in flight \u00b7 1 failed \u00b7 "
                            "0:02 elapsed \u00b7 ~0:03 left \u00b7 TTFT p50 31.2 ms \u00b7 1893 tok/s");
  // Held behind a cap past the window: the backlog shows, no time left to tell.
  StatusFigures held{.phase = "rate_bisection", .rate = 12.5, .total = 50, .due = 50, .started = 44, .finished = 42,
                     .elapsed_s = 6};
  // The backlog is 50 due - 44 started = 6. The window of 50 / 12.5 = 4 s has already passed at 6
  // s, so there is no remaining time to print.
  EXPECT_EQ(status_text(held), "rate_bisection rate=12.5/s \u00b7 44/50 sent \u00b7 2 in flight \u00b7 6 waiting "
                               "to be sent \u00b7 0:06 elapsed");
  // Conversations: the schedule's instants start them, so sent and due count
  // conversations (12 of 30 started, 16 due) while 40 turns went out.
  StatusFigures talks{.phase = "open_loop", .rate = 2, .total = 30, .due = 16, .started = 40,
                      .conversations_started = 12, .finished = 37, .elapsed_s = 8};
  // Two units meet in one line: 12/30 and the 4 waiting (16 due - 12 started) are conversations,
  // while the 3 in flight are turns (40 - 37). Taking the backlog from `started` instead would
  // give 16 - 40, a negative number. No time left is shown beside the backlog, although the window
  // of 30 / 2 = 15 s is not over.
  EXPECT_EQ(status_text(talks), "open_loop rate=2/s \u00b7 12/30 sent \u00b7 3 in flight \u00b7 4 waiting to be sent "
                                "\u00b7 0:08 elapsed");
  // A trace replay: its speed, and how far through the trace's own span it is.
  StatusFigures trace{.phase = "trace", .rate = 6.7, .span_s = 150, .speedup = 2, .total = 1000, .due = 430,
                      .started = 412, .finished = 400, .elapsed_s = 41};
  // The speed stands where the rate would, so the 6.7 requests per second do not appear. The 41 s
  // and the 150 s are printed as given, with neither multiplied nor divided by the speed of 2.
  EXPECT_EQ(status_text(trace), "trace 2\u00d7 \u00b7 412/1000 sent \u00b7 12 in flight \u00b7 18 waiting to be sent "
                                "\u00b7 0:41 of 2:30");
  // The arguments are the lines, the span in seconds, the speed, the average rate and the cap on
  // requests in flight. The span and the rate belong together, as 1000 lines at 6.66 per second
  // take about 150 s; the speed is not applied to them again.
  EXPECT_EQ(trace_start_line(1000, 150, 2, 6.66, 8),
            "[bench] trace: replaying 1000 lines over 2:30 at 2\u00d7 speed (6.66 requests/s on average), at most 8 "
            "in flight");
}

// Builds a rate point from the figures a case varies. An empty optional stands for a percentile or
// rate that could not be measured, and the end line leaves that part out.
RatePoint rate_record(double target, uint64_t completed, std::optional<double> response_ttft,
                      std::optional<double> tpot, std::optional<double> achieved,
                      std::map<std::string, uint64_t> failures = {}) {
  RatePoint r;
  r.target_rate = target;
  r.completed = r.sent = completed;
  // `sent` is the completed requests plus every counted failure, so 100 completed and 900 failed
  // make 1000 sent. The sum has to be taken before `failures` is moved into the record on the next
  // line, because the map's contents are not to be relied on after the move.
  for (const auto& [reason, n] : failures) r.sent += n;
  r.failure_counts = std::move(failures);
  r.achieved_rate = achieved;
  r.output_throughput = 1893.4;
  // The TTFT from the actual send is fixed at 30 ms, far inside the bound. A verdict that read it
  // in place of the response TTFT would let the 1604 ms case hold, and that case would fail.
  r.ttft_ms.p99 = 30;
  r.response_ttft_ms.p99 = response_ttft;
  r.tpot_ms.p99 = tpot;
  // Set last because `rate_slo_holds` reads the finished record; called earlier it would judge
  // percentiles or failure counts that are not filled in yet. Using the real rule also keeps the
  // record's flag in step with the wording tested below.
  r.slo_holds = rate_slo_holds(r);
  return r;
}

// Judged on the response TTFT (from the intended send), with exactly one
// verdict and the bound that broke named.
TEST(RatePointEndLine, WordingTable) {
  struct Case {
    const char* label;
    RatePoint record;
    std::string expected;
  };
  // The achieved rate keeps up to four significant digits: 199.63 prints as 199.6, 3.901 stays
  // whole and 200 has no decimals. Unlike the ladder's line, 90 % failed is worded here as "SLO
  // fails", and a missing verdict adds that it counts as not holding. With nothing completed the
  // throughput is left out too, though the record holds 1893.4.
  const Case cases[] = {
      {"holds", rate_record(200, 1000, 412, 31.2, 199.63),
       "[bench] open_loop rate=200/s: 1000/1000 ok \u00b7 p99 response TTFT 412 ms (\u2264 1000) \u00b7 p99 TPOT 31.2 "
       "ms (\u2264 50) \u00b7 SLO holds \u00b7 achieved 199.6/s \u00b7 1893 tok/s"},
      {"fails on queue time", rate_record(40, 1000, 1604, 1.0, 3.901),
       "[bench] open_loop rate=40/s: 1000/1000 ok \u00b7 p99 response TTFT 1604 ms (> 1000) \u00b7 p99 TPOT 1.0 ms "
       "(\u2264 50) \u00b7 SLO fails: p99 response TTFT 1604 ms is 604 ms over 1000 ms \u00b7 achieved 3.901/s \u00b7 1893 tok/s"},
      {"fails on TPOT", rate_record(12.5, 1000, 300, 57.5, 12.4),
       "[bench] open_loop rate=12.5/s: 1000/1000 ok \u00b7 p99 response TTFT 300 ms (\u2264 1000) \u00b7 p99 TPOT 57.5 "
       "ms (> 50) \u00b7 SLO fails: p99 TPOT 57.5 ms is 7.5 ms over 50 ms \u00b7 achieved 12.4/s \u00b7 1893 tok/s"},
      {"failures counted, no achieved rate with one send",
       rate_record(0.5, 0, std::nullopt, std::nullopt, std::nullopt, {{"connection_failed", 1000}}),
       "[bench] open_loop rate=0.5/s: 0/1000 ok, 1000 failed (connection_failed 1000) \u00b7 no SLO verdict (no request "
       "completed; counted as not holding)"},
      {"most answered with a fast error: the few that completed were fast, the point does not hold",
       rate_record(200, 100, 80, 5, 199, {{"http_error", 900}}),
       "[bench] open_loop rate=200/s: 100/1000 ok, 900 failed (http_error 900) \u00b7 p99 response TTFT 80.0 ms "
       "(\u2264 1000) \u00b7 p99 TPOT 5.0 ms (\u2264 50) \u00b7 SLO fails: 900 of 1000 requests failed, over the 1 % "
       "allowed \u00b7 achieved 199/s \u00b7 1893 tok/s"},
      {"one-token answers", rate_record(200, 1000, 80, std::nullopt, 200),
       "[bench] open_loop rate=200/s: 1000/1000 ok \u00b7 p99 response TTFT 80.0 ms (\u2264 1000) \u00b7 no SLO "
       "verdict (no request of two or more tokens, so no TPOT; counted as not holding) \u00b7 achieved 200/s \u00b7 "
       "1893 tok/s"},
  };
  for (const Case& c : cases) {
    // The 1000 is the planned number of requests. In each case completed and failed add up to the
    // same 1000, so these lines do not show what happens when fewer were sent than planned.
    std::string line = rate_point_end_line("open_loop", 1000, c.record);
    EXPECT_EQ(line, c.expected) << c.label;
    int verdicts = 0;
    // Three phrases suffice, as a rate point has no "latency within the SLO's bounds" wording: too
    // many failures read as "SLO fails".
    for (const char* v : {"SLO holds", "SLO fails", "no SLO verdict"}) verdicts += line.find(v) != std::string::npos;
    EXPECT_EQ(verdicts, 1) << c.label;
  }
  // The duration is the count over the rate: 8 / 6.75 is 1.19 s, shown as "1.2 s".
  EXPECT_EQ(rate_start_line("rate_bisection", 6.75, 8, 1),
            "[bench] rate_bisection rate=6.75/s: sending 8 requests at 6.75/s over about 1.2 s, at most 1 in flight");
  // 300 / 2 is 150 s, which is long enough to be written as minutes and seconds. An empty cap is
  // spelled out, so that an unbounded run is never mistaken for a bounded one.
  EXPECT_EQ(rate_start_line("open_loop", 2, 300, std::nullopt),
            "[bench] open_loop rate=2/s: sending 300 requests at 2/s over about 2:30, with no cap on requests in flight");
  // The schedule starts conversations; each then sends its turns.
  EXPECT_EQ(rate_start_line("open_loop", 2, 10, 4, 3),
            "[bench] open_loop rate=2/s: sending 10 conversations (30 turns) at 2/s over about 5.0 s, at most 4 in "
            "flight");
}

// Unfinished open-loop requests (a task that died) are not described as failures.
TEST(FailureLines, OpenLoopRecords) {
  // The third record is left untouched: it is not marked ok, yet it has no failure reason. A line
  // is owed only to a record with a reason, so `ok` being unset must not be enough to get one.
  std::vector<OpenLoopRecord> records(3);
  records[0].sample = failed(RequestFailureReason::connection_failed);
  records[0].sample.os_error = "Connection refused";
  // Set apart from the record's position in the vector, which is 0, to show that the line prints
  // the stored index.
  records[0].index = 7;
  records[1].sample.ok = true;
  EXPECT_EQ(failure_lines(records),
            std::vector<std::string>{"[bench]   request 7: could not connect to the engine: Connection refused"});
}

// These sentences are built from plain arguments, several of them neighbouring numbers of the same
// kind, so exact comparison is what catches two of them being swapped.
TEST(Phases, InWords) {
  // The second argument is how many rungs at the front are measured in any case, here 1 and 64.
  // The rest are listed in the order given, as depending on throughput growth.
  EXPECT_EQ(ladder_plan_line({1, 64, 2, 4, 8, 16, 32}, 2, true),
            "[bench] ladder: concurrency 1 and 64, then 2, 4, 8, 16 and 32 while throughput still grows by 5 % "
            "(it may stop at a plateau)");
  // With the last argument false only the first two rungs are named; the third, 2, is left out of
  // the sentence altogether.
  EXPECT_EQ(ladder_plan_line({1, 4, 2}, 2, false), "[bench] ladder: concurrency 1 and 4");
  // In order: the step, the most steps there can be, the concurrency that holds, the one that
  // fails and the one measured next, which lies halfway: (16 + 32) / 2 = 24.
  EXPECT_EQ(bisection_line(2, 3, 16, 32, 24),
            "[bench] bisection step 2 of at most 3: SLO holds at c=16, fails at c=32; measuring c=24");
  // The rung's throughput may exceed the ceiling's: the words must not read as if it were below.
  EXPECT_EQ(plateau_line(LadderStopInfo{.reason = LadderStop::plateau, .concurrency = 16, .throughput = 29195.2,
                                        .ceiling = 128, .ceiling_throughput = 29047}),
            "[bench] ladder stopped at c=16: a plateau, its 29195 tok/s already at least 95 % of the 29047 tok/s at "
            "the highest concurrency, c=128");
  // Unlike the other lines in this test this one ends in its own line feed, so whoever writes it
  // must not add a second. The signal number is turned into its name.
  EXPECT_EQ(interrupt::interrupt_line(SIGINT, "ladder c=4 (60 requests) was cut; it has no point event", "/tmp/run.jsonl"),
            "[bench] interrupted by SIGINT: ladder c=4 (60 requests) was cut; it has no point event; the event lines "
            "so far went to /tmp/run.jsonl\n");
}

TEST(Summary, StatusAndWhereTheEventsWent) {
  // Both points lie within the latency bounds, so the highest that holds is c=4, which also has
  // the larger throughput of 350.
  RunFacts facts;
  LadderPoint c1 = point_of(Json{{"completed", 15}, {"p99_ttft_ms", 40}, {"p99_tpot_ms", 10}, {"output_throughput", 95},
                                 {"short_stops", 0}},
                            1, 15);
  LadderPoint c4 = point_of(Json{{"completed", 60}, {"p99_ttft_ms", 90}, {"p99_tpot_ms", 12}, {"output_throughput", 350},
                                 {"short_stops", 0}},
                            4, 60);
  // The summary comes from the real `summarize_ladder`, so the wording is checked against the
  // values a ladder of these points yields and not against hand-written ones.
  facts.summary = RunSummary{.ladder = summarize_ladder({c1, c4}, {}, std::nullopt)};
  std::vector<std::string> ok = summary_lines(RunOutcome::ok, facts, "/tmp/run.jsonl");
  // An assertion, not an expectation: the lines below index the vector, which must not be empty.
  ASSERT_FALSE(ok.empty());
  EXPECT_NE(ok[0].find("status ok; the SLO holds up to c=4 (c_slo_max)"), std::string::npos) << ok[0];
  EXPECT_NE(ok[0].find("peak 350 output tok/s"), std::string::npos) << ok[0];
  EXPECT_NE(ok.back().find("went to /tmp/run.jsonl"), std::string::npos);
  // The facts still hold a complete summary, but an outcome that is an error gives a single line
  // without any figures. The error's own text, "boom", is not repeated in it.
  std::vector<std::string> failed_run = summary_lines(BenchError::engine("boom"), facts, "standard output");
  EXPECT_EQ(failed_run, std::vector<std::string>{"[bench] run ended without a result; the event lines went to standard output"});

  // The point at c_slo_max lost half its answers, and a point sends fewer
  // prompts than its concurrency: the run end says both, and never "holds".
  facts.closed_points[4] = {.failed = 30, .requests = 60, .prompts = 3};
  const std::string worded = summary_lines(RunOutcome::ok, facts, "x")[0];
  EXPECT_NE(worded.find("; c_slo_max is c=4 on latency alone: latency within the SLO's bounds, but 50 % of requests "
                        "failed there (c=4 is bounded by the prompts: a point sends 3 requests, so no more than 3 were "
                        "ever in flight)"),
            std::string::npos)
      << worded;
  // The first line for the same summary said "the SLO holds up to c=4" before the failures were
  // recorded, and this search would have found that phrase. It must be replaced, not merely
  // followed by a caveat.
  EXPECT_EQ(worded.find("SLO holds"), std::string::npos) << worded;
}

// Supplies every evidence key with a neutral value, mostly null for "not read", so a case names
// only what its warning is about.
Json environment(Json warnings, Json evidence = Json::object()) {
  Json e = {{"clock_floor_mhz", nullptr},     {"cpu_floor", 4},           {"cpu_physical_cores", nullptr},
            {"min_sm_clock_mhz", nullptr},    {"pcie_bandwidth_gbps", nullptr}, {"pcie_min_gen", nullptr},
            {"pcie_min_width", nullptr},      {"pcie_new_errors", nullptr}, {"samples", 40},
            {"short_stop_requests", nullptr}, {"thermal_throttled", false}, {"warnings", std::move(warnings)}};
  // Runs after the defaults are in place, so evidence overwrites them key by key; a key that is
  // not among the defaults would be added.
  for (auto it = evidence.begin(); it != evidence.end(); ++it) e[it.key()] = it.value();
  return e;
}

// Every warning the machine can raise is explained with its own evidence;
// a name this view does not know is still shown, escaped.
TEST(EnvironmentLines, EachWarningExplained) {
  struct Case {
    const char* name;
    Json evidence;
    // Fragments that must all occur in the one line. They pin the evidence and the advice and
    // leave the words between them free to change.
    std::vector<std::string> says;
  };
  // The PCIe case prints all its figures, also the one that is in order: x16 meets the x8 minimum,
  // while gen 2 and 3.2 GB/s fall short of gen 3 and 5 GB/s. The name in the last case has no
  // explanation and carries an escape byte, so it tests the fallback and the escaping at once.
  const Case cases[] = {
      {"thermal_throttle", {{"min_sm_clock_mhz", 1410}, {"thermal_throttled", true}},
       {"slowed itself down", "lowest SM clock was 1410 MHz", "check its cooling"}},
      {"clock_below_bucket", {{"min_sm_clock_mhz", 1200}, {"clock_floor_mhz", 1682}},
       {"well under the clock it was locked to (lowest SM clock 1200 MHz, floor 1682 MHz)", "do not compare"}},
      {"pcie_errors", {{"pcie_new_errors", 3}}, {"counted 3 new errors during the run", "reseat or replace"}},
      {"pcie_bandwidth_low", {{"pcie_min_gen", 2}, {"pcie_min_width", 16}, {"pcie_bandwidth_gbps", 3.2}},
       {"narrower or slower than it should be (gen 2 x16, 3.2 GB/s measured; at least gen 3, x8 and 5 GB/s "
        "expected)",
        "check the slot"}},
      {"cpu_below_floor", {{"cpu_physical_cores", 2}},
       {"only 2 physical CPU cores, fewer than 4", "waiting for a CPU"}},
      {"output_length_not_imposed", {{"short_stop_requests", 17}},
       {"17 requests stopped before their output budget", "ignores min_tokens/ignore_eos"}},
      {"new_name\x1b[2J", Json::object(), {"new_name\\x1b[2J: see the result event"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = environment_lines(environment(Json::array({c.name}), c.evidence));
    // Stops here on a wrong count, since `lines[0]` is read next.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].rfind("[bench] warning: ", 0), 0u) << lines[0];
    for (const std::string& part : c.says) EXPECT_NE(lines[0].find(part), std::string::npos) << part << "\n" << lines[0];
    // Applied to every case: no raw escape byte may reach the output, whether from the warning's
    // name or from colouring.
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos) << c.name;
  }
  // An empty list of warnings and an environment that is null altogether both give no lines; the
  // null must not be read as an object.
  EXPECT_TRUE(environment_lines(environment(Json::array())).empty());
  EXPECT_TRUE(environment_lines(Json(nullptr)).empty());
}

// Once the result is written the summary explains its warnings in place of
// pointing at the event, and names the distorted points again.
TEST(Summary, ExplainsTheMachinesWarningsAndDistortedPoints) {
  RunFacts facts;
  facts.summary = RunSummary{
      .ladder = summarize_ladder({point_of(Json{{"completed", 60}, {"p99_ttft_ms", 90}, {"p99_tpot_ms", 12},
                                                {"output_throughput", 350}, {"short_stops", 5}},
                                           4, 60)},
                                 {}, std::nullopt)};
  // The headline counts distinct points: point 2 is both bursty and busy, so {1, 2} and {2} make 2
  // of 4, not 3.
  facts.distorted = DistortedPoints{.measured = 4, .bursty = {1, 2}, .busy = {2}};
  // The explanations follow the order of this array, which is what `lines[2]` and `lines[3]` rely
  // on.
  facts.environment = environment(Json::array({"cpu_below_floor", "output_length_not_imposed"}),
                                  {{"cpu_physical_cores", 2}, {"short_stop_requests", 5}});
  std::vector<std::string> lines = summary_lines(RunOutcome::ok, facts, "/tmp/run.jsonl");
  // Five lines: the result, the distorted points, two machine warnings and the place of the
  // events. The count is asserted because the checks below index up to 4.
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "[bench] warning: figures distorted at 2 of 4 points (pieces in bursts at points 1 and 2; harness "
                      "busy or delayed at point 2), as told after each: their TTFT and ITL time a buffer or the "
                      "harness's own queueing, not the engine alone");
  EXPECT_EQ(lines[2].rfind("[bench] warning: cpu_below_floor: the machine has only 2 physical CPU cores", 0), 0u);
  EXPECT_EQ(lines[3].rfind("[bench] warning: output_length_not_imposed: 5 requests stopped", 0), 0u);
  EXPECT_EQ(lines[4], "[bench] the event lines went to /tmp/run.jsonl");

  // No warning: said so, and whether the GPU was read at all.
  facts.distorted = {};
  facts.environment = environment(Json::array());
  EXPECT_EQ(summary_lines(RunOutcome::ok, facts, "x").back(), "[bench] the event lines went to x; the machine raised no warning");
  (*facts.environment)["samples"] = 0;
  // Zero samples means no GPU reading was taken, so "no warning" would claim too much about
  // throttling and the ending says what was not checked. It is the same ending for an outcome
  // other than ok.
  EXPECT_EQ(summary_lines(RunOutcome::dominated, facts, "x").back(),
            "[bench] the event lines went to x; no environment warning, though without GPU readings throttling was not "
            "checked");
}

// An open-loop run ends with the highest rate that held the SLO.
TEST(Summary, OpenLoop) {
  RunFacts facts;
  // Selects the wording by request rate; the summary below fills only the rate fields and no
  // ladder.
  facts.open_loop = true;
  facts.summary = RunSummary{.max_rate_slo = 6.75, .peak_tokens_per_s = 999, .peak_at_rate = 6.75};
  EXPECT_EQ(summary_lines(RunOutcome::ok, facts, "standard output"),
            (std::vector<std::string>{"[bench] run ended: status ok; the SLO holds up to 6.75 requests/s "
                                      "(max_rate_slo); peak 999 output tok/s at 6.75/s",
                                      "[bench] the event lines went to standard output"}));
  // A run can have a peak throughput without any rate that holds. The missing value gets a
  // sentence of its own that also tells how the event shows it, as null.
  facts.summary->max_rate_slo.reset();
  EXPECT_NE(summary_lines(RunOutcome::ok, facts, "x")[0].find("no measured rate holds the SLO (max_rate_slo is null)"),
            std::string::npos);
  // A disqualified run reports no rate or peak and names the event that carries the reason.
  EXPECT_EQ(summary_lines(RunOutcome::disqualified, facts, "x")[0],
            "[bench] run ended: status disqualified (the reason is in the open_loop_result event)");
}

// How many connections the run opened for how many streams, and what made the
// client give kept ones up; the line sits before the one that ends the summary.
TEST(Summary, ConnectionsOpenedAndWhyTheyWereGivenUp) {
  // `closed` has points at concurrency 1 and 64, and the highest key gives "at most 64 streams at
  // once"; the points' contents do not matter here. `open` is worded by its number of requests
  // instead.
  RunFacts closed;
  closed.closed_points[1] = {};
  closed.closed_points[64] = {};
  RunFacts open;
  open.open_loop = true;
  open.rate_requests_sent = 600;
  struct Case {
    const char* label;
    // A reference, so the cases share the two objects above, which have to outlive the table.
    // `closed` is changed only after the loop has used it.
    const RunFacts& facts;
    ConnectionCounts counts;
    const char* expected;
  };
  // Three unended messages give only their count, while four also bring the sentence about the
  // client no longer waiting. 600 closes asked for by the engine do not, so that sentence depends
  // on unended messages alone. In the second case the 4 connections given up explain why 68 were
  // opened for 64 streams.
  const Case cases[] = {
      {"kept", closed, {.opened = 64},
       "[bench] connections: 64 opened (warm-up and probe included) for at most 64 streams at once; none given up "
       "after a whole answer"},
      {"a few unended, one close", closed, {.opened = 68, .close_asked = 1, .unended = 3},
       "[bench] connections: 68 opened (warm-up and probe included) for at most 64 streams at once; given up after an "
       "answer: 3 because the message did not end within 200 ms of the stream's [DONE], 1 because the engine asked to "
       "close (the next request on each paid a connect inside its TTFT)"},
      {"the client stopped waiting", open, {.opened = 600, .unended = 4},
       "[bench] connections: 600 opened (warm-up and probe included) for 600 requests; given up after an answer: 4 "
       "because the message did not end within 200 ms of the stream's [DONE] (the next request on each paid a connect "
       "inside its TTFT); after 4 unended messages the client stopped waiting and closed each later connection at "
       "its [DONE]"},
      {"asked to close", open, {.opened = 601, .close_asked = 600},
       "[bench] connections: 601 opened (warm-up and probe included) for 600 requests; given up after an answer: 600 "
       "because the engine asked to close (the next request on each paid a connect inside its TTFT)"},
      // Connections the pacer opened ahead of need are no connect a request paid for.
      {"spares opened ahead", open, {.opened = 17, .spares = 8},
       "[bench] connections: 17 opened (warm-up and probe included, and 8 spares the pacer opened ahead of need) for "
       "600 requests; none given up after a whole answer"},
  };
  for (const Case& c : cases) EXPECT_EQ(connections_line(c.counts, c.facts), c.expected) << c.label;

  // `connections_line` took its counts as an argument; `summary_lines` reads them from the facts,
  // so they have to be stored there for the line to appear.
  closed.connections = ConnectionCounts{.opened = 64};
  std::vector<std::string> lines = summary_lines(RunOutcome::ok, closed, "x");
  // Guards the subtraction below: with fewer than two lines the unsigned `size() - 2` would wrap
  // round to a huge index.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("[bench] connections: 64 opened", 0), 0u);
}

}  // namespace
}  // namespace corvel::live
