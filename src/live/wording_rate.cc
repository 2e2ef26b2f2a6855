// The words of an open-loop rate point: its start line and its end line.
#include "live/wording.h"

#include <algorithm>
#include <cmath>

#include "live/wording_text.h"
#include "suite/v2.h"

namespace corvel::live {
namespace {

using namespace text;
namespace v2 = suite::v2;

std::string rate_where(std::string_view phase, double rate) {
  // A trace whose lines share one instant has no rate: it is sent at once.
  if (!std::isfinite(rate)) return "[bench] " + std::string(phase) + " all at once";
  return "[bench] " + std::string(phase) + " rate=" + rate_text(rate) + "/s";
}

// "0.4 s", "12 s", "2:30": the length of a sending window.
std::string span_text(double s) {
  if (s < 10) return fixed(s, 1) + " s";
  if (s < 60) return fixed(s, 0) + " s";
  return clock_text(s);
}

}  // namespace

std::string rate_start_line(std::string_view phase, double rate, uint32_t requests, std::optional<uint32_t> cap,
                            uint32_t turns) {
  // Conversations start on the schedule; their later turns follow answers.
  const std::string what = turns > 1 ? plural(requests, "conversation", "conversations") + " (" +
                                           plural(static_cast<uint64_t>(requests) * turns, "turn", "turns") + ")"
                                     : plural(requests, "request", "requests");
  std::string line = rate_where(phase, rate) + ": sending " + what + " at " + rate_text(rate) + "/s over about " +
                     span_text(static_cast<double>(requests) / rate);
  return line + (cap ? ", at most " + count(*cap) + " in flight" : std::string(", with no cap on requests in flight"));
}

std::string trace_start_line(uint32_t lines, double span_s, double speedup, double rate,
                             std::optional<uint32_t> cap) {
  std::string line = "[bench] trace: replaying " + plural(lines, "line", "lines") + " over " + span_text(span_s);
  if (speedup != 1.0) line += " at " + rate_text(speedup) + "× speed";
  if (rate > 0) line += " (" + rate_text(rate) + " requests/s on average)";
  return line + (cap ? ", at most " + count(*cap) + " in flight" : std::string(", with no cap on requests in flight"));
}

std::string rate_point_end_line(std::string_view phase, uint32_t requests, const RatePoint& r, const Style& style,
                                uint64_t over_length) {
  const uint64_t completed = r.completed;
  std::string line = rate_where(phase, r.target_rate) + ": ";
  // A run of conversations counts turns here: `requests` are its conversations.
  std::map<std::string, uint64_t> failures = r.failure_counts;
  // Turns a conversation ended before the model length are not among those
  // planned: the engine was never asked them.
  uint64_t planned = r.turns_planned.value_or(requests);
  over_length = std::min(over_length, planned);
  planned -= over_length;
  if (r.turns_planned && r.turns_sent && planned > *r.turns_sent) failures["not_sent"] = planned - *r.turns_sent;
  line += ok_count_text(completed, planned, failures);
  if (over_length > 0) line += ", " + count(over_length) + " not sent (over_model_length)";
  // Judged on the response TTFT (from the instant the request was due), so
  // a queue in front of the engine counts against it as users would feel it.
  const std::optional<double> ttft = r.response_ttft_ms.p99, tpot = r.tpot_ms.p99;
  const bool ttft_over = ttft && *ttft > v2::kSloTtftMs, tpot_over = tpot && *tpot > v2::kSloTpotMs;
  if (ttft) line += std::string(kSep) + bound_text("p99 response TTFT", *ttft, v2::kSloTtftMs);
  if (tpot) line += std::string(kSep) + bound_text("p99 TPOT", *tpot, v2::kSloTpotMs);
  line += kSep;
  // The record's slo_holds is false without a verdict, and the rate search
  // treats such a rate as one that does not hold; say so rather than leave it open.
  std::optional<bool> holds;
  if (ttft_over || tpot_over) holds = false;
  else if (ttft && tpot) holds = true;
  if (holds == true && !r.slo_holds) {
    // Fast enough, but the latencies are those of the few that completed.
    const uint64_t sent = r.turns_sent.value_or(r.sent);
    line += painted("SLO fails", "31", style) + ": " + count(sent - std::min(completed, sent)) + " of " + count(sent) +
            " requests failed, over the " + fixed((1.0 - v2::kSloGoodFraction) * 100, 0) + " % allowed";
  } else {
    line += verdict_text(holds, "p99 response TTFT", ttft, tpot, completed, "; counted as not holding)", style);
  }
  if (r.achieved_rate) line += std::string(kSep) + "achieved " + rate_text(*r.achieved_rate) + "/s";
  if (completed > 0) line += std::string(kSep) + fixed(r.output_throughput, 0) + " tok/s";
  return line;
}

}  // namespace corvel::live
