/*
 * Turns a run's result lines and rows into labelled sentences, each with a tone. headline() is the
 * entry: it hands a closed-loop result to closed_headline and an open-loop one to open_headline,
 * which append to the same list, then adds items about a missing result and about bursts. The
 * order of appending is the order of the list. Figures are read from the result's JSON as
 * optionals, and the run's rows fill in what those do not tell, such as the concurrency of the
 * peak.
 */
#include "report/explain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "jsonval/jsonval.h"
#include "rules/distortion.h"
#include "rules/environment.h"
#include "rules/failed_share.h"
#include "rules/slo.h"

namespace corvel::report {
namespace {

using Tone = HeadlineItem::Tone;


// Anything but a string becomes empty text, so callers test empty() alone, and a null or a number
// does not throw as a direct get would.
std::string str(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string pct(double share) { return fmt(share * 100.0) + " %"; }

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The reason is free text, so the case is chosen by how it starts, and a reason with no known
// start is still quoted with a plain closing sentence. The probe record is read only for a stream
// that ended without a token; the open-loop caller passes a null one.
std::string explain_disqualification(const std::string& reason, const Json& probe) {
  std::string why;
  if (starts_with(reason, "TTFT ")) {
    why = "The probe request's first token came later than this load profile allows, so the engine cannot start "
          "answering such prompts in time; no point was measured.";
  } else if (starts_with(reason, "mean ITL ")) {
    why = "The probe's tokens trickled out more than 500 ms apart (under 2 tokens/s), too slow to be worth measuring; "
          "no point was measured.";
  } else if (starts_with(reason, "probe stream ended without")) {
    why = "The engine accepted the probe request but its stream ended without a single token";
    std::string f = str(member_ref(probe, "failure_reason"));
    if (!f.empty()) why += " (the request failed: " + f + ")";
    why += ", so nothing can be timed; no point was measured. Check that the model is loaded and that the endpoint "
           "streams completions.";
  } else if (starts_with(reason, "profile_unavailable")) {
    why = "The engine refused a request with an image, which the vision profile needs; no point was measured.";
  } else {
    why = "No point was measured.";
  }
  return "\"" + reason + "\". " + why;
}

// Gives the words for a metric and, through lower_better, which way it improves. The flag is
// written before the first return, so the caller's start value does not matter. An unknown metric
// is named as it stands and treated as higher is better.
std::string bar_words(const std::string& metric, bool& lower_better) {
  lower_better = metric == "itl_p50_ms" || metric == "e2e_p50_ms";
  if (metric == "itl_p50_ms") return "median inter-token latency at concurrency 1 (ms)";
  if (metric == "e2e_p50_ms") return "median end-to-end latency at concurrency 1 (ms)";
  if (metric == "goodput_rps") return "goodput (requests/s within the SLO)";
  if (metric == "tokens_per_sec_multi") return "peak output tokens/s";
  if (metric == "tps_per_watt") return "output tokens/s per watt";
  return metric;
}

std::string explain_pruning(const Json& pruned) {
  const std::string metric = str(member_ref(pruned, "bar_metric"));
  bool lower = false;
  const std::string what = bar_words(metric, lower);
  std::optional<double> bar = num(pruned, "bar_value"), bound = num(pruned, "bound"), rung = num(pruned, "rung");
  std::optional<double> id = num(pruned, "incumbent_benchmark_id");
  std::string s = "Pruned";
  if (rung) s += " after the point at concurrency " + fmt(*rung);
  s += ": an incumbent";
  if (id) s += " (benchmark " + fmt(*id) + ")";
  s += " reaches " + (bar ? fmt(*bar) : std::string("?")) + " in " + what + ", while the best this configuration could "
       "still reach (its optimistic bound from the points so far) is " + (bound ? fmt(*bound) : std::string("?"));
  // The ratio is worded by direction. A latency bar of 200 ms with a bound of 300 ms reads "1.5
  // times the bar"; a throughput bar of 100 with a bound of 80 reads "80 % of the bar". A zero bar
  // would be a division by zero, so a zero on either side leaves the ratio out.
  if (bar && bound && *bar != 0 && *bound != 0)
    s += lower ? " (" + fmt(*bound / *bar) + " times the bar)" : " (" + pct(*bound / *bar) + " of the bar)";
  s += ". Every bar of the job was out of reach by more than its margin, so measuring further could not beat the "
       "incumbents and the run stopped early.";
  return s;
}

// The figures of the closed-loop result line.
void closed_headline(const Run& run, std::vector<HeadlineItem>& out) {
  const Json& r = run.events.result;
  const Json& c = member_ref(r, "columns");
  const Json& m = member_ref(r, "metrics");
  const std::string status = str(member_ref(r, "status"));

  if (status == "disqualified") {
    out.push_back({"disqualified", explain_disqualification(str(member_ref(m, "disqualified_reason")), member_ref(m, "probe")),
                   Tone::bad});
    const Json& probe = member_ref(m, "probe");
    std::optional<double> ttft = num(probe, "ttft_ms"), itl = num(probe, "itl_ms"), tokens = num(probe, "output_tokens");
    if (probe.is_object()) {
      std::string s = ttft ? "first token after " + fmt(*ttft) + " ms" : std::string("no first token");
      if (itl) s += ", a token every " + fmt(*itl) + " ms on average";
      s += ", " + (tokens ? fmt(*tokens) : std::string("no")) + " token(s)";
      if (member_ref(probe, "timed_out").is_boolean() && member_ref(probe, "timed_out").get<bool>()) s += ", timed out";
      if (std::string f = str(member_ref(probe, "failure_reason")); !f.empty()) s += ", failed: " + f;
      out.push_back({"probe", s + ".", Tone::plain});
    }
  }

  if (std::optional<double> cs = num(c, "c_slo_max"); cs && *cs > 0) {
    // The verdict weighs latency on completed requests only: what it leaves
    // out is said beside it, and such a figure is not called good.
    double prompts = 0, completed = 0, per_point = 0;
    // Rows at the same concurrency are added together, repeats included, so the failed share
    // covers all the requests there: two points of 200 prompts with 198 completed each give 4
    // failed of 400. per_point is overwritten and not summed, so the bound check gets the prompts
    // of a single point.
    for (const Row& row : run.rows) {
      if (!row.concurrency || *row.concurrency != *cs || !row.prompts || !row.completed) continue;
      prompts += *row.prompts;
      completed += *row.completed;
      per_point = *row.prompts;
    }
    // The difference is clamped at zero before the cast, because converting a negative double to
    // an unsigned integer is undefined.
    const std::optional<std::string> failed = rules::failed_beside_verdict(
        static_cast<uint64_t>(std::max(0.0, prompts - completed)), static_cast<uint64_t>(prompts));
    const std::optional<std::string> bounded =
        rules::bounded_by_prompts(static_cast<uint64_t>(*cs), static_cast<uint64_t>(per_point));
    std::string words = fmt(*cs) + ": the highest concurrency whose " + rules::slo_bounds_text("p99 TTFT stayed");
    if (failed) words += "; there " + *failed;
    if (bounded) words += "; " + *bounded;
    out.push_back({"c_slo_max", words + ".", failed || bounded ? Tone::warn : Tone::good});
  } else if (cs) {
    // Zero is a judgement that no point held, which is told apart from a missing figure, where
    // nothing could be judged.
    out.push_back({"c_slo_max", "0: no measured point met the SLO.", Tone::bad});
  } else if (status != "disqualified") {
    out.push_back({"c_slo_max", "none: no point has both p99 figures, so none was judged.", Tone::warn});
  }

  // The two figures together choose the sentence: a value with its concurrency is a real best
  // point, a value without one means that points qualified but none met the share, and no value at
  // all means that no point qualified. The last is not said of a disqualified run, which measured
  // no point.
  std::optional<double> gp = num(c, "goodput_rps"), gc = num(c, "goodput_concurrency");
  if (gp && gc)
    out.push_back({"goodput", fmt(*gp) + " requests/s completed within the SLO, at concurrency " + fmt(*gc) +
                                " (the best point where at least " + pct(rules::kSloGoodFraction) + " of its requests met the SLO).",
                   Tone::plain});
  else if (gp)
    out.push_back({"goodput", "none: at no point of at least " + fmt(suite::v2::kMinPromptsGoodputPoint) +
                                  " prompts and concurrency >= 2 did " + pct(rules::kSloGoodFraction) +
                                  " of the requests meet the SLO, so no goodput figure can be trusted.",
                   Tone::warn});
  else if (status != "disqualified")
    out.push_back({"goodput", "not measured: no point had at least " + fmt(suite::v2::kMinPromptsGoodputPoint) +
                                  " prompts at concurrency >= 2.", Tone::plain});

  // The result line's single-stream figure is a decode speed (1000 / median
  // TPOT at concurrency 1), which leaves out the wait for the first token: it
  // is named as such beside what the point measured.
  std::optional<double> single = num(c, "tokens_per_sec_single"), multi = num(c, "tokens_per_sec_multi");
  std::optional<double> measured_single;
  const Row* peak = nullptr;
  // The single-stream figure comes from the first concurrency 1 point that is not a repeat, while
  // the peak is taken over every row with a throughput, repeats included. On equal throughput the
  // earlier row stays the peak.
  for (const Row& row : run.rows) {
    if (!row.output_tps) continue;
    if (row.concurrency == 1u && row.phase != "repeat" && !measured_single) measured_single = row.output_tps;
    if (peak == nullptr || *row.output_tps > *peak->output_tps) peak = &row;
  }
  if (single || multi || measured_single) {
    std::string s;
    if (measured_single) s = fmt(*measured_single) + " output tokens/s measured at concurrency 1";
    if (single)
      s += (s.empty() ? "" : ", ") + std::string("where a stream decodes at ") + fmt(*single) +
           " tokens/s once its first token is out (1000 / median TPOT)";
    if (multi) {
      std::optional<uint32_t> at;
      // The concurrency of the peak is looked up by value among the closed-loop rows, and the
      // first match wins. A figure rounded to two decimals lies within 0.005 of its source, so
      // 0.006 still matches: 1234.567 against 1234.57 differs by 0.003.
      for (const Row& row : run.rows)
        if (row.output_tps && !row.open_loop && std::fabs(*row.output_tps - *multi) < 0.006 && !at) at = row.concurrency;
      s += (s.empty() ? "" : "; ") + fmt(*multi) + " in total at the peak" +
           (at ? " (concurrency " + std::to_string(*at) + ")" : std::string());
      // Without a matching row, the best measured throughput is added only when it is more than
      // 0.5 % away: beside a figure of 1000, a row at 1004 goes unmentioned and one at 1010 is
      // told.
      if (peak && !at && std::fabs(*peak->output_tps - *multi) > 0.005 * *multi)
        s += ", beside " + fmt(*peak->output_tps) + " measured at best (concurrency " +
             (peak->concurrency ? std::to_string(*peak->concurrency) : std::string("-")) + ")";
    }
    out.push_back({"tokens/s", s + ".", Tone::plain});
  }
  std::optional<double> t50 = num(c, "ttft_p50_ms"), t99 = num(c, "ttft_p99_ms"), tmean = num(c, "ttft_ms");
  if (t50 || t99) {
    std::string s = "time to first token at concurrency 1: mean " + (tmean ? fmt(*tmean) : "-") + " ms, p50 " +
                    (t50 ? fmt(*t50) : "-") + " ms, p99 " + (t99 ? fmt(*t99) : "-") + " ms.";
    // A reasoning model's first token is its first piece of thinking; the
    // user waits for the answer.
    if (run.log)
      for (const LogPoint& p : run.log->points)
        if (p.concurrency == 1u && !p.answer_ttft_ms.empty()) {
          // The dereferences rely on the non-empty test in the condition above. Only the first
          // such point is told, so later points at concurrency 1 add nothing.
          s += " The answer began after its reasoning: p50 " + fmt(*percentile(p.answer_ttft_ms, 50)) + " ms, p99 " +
               fmt(*percentile(p.answer_ttft_ms, 99)) + " ms.";
          break;
        }
    out.push_back({"single user", s, Tone::plain});
  }

  const Json& cap = member_ref(m, "capacity");
  if (cap.is_object()) {
    std::optional<double> kv = num(cap, "kv_capacity"), tokens = num(cap, "kv_tokens"), seats = num(cap, "seats_at_profile");
    // A token count alone does not make a sentence: without the sequence or the seat count the
    // item says unknown, even when kv_tokens is there.
    if (kv || seats) {
      std::string s;
      if (kv) s = fmt(*kv) + " sequences of the model's longest length";
      if (tokens) s += (s.empty() ? "" : " ") + std::string("(") + fmt(*tokens) + " tokens)";
      if (seats) s += (s.empty() ? "" : "; ") + fmt(*seats) + " requests of this profile at once";
      out.push_back({"KV cache", s + ".", Tone::plain});
    } else {
      out.push_back({"KV cache", "unknown: the engine's /metrics page did not give its cache configuration.",
                     Tone::plain});
    }
  }

  const Json& rep = member_ref(m, "repeats");
  if (rep.is_object()) {
    // The concurrency of the repeats is taken from the rows, not from the repeat record; if
    // several repeat rows exist, the last one decides.
    std::optional<uint32_t> at;
    for (const Row& row : run.rows)
      if (row.phase == "repeat") at = row.concurrency;
    const Json& values = member_ref(rep, "values");
    std::string metric = str(member_ref(rep, "metric"));
    std::string s = (metric.empty() ? std::string("the objective's figure") : metric);
    if (at) s += " at concurrency " + std::to_string(*at);
    if (values.is_array() && values.size() >= 2) {
      s += " measured " + std::to_string(values.size()) + " times (";
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) s += ", ";
        s += values[i].is_number() ? fmt(values[i].get<double>()) : "-";
      }
      s += ")";
      if (std::optional<double> cv = num(c, "cv_primary"))
        s += "; spread (coefficient of variation) " + pct(*cv);
      out.push_back({"repeats", s + ".", Tone::plain});
    } else {
      out.push_back({"repeats", s + ": fewer than two repeats gave a value, so the spread is unknown.", Tone::warn});
    }
  }

