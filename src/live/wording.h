// What a person watching a run reads on standard error, in words: the line
// that ends a point with its SLO verdict, the phases of the search, why a
// request failed, the running status of a point and the end-of-run summary.
// Every figure comes from the same metrics the event stream carries; nothing
// here measures, waits or writes.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "distortion/watch.h"
#include "error/error.h"
#include "generator/http_client.h"
#include "records/runs.h"
#include "util/text.h"
#include "ladder/rate_point.h"
#include "ladder/results.h"
#include "records/paced_request.h"
#include "records/sample.h"
#include "rules/engine_gauges.h"

namespace corvel::live {

// How a line is dressed: plain, or with ANSI colour on the verdict words.
struct Style {
  bool colour = false;
};

// The text of a byte string cut to at most `limit` bytes (never inside a UTF-8
// sequence) with control bytes, C1 controls and backslashes escaped, so an
// engine's answer can neither drive the terminal nor break the line.
inline std::string escaped(std::string_view text, size_t limit) { return util::escaped(text, limit); }

// Why one request failed, in terms a person can act on, e.g. `HTTP 503:
// "overloaded"` or `the engine sent 39 tokens for max_tokens 32, so it does
// not honour min_tokens/ignore_eos`. `first_token_budget_ms` is the deadline
// of the first token when the request had one shorter than the request limit.
std::string explain_failure(const RequestSample& sample, std::optional<double> first_token_budget_ms = {});

// "[bench] <phase> c=<concurrency>: ..." with exactly one of "SLO holds",
// "SLO fails" (naming the bound that broke and by how much) or "no SLO verdict".
// `not_sent` counts the turns a failed turn cancelled (they have no failure
// reason), `over_length` those a conversation ended before the model length.
std::string point_end_line(std::string_view phase, const LadderPoint& point, const Style& style = {},
                           uint64_t not_sent = 0, uint64_t over_length = 0);

// Up to `shown` "[bench]   request <i>: <why>" lines for the point's failed
// requests, then one line counting the rest; nothing when none failed.
std::vector<std::string> failure_lines(const std::vector<RequestRecord>& requests, size_t shown = 3);
// The same for an open-loop rate point's requests (in schedule order).
std::vector<std::string> failure_lines(const std::vector<OpenLoopRecord>& requests, size_t shown = 3);

// "[bench] open_loop rate=200/s: sending 1000 requests at 200/s, at most 8 in
// flight": where no status line is redrawn, the line that starts a rate point.
// With `turns` > 1 the schedule starts conversations: "sending 10
// conversations (30 turns) at 2/s".
std::string rate_start_line(std::string_view phase, double rate, uint32_t requests, std::optional<uint32_t> cap,
                            uint32_t turns = 1);
// "[bench] trace: replaying 1000 lines over 2:30 at 2× speed (6.7 requests/s
// on average), at most 8 in flight": the same for a trace replay.
std::string trace_start_line(uint32_t lines, double span_s, double speedup, double rate,
                             std::optional<uint32_t> cap);
// "[bench] <phase> rate=<rate>/s: ..." from a rate point's record, with
// exactly one of "SLO holds", "SLO fails" (naming the bound that broke) or "no
// SLO verdict", judged as the record judges it: p99 TTFT as users saw it
// (from the intended send), p99 TPOT and the share of requests that failed.
// `requests` is the number planned; `over_length` of the turns not sent, those
// a conversation ended before the model length.
std::string rate_point_end_line(std::string_view phase, uint32_t requests, const RatePoint& record,
                                const Style& style = {}, uint64_t over_length = 0);

// Which bounds a point broke, as its end line judges them: a closed-loop
// point on p99 TTFT and TPOT, a rate point on p99 response TTFT, p99 TPOT
// and its share of failed requests.
rules::BrokenBounds broken_bounds(const LadderPoint& point);
rules::BrokenBounds broken_bounds(const RatePoint& record);
// What an end line adds from the engine's own gauges: " · engine: up to 96
// waiting, KV 100 %, 41 preemptions", then " · " and the explanations of a
// broken bound (joined by "; ", the pointer to the distortion warnings only
// when `distortion_warned`); empty without figures.
std::string engine_end_text(const std::optional<rules::EngineFigures>& figures, const rules::BrokenBounds& broken,
                            bool distortion_warned = false);

// " · 8.93 tok/J": output tokens per joule from tokens/s and watts; empty
// without either.
std::string energy_text(std::optional<double> tokens_per_s, std::optional<double> watts);
// The point that made the most output tokens per joule while holding the SLO.
struct EfficientPoint {
  std::string where;  // "ladder c=16", "open_loop rate=40/s"
  double tokens_per_joule = 0;
  double tokens_per_s = 0;
  double watts = 0;
};
// "[bench] most efficient point within the SLO: ladder c=16, 8.93 output
// tok/J (1893 tok/s at 212 W)".
std::string efficient_point_line(const EfficientPoint& point);

// "[bench] ladder: ..." naming the concurrencies and whether it may stop early.
std::string ladder_plan_line(const std::vector<uint32_t>& order, size_t opening, bool search);
// Why the ladder stopped before its plan ended: the last rung's throughput
// already reached (1 - the plateau gain) of the highest concurrency's.
std::string plateau_line(const LadderStopInfo& stop);
std::string bisection_line(uint32_t step, uint32_t max_steps, uint32_t holds, uint32_t fails, uint32_t concurrency);
std::string repeat_line(uint32_t index, uint32_t count, uint32_t concurrency);
std::string capacity_line(const KvCapacity& capacity);
std::string warmup_line(const std::vector<RequestRecord>& requests);
// What the probe measured, or why it failed. `budget_ms` is its first-token budget.
std::vector<std::string> probe_lines(const ProbeRun& probe, double budget_ms);

// A running point as read from its live counters.
struct StatusFigures {
  std::string_view phase;
  uint32_t concurrency = 0;
  std::optional<double> rate;  // an open-loop point: its target rate, shown instead of the concurrency
  // A trace replay: its span in seconds (shown instead of the rate) and speedup.
  std::optional<double> span_s;
  double speedup = 1.0;
  uint64_t total = 0;
  uint64_t due = 0;  // open loop: requests whose instant has come
  uint64_t started = 0;
  // Open loop: the schedule's instants sent, the same as `started` but in a
  // run of conversations, where an instant starts a conversation.
  std::optional<uint64_t> conversations_started;
  uint64_t finished = 0;
  uint64_t failed = 0;
  uint64_t output_tokens = 0;
  double elapsed_s = 0;
  std::optional<double> median_ttft_ms;
  std::optional<double> median_tpot_ms;
};

// A status line made to fit `columns` terminal columns (one per code point,
// escape sequences counting none) so it never wraps and \r can redraw it:
// whole " · " parts are dropped from the end, never a word cut, unless even
// the first part is too wide; colour is reset at the end when cut.
std::string fit_status(std::string_view text, size_t columns);

// "ladder c=64 · 312/600 done · 64 in flight · 2 failed · 0:41 elapsed · ~0:38
// left · TTFT p50 212 ms · TPOT p50 28.1 ms · 1893 tok/s", without the prefix.
// For an open-loop point: "open_loop rate=200/s · 412/1000 sent · 12 in flight
// · 30 waiting to be sent · ..." (due but held by the cap or a late host)
// with the time left of its sending window. For a trace replay: "trace 2× ·
// 412/1000 sent · 12 in flight · 30 waiting to be sent · 0:41 of 2:30 · ...".
std::string status_text(const StatusFigures& f, const Style& style = {});

// The run as a person wants it at the end: status, the highest concurrency
// holding the SLO, goodput, peak throughput, capacity, warnings in words and
// where the event lines went.
struct RunFacts {
  // The figures of the result line, once it is written.
  std::optional<RunSummary> summary;
  // The result event's environment summary once it is written; without it the
  // summary can only point at the result event.
  std::optional<Json> environment;
  DistortedPoints distorted;
  bool open_loop = false;
  // A trace replay's SLO verdict, once its point ended (it has no highest rate).
  std::optional<bool> trace_slo_holds;
  // The workload in words (workload_words), empty for the suite's own traffic.
  std::string workload;
  // Every closed-loop point measured, by concurrency: its requests and how
  // many failed, summed over the points at that concurrency, and the prompts
  // one such point sends.
  struct PointShare {
    uint64_t failed = 0, requests = 0, prompts = 0;
  };
  std::map<uint32_t, PointShare> closed_points;
  uint64_t rate_requests_sent = 0;  // requests (turns) sent over every open-loop point
  // The client's connections over the whole run, once it has ended; absent
  // where nobody gave the view a way to read them.
  std::optional<ConnectionCounts> connections;
};
std::vector<std::string> summary_lines(const Result<RunOutcome>& outcome, const RunFacts& facts,
                                       std::string_view events_place);

// "[bench] connections: 68 opened (warm-up and probe included) for at most 64
// streams at once; given up after an answer: 4 because the message ...": how many
// connections the run opened for how many streams, and what made the client
// give kept ones up, so that a server that forces a connect per request (whose
// TTFT then includes it) is seen.
std::string connections_line(const ConnectionCounts& counts, const RunFacts& facts);

// One "[bench] warning: <name>: ..." line for each warning of a result's
// environment summary, saying what the machine did, what it means for the
// figures and what to check, with the evidence's own figures.
std::vector<std::string> environment_lines(const Json& environment);
// The run's distorted points in one line, or nothing when none was.
std::optional<std::string> distortion_line(const DistortedPoints& points);

// "12 ms", "31.2 ms", "1.4 s": figures in the unit and precision people read.
std::string ms_text(double ms);
// "0:41", "1:02:03".
std::string clock_text(double seconds);

}  // namespace corvel::live
