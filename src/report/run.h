// The report's model of one run: what its event stream and (optionally) its
// request log say, resolved into one row per measured point and the run's
// header, ready for the terminal and the page to render.
//
// Each figure of a row comes from the best record there is: the point's full
// metrics in the result line, else its event summary, else the request log
// (which reproduces the harness's figures exactly). A request log whose points
// do not match the stream is set aside with a note rather than mixed in.
//
// Pure; thread-safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "report/events.h"
#include "report/intervals.h"
#include "report/requests.h"
#include "report/scrape_file.h"
#include "rules/slo.h"

namespace corvel::report {

// Percentiles at 99 % of fewer requests than this rest on the last few values.
inline constexpr double kFewRequests = 100.0;

enum class Verdict { unknown, holds, broken };

struct Row {
  uint32_t ordinal = 0;
  std::string phase;
  bool open_loop = false;
  std::optional<uint32_t> concurrency;
  std::optional<double> rate, achieved_rate;  // open loop: target and achieved requests/s
  std::optional<double> prompts, completed;
  std::vector<std::pair<std::string, uint64_t>> failures;       // reason -> count
  std::vector<std::pair<std::string, uint64_t>> http_statuses;  // status -> count
  std::optional<double> ttft_p50, ttft_p99, tpot_p50, tpot_p99, itl_p50, itl_p99, e2e_p50;
  std::optional<double> output_tps, goodput, power_w;
  // Open loop: latencies as a user arriving at the intended instant saw them.
  std::optional<double> response_ttft_p50, response_ttft_p99, queue_p50, queue_p99, send_lag_p99;
  std::string shortfall;  // "cap", "client" or empty
  Verdict verdict = Verdict::unknown;
  std::string broken_bounds;  // which bound broke and by how much, in words
  bool few = false;           // its p99 figures rest on fewer than kFewRequests requests
  // The 95 % intervals of its p99s, from the request log.
  std::optional<Estimate> ttft_p99_ci, tpot_p99_ci, itl_p99_ci;
  std::optional<double> burst_share;
  bool bursty = false;
  // From the engine's own gauges, when the run's server metrics were given:
  // its figures in words, and why a broken bound broke.
  std::string engine, engine_why;
  std::optional<double> prefix_hit_rate;  // 0..1, where the engine publishes its prefix cache's counts

  // USD per million output tokens at this point, for `gpus` GPUs at `hour_cost` each.
  std::optional<double> cost_per_million(uint32_t gpus, std::optional<double> hour_cost) const {
    if (!hour_cost || !output_tps || *output_tps <= 0) return std::nullopt;
    return *hour_cost * gpus / 3600.0 / *output_tps * 1e6;
  }

  std::optional<double> tokens_per_joule() const {
    if (!output_tps || !power_w || *power_w <= 0) return std::nullopt;
    return *output_tps / *power_w;
  }
};

struct Run {
  std::string label;  // --label, else the file name
  EventStream events;
  std::optional<RequestLog> log;  // only when it matches the stream
  std::optional<ServerMetricsLog> server_metrics;  // the engine's gauges, when given
  std::vector<Row> rows;          // closed-loop points, run order
  std::vector<Row> rate_rows;     // open-loop rate points, run order
  std::vector<std::string> notes;
  // Header.
  std::string bench_version, profile, objective, status, slo;
  // From the command line: GPUs the engine used (none given: the run counts
  // as one) and the price of a GPU-hour.
  std::optional<uint32_t> gpus;
  std::optional<double> gpu_hour_cost;
};

// REQUIRES: the log, when given, was read for this stream.
Run assemble_run(std::string label, EventStream events, std::optional<RequestLog> log);

// Whether the run replayed a trace (its only points are the replay's).
bool is_trace(const Run& run);

// Each point's prefix-cache hit rate from the engine's gauges, by ordinal
// (closed-loop and rate points alike); unset where the gauges gave none.
std::map<uint32_t, std::optional<double>> prefix_hits_by_point(const Run& run);

// The failures of a row in words: "150 http_error (HTTP 503 x150)".
std::string failures_text(const Row& row);

// The row at c_slo_max, else (no point held the SLO) the first row, for the
// request timeline; nothing without rows.
const Row* timeline_row(const Run& run);

}  // namespace corvel::report