  std::optional<double> integrity = num(c, "completion_integrity"), err = num(c, "error_rate_max");
  if (integrity)
    out.push_back({"completion", pct(*integrity) + " of the requested prompts completed" +
                                     (err ? "; the worst point lost " + pct(*err) : std::string()) + ".",
                   *integrity < 1.0 ? Tone::warn : Tone::plain});

  std::optional<double> pw = num(c, "avg_power_w"), pmax = num(c, "max_power_w"), vram = num(c, "vram_peak_gb");
  if (pw || pmax || vram) {
    std::string s;
    if (pw) s = fmt(*pw) + " W on average at the peak point";
    if (pmax) s += (s.empty() ? "" : ", ") + fmt(*pmax) + " W at most";
    if (vram) s += (s.empty() ? "" : "; ") + std::string("GPU memory peak ") + fmt(*vram) + " GB";
    out.push_back({"power", s + ".", Tone::plain});
  }

  // A pruned run is recognised by its truncated value or by its status, so the pruning is still
  // explained when only the status tells of it. The chain gives at most one of these items.
  const std::string truncated = str(member_ref(m, "truncated"));
  if (truncated == "plateau") {
    out.push_back({"ladder", "stopped on a plateau: a rung below the highest concurrency already reached " +
                                 pct(1 - suite::v2::kLadderPlateauGain) +
                                 " of the throughput measured there, so larger rungs were not measured.",
                   Tone::plain});
  } else if (truncated == "engine_failed") {
    std::string s = "stopped because a point completed no request";
    const Json& failed = member_ref(m, "failed_points");
    if (failed.is_array() && !failed.empty()) {
      const Json& last = failed.back();
      if (std::optional<double> fc = num(last, "concurrency")) s += " (concurrency " + fmt(*fc) + ")";
      for (const Row& row : run.rows)
        if (row.completed && *row.completed == 0 && !row.failures.empty()) s += ": " + failures_text(row);
    }
    out.push_back({"ladder", s + ". The engine failed under that load; higher concurrencies were not measured.",
                   Tone::bad});
  } else if (truncated == "dominated" || status == "dominated") {
    out.push_back({"pruned", explain_pruning(member_ref(m, "pruned")), Tone::warn});
  }

