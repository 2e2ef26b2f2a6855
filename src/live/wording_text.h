// The small text helpers the live view's wording files share: fixed-point
// figures, counts and plurals, colour on the verdict words, the separator of
// a line's parts. Internal to src/live.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonval/jsonval.h"
#include "live/wording.h"
#include "suite/v2.h"

namespace corvel::live::text {

inline constexpr std::string_view kSep = " \u00b7 ";

inline std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

using util::rate_text;

inline std::string count(uint64_t n) { return std::to_string(n); }

inline std::string painted(std::string_view text, std::string_view sgr, const Style& style) {
  if (!style.colour) return std::string(text);
  return "\x1b[" + std::string(sgr) + "m" + std::string(text) + "\x1b[0m";
}

inline std::string plural(uint64_t n, std::string_view one, std::string_view many) {
  return count(n) + " " + std::string(n == 1 ? one : many);
}

// "http_error 2, decode_timeout 1" from a failure_counts object.
inline std::string failure_counts_text(const Json& metrics) {
  const Json* counts = metrics.is_object() && metrics.contains("failure_counts") ? &metrics["failure_counts"] : nullptr;
  std::string out;
  if (counts == nullptr || !counts->is_object()) return out;
  for (auto it = counts->begin(); it != counts->end(); ++it) {
    if (!out.empty()) out += ", ";
    out += it.key() + " " + (it->is_number() ? count(it->get<uint64_t>()) : std::string("?"));
  }
  return out;
}

// The same from the counts themselves.
inline std::string failure_counts_text(const std::map<std::string, uint64_t>& counts) {
  std::string out;
  for (const auto& [reason, n] : counts) {
    if (!out.empty()) out += ", ";
    out += reason + " " + count(n);
  }
  return out;
}

// "600/600 ok" or "598/600 ok, 2 failed (http_error 2)".
// `not_sent`: turns never sent because an earlier turn of their conversation
// failed; `over_length`: turns never sent because their conversation would
// have passed the model length, outside `planned` (the engine was never asked
// them). The metrics' failure counts hold only what the engine answered.
inline std::string ok_count_text(uint64_t completed, uint64_t planned, const Json& metrics, uint64_t not_sent = 0,
                                 uint64_t over_length = 0) {
  std::string out = count(completed) + "/" + count(planned) + " ok";
  if (completed < planned) {
    out += ", " + count(planned - completed) + " failed";
    std::string kinds = failure_counts_text(metrics);
    if (not_sent > 0) kinds += (kinds.empty() ? "" : ", ") + std::string("not_sent ") + count(not_sent);
    if (!kinds.empty()) out += " (" + kinds + ")";
  }
  if (over_length > 0) out += ", " + count(over_length) + " not sent (over_model_length)";
  return out;
}
inline std::string ok_count_text(uint64_t completed, uint64_t planned, const std::map<std::string, uint64_t>& failures) {
  std::string out = count(completed) + "/" + count(planned) + " ok";
  if (completed < planned) {
    out += ", " + count(planned - completed) + " failed";
    std::string kinds = failure_counts_text(failures);
    if (!kinds.empty()) out += " (" + kinds + ")";
  }
  return out;
}

// One bound of the SLO against its figure: "p99 TTFT 412 ms (≤ 1000)", and
// how far a broken one is over: "p99 TTFT 1012 ms is 12 ms over 1000 ms"
// (the figure first: the excess alone reads as the figure).
inline std::string bound_text(std::string_view label, double value, double limit) {
  return std::string(label) + " " + ms_text(value) + (value > limit ? " (> " : " (\u2264 ") + fixed(limit, 0) + ")";
}
inline std::string over_text(std::string_view label, double value, double limit) {
  return std::string(label) + " " + ms_text(value) + " is " + ms_text(value - limit) + " over " + fixed(limit, 0) + " ms";
}

// The verdict part of an end line: "SLO holds", "SLO fails: p99 TTFT 1012 ms
// is 12 ms over 1000 ms" (each broken bound named), or "no SLO verdict (why" followed
// by `closing`. `ttft_label` names the TTFT the point is judged on.
inline std::string verdict_text(std::optional<bool> holds, std::string_view ttft_label, std::optional<double> ttft,
                                std::optional<double> tpot, uint64_t completed, std::string_view closing,
                                const Style& style) {
  if (holds == true) return painted("SLO holds", "32", style);
  if (holds == false) {
    std::string broke;
    if (ttft && *ttft > suite::v2::kSloTtftMs) broke += over_text(ttft_label, *ttft, suite::v2::kSloTtftMs);
    if (tpot && *tpot > suite::v2::kSloTpotMs) {
      if (!broke.empty()) broke += " and ";
      broke += over_text("p99 TPOT", *tpot, suite::v2::kSloTpotMs);
    }
    return painted("SLO fails", "31", style) + ": " + broke;
  }
  std::string out = painted("no SLO verdict", "33", style);
  if (completed == 0) {
    out += " (no request completed";
  } else if (!ttft) {
    out += " (no first-token time to judge";
  } else {
    out += " (no request of two or more tokens, so no TPOT";
  }
  return out + std::string(closing);
}

// "1, 2 and 4".
template <typename T>
std::string and_list(const std::vector<T>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += count(items[i]);
  }
  return out;
}

inline std::string concurrency_list(const std::vector<uint32_t>& cs) { return and_list(cs); }

}  // namespace corvel::live::text
