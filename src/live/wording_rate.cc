// The words of an open-loop rate point: its start line and its end line.
#include "live/wording.h"

#include <algorithm>

#include "live/wording_text.h"
#include "suite/v2.h"

namespace corvel::live {
namespace {

using namespace text;
namespace v2 = suite::v2;

std::optional<double> p99_of(const Json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_object()) return std::nullopt;
  return num(*it, "p99");
}

std::string rate_where(std::string_view phase, double rate) {
  return "[bench] " + std::string(phase) + " rate=" + rate_text(rate) + "/s";
}

// "0.4 s", "12 s", "2:30": the length of a sending window.
std::string span_text(double s) {
  if (s < 10) return fixed(s, 1) + " s";
  if (s < 60) return fixed(s, 0) + " s";
  return clock_text(s);
}

}  // namespace

std::string rate_start_line(std::string_view phase, double rate, uint32_t requests, std::optional<uint32_t> cap) {
  std::string line = rate_where(phase, rate) + ": sending " + plural(requests, "request", "requests") + " at " +
                     rate_text(rate) + "/s over about " + span_text(static_cast<double>(requests) / rate);
  return line + (cap ? ", at most " + count(*cap) + " in flight" : std::string(", with no cap on requests in flight"));
}

std::string rate_point_end_line(std::string_view phase, uint32_t requests, const Json& r, const Style& style) {
  const uint64_t completed = static_cast<uint64_t>(std::max(0.0, num(r, "completed").value_or(0)));
  std::string line = rate_where(phase, num(r, "target_rate").value_or(0)) + ": ";
  line += ok_count_text(completed, requests, r);
  // Judged on the response TTFT (from the instant the request was due), so
  // a queue in front of the engine counts against it as users would feel it.
  const std::optional<double> ttft = p99_of(r, "response_ttft_ms"), tpot = p99_of(r, "tpot_ms");
  const bool ttft_over = ttft && *ttft > v2::kSloTtftMs, tpot_over = tpot && *tpot > v2::kSloTpotMs;
  if (ttft) line += std::string(kSep) + bound_text("p99 response TTFT", *ttft, v2::kSloTtftMs);
  if (tpot) line += std::string(kSep) + bound_text("p99 TPOT", *tpot, v2::kSloTpotMs);
  line += kSep;
  // The record's slo_holds is false without a verdict, and the rate search
  // treats such a rate as one that does not hold; say so rather than leave it open.
  std::optional<bool> holds;
  if (ttft_over || tpot_over) holds = false;
  else if (ttft && tpot) holds = true;
  line += verdict_text(holds, "p99 response TTFT", ttft, tpot, completed, "; counted as not holding)", style);
  if (std::optional<double> a = num(r, "achieved_rate")) line += std::string(kSep) + "achieved " + rate_text(*a) + "/s";
  if (completed > 0)
    if (std::optional<double> t = num(r, "output_throughput")) line += std::string(kSep) + fixed(*t, 0) + " tok/s";
  return line;
}

}  // namespace corvel::live