  // There are three outcomes. Each warning becomes its own item, explained with the figures of
  // env_quality; without warnings the item says so; and a disqualified run that has neither
  // warnings nor an env_quality record gets no item, as nothing shows that its environment was
  // looked at.
  const Json& warnings = member_ref(m, "env_warnings");
  const Json& env = member_ref(m, "env_quality");
  if (warnings.is_array() && !warnings.empty()) {
    for (const Json& w : warnings)
      out.push_back({"environment", str(w) + ": " + rules::explain_env_warning(str(w), env) + ".", Tone::warn});
  } else if (status != "disqualified" || env.is_object()) {
    out.push_back({"environment", "no warnings.", Tone::plain});
  }
}

void open_headline(const Run& run, std::vector<HeadlineItem>& out) {
  const Json& o = run.events.open_loop_result;
  const std::string status = str(member_ref(o, "status"));
  if (status == "disqualified")
    out.push_back({"disqualified", explain_disqualification(str(member_ref(o, "disqualified_reason")), Json()), Tone::bad});
  if (is_trace(run)) {
    // A replay has no ladder of rates: its verdict is the replay's own.
    for (const Row& r : run.rate_rows) {
      // The verdict is read from the row, and max_rate_slo is not consulted for a replay. A broken
      // row that names no bounds credits the verdict to the result line, since there is then no
      // figure to quote as the cause.
      if (r.verdict == Verdict::holds)
        out.push_back({"replay", "held the SLO: users (queueing included) saw " + rules::slo_bounds_text() + ".",
                       Tone::good});
      else if (r.verdict == Verdict::broken)
        out.push_back({"replay", r.broken_bounds.empty()
                                     ? std::string("broke the SLO, as the result line judged it (failed requests count).")
                                     : "broke the SLO: " + r.broken_bounds + ".",
                       Tone::bad});
      else
        out.push_back({"replay", "no SLO verdict: the replay has no p99 figures to judge.", Tone::warn});
    }
  } else if (std::optional<double> best = num(o, "max_rate_slo")) {
    out.push_back({"max rate", fmt(*best) + " requests/s: the highest rate at which users (queueing included) saw " +
                                   rules::slo_bounds_text() + ".", Tone::good});
  } else if (status != "disqualified") {
    out.push_back({"max rate", "none: no rate held the SLO below the lowest one that broke it.", Tone::bad});
  }
  // A point that sent less than it was asked to is told with both rates. A row without a target
  // rate is skipped, as the sentence needs one, and a shortfall other than "cap" is put down to
  // the client.
  for (const Row& r : run.rate_rows) {
    if (r.shortfall.empty() || !r.rate) continue;
    std::string s = "at " + fmt(*r.rate) + " requests/s only " + (r.achieved_rate ? fmt(*r.achieved_rate) : "?") +
                    " were sent: ";
    s += r.shortfall == "cap" ? "the concurrency cap held requests back; their waits count in the queue time and the "
                                "response latencies."
                              : "the client could not send on time (the host was busy), so this rate was not offered.";
    out.push_back({"shortfall", s, Tone::warn});
  }
}

}  // namespace

