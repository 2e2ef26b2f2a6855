// Reading the harness's per-request log (--requests): one JSON line per
// request, in run order, grouped here by the measured point it belongs to.
//
// For each point it keeps what the report shows: the latency lists of its
// completed requests (so its percentiles are recomputed exactly as the harness
// reduced them), its failures, the quantiles of its inter-token gaps and how
// many gaps arrived in bursts (judged by the harness's rule); and for each
// request the few figures the scatter and timeline plots draw. The gaps themselves are reduced when a
// point's lines end, so memory holds one point's gaps at a time.
//
// Warm-up and probe lines (point null) are counted and otherwise skipped (but
// for the run's identity some of them carry), as are unknown members. A line that is not JSON is an input error naming file and
// line; a last line cut off mid-write ends the log.
//
// Pure apart from reading the given stream; thread-safety: plain values.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/report_error.h"
#include "rules/distortion.h"

namespace corvel::report {

// Quantiles kept per point for the gap distribution plot, drawn from an even
// sample of at most kCdfSample of its gaps (the plot needs no more).
inline constexpr int kCdfSteps = 200;
inline constexpr size_t kCdfSample = 8192;

// Prompt tokens against what was reused of them: `cached` as the engine
// reported it (usage's cached_tokens), `reusable` what a perfect prefix cache
// could have reused (a trace's lines: the leading blocks an earlier line
// already sent). Sums over the requests that carry each figure.
struct PromptReuse {
  uint64_t prompts = 0, prompt_tokens = 0;
  uint64_t cached_prompts = 0, cached_prompt_tokens = 0, cached_tokens = 0;
  uint64_t reusable_prompts = 0, reusable_prompt_tokens = 0, reusable_tokens = 0;
  void add(std::optional<double> prompt, std::optional<double> cached, std::optional<double> reusable);
  // Shares of the prompt tokens of the requests that carry the figure.
  std::optional<double> cached_share() const;
  std::optional<double> reusable_share() const;
};

struct LogPoint {
  uint32_t ordinal = 0;
  std::string phase;
  std::optional<uint32_t> concurrency;
  std::optional<double> rate;
  uint64_t requests = 0;
  uint64_t completed = 0;  // requests without a failure
  uint64_t output_tokens = 0;
  uint64_t good = 0;  // completed within the SLO's bounds
  std::optional<double> duration_s;  // the point's measured duration, when the log gives it
  std::map<std::string, uint64_t> failures;  // failure name -> count
  std::map<std::string, uint64_t> http_statuses;  // status -> count, of http_error failures
  std::vector<double> ttft_ms, tpot_ms, e2e_ms, queue_ms;  // of completed requests, in log order
  // Inter-token gaps of every request, failed ones included, as the harness
  // counts them for its burst warning; the gap percentiles are of completed
  // requests only.
  uint64_t gaps = 0, burst_gaps = 0;
  std::optional<double> itl_p50_ms, itl_p99_ms;
  // The gap p99's 95 % interval, between order statistics of the gaps. A
  // request's gaps move together, and so do the gaps of one stretch of time
  // (a slow step slows every stream in it): the ranks are widened by how the
  // gaps over the p99 spread across requests and across stretches
  // (clustered_percentile_interval). Unset with the p99.
  std::optional<double> itl_p99_low_ms, itl_p99_high_ms;
  std::vector<double> itl_cdf;  // kCdfSteps + 1 quantiles of the sample, 0 % to 100 %; empty without gaps
  bool split = false;  // its lines were not contiguous: gap percentiles unknown
  // A workload run's lines: TTFT of completed requests by 1-based conversation
  // turn, and the prompt tokens the engine counted for requests that start
  // with a shared prefix (completed or not), in log order.
  std::map<uint32_t, std::vector<double>> ttft_by_turn;
  std::vector<double> prefixed_prompt_tokens;
  // Every request's prompt reuse, and by turn.
  PromptReuse reuse;
  std::map<uint32_t, PromptReuse> reuse_by_turn;
  // A reasoning model's completed requests, in log order: the reasoning pieces
  // of each that reasoned, and the time to the first answer piece of each
  // whose reasoning came before its answer. Empty in logs without them.
  std::vector<double> reasoning_tokens, answer_ttft_ms;

  std::optional<double> burst_share() const {
    return gaps == 0 ? std::nullopt : std::optional<double>(static_cast<double>(burst_gaps) / gaps);
  }
  bool bursty() const { return rules::bursty(gaps, burst_gaps); }
};

struct LoggedRequest {
  uint32_t point = 0;  // ordinal
  uint32_t index = 0;
  double sent_s = 0;
  std::optional<double> intended_s;  // open loop: when it was due, same clock as sent_s
  std::optional<double> ttft_ms, tpot_ms, e2e_ms, prompt_tokens;
  uint64_t output_tokens = 0;
  bool good = false;    // completed within the SLO's bounds
  std::string failure;  // empty when the request completed
};

// What the log says of its run from the start (the warm-up lines' `run`
// member), for a run whose stream ends before its result line.
struct RunIdentity {
  std::string bench_version, profile;
  std::optional<std::string> objective;  // none: the job named none
};

struct RequestLog {
  std::string source;
  std::optional<RunIdentity> identity;
  std::vector<LogPoint> points;  // in order of first appearance
  std::vector<LoggedRequest> requests;  // measured requests, in log order
  bool has_prompt_tokens = false;  // at least one line carries prompt_tokens
  uint64_t lines = 0;
  uint64_t unmeasured = 0;  // warm-up and probe lines
  bool last_line_cut = false;
  std::map<uint32_t, size_t> by_ordinal;  // ordinal -> position in points

  const LogPoint* point(uint32_t ordinal) const {
    auto it = by_ordinal.find(ordinal);
    return it == by_ordinal.end() ? nullptr : &points[it->second];
  }
};

Outcome<RequestLog> read_request_log(std::istream& in, const std::string& source);
Outcome<RequestLog> parse_request_log(std::string_view text, const std::string& source);

}  // namespace corvel::report