std::string fmt(double v) {
  // Infinities and NaN become a dash, the same sign the tables use for a missing figure.
  if (!std::isfinite(v)) return "-";
  char buf[48];
  const double a = std::fabs(v);
  int decimals = 0;
  // Decimals fall as the number grows: log10 of 568.3 is about 2.75, floored to 2, so 3 - 2 = 1
  // decimal; 0.0002 would want 7 and is held to 4. Zero is kept out because log10(0) is minus
  // infinity, whose cast to int is undefined.
  if (a < 1000 && a > 0) decimals = std::clamp(3 - static_cast<int>(std::floor(std::log10(a))), 0, 4);
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  // Trailing zeros of a fraction say nothing.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    // Stripping the zeros of 2.000 leaves "2.", so the bare point goes too. Text without a point
    // is not stripped, which is why 1200 keeps its zeros.
    if (s.back() == '.') s.pop_back();
  }
  // A tiny negative value such as -0.00001 prints as -0.0000 and is stripped to "-0", so the sign
  // is dropped here.
  return s == "-0" ? "0" : s;
}

std::vector<HeadlineItem> headline(const Run& run) {
  std::vector<HeadlineItem> out;
  // A stream can hold both kinds of result, and then both sets of items appear, closed loop first.
  if (run.events.result.is_object()) closed_headline(run, out);
  if (run.events.open_loop_result.is_object()) open_headline(run, out);
  if (result_missing(run.events)) {
    const size_t n = run.rows.size() + run.rate_rows.size();
    out.push_back({"result", "missing: the stream ends before its result line (the run is still going, or it died). " +
                                 std::to_string(n) + " measured point(s) are shown; the headline figures are not known yet.",
                   Tone::warn});
  }
  size_t bursty = 0;
  // Each flag adds 0 or 1, so the sum counts the points of both loops and gives one item for the
  // run, not one per point.
  for (const Row& r : run.rows) bursty += r.bursty;
  for (const Row& r : run.rate_rows) bursty += r.bursty;
  if (bursty > 0)
    out.push_back({"bursts", std::to_string(bursty) + " point(s) received most pieces in bursts (gaps under " +
                                 fmt(rules::kBurstGapMs) + " ms): " + std::string(rules::kBurstMeaning) +
                                 ". Likely causes: " + std::string(rules::kBurstCauses) + ".",
                   Tone::warn});
  return out;
}

}  // namespace corvel::report
