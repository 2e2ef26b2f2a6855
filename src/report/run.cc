/*
 * Turns one run's event stream and optional request log into the rows, header texts and notes of
 * the report. Control runs through assemble_run: it decides whether the log fits the stream, sets
 * aside a point the log holds only in part, builds one row per point, then writes the header. In a
 * row the stream's own figures come first and the log fills what they leave open; the SLO verdict
 * comes after that, so a log can supply the p99 that decides it. The functions after assemble_run
 * read a Run whose rows are already built, and return pointers or values without changing it.
 */
#include "report/run.h"

#include <algorithm>
#include <cmath>

#include "jsonval/jsonval.h"
#include "rules/failed_share.h"
#include "suite/v2.h"

namespace corvel::report {
namespace {


// The fallback also replaces a value of the wrong type; an empty string is still a string and is
// kept.
std::string string_or(const Json& value, std::string fallback) {
  return value.is_string() ? value.get<std::string>() : fallback;
}

// Name -> count pairs of a counts object, skipping anything that is not a count.
std::vector<std::pair<std::string, uint64_t>> counts(const Json& object) {
  // Zeros are dropped as well, so an object holding only zeros gives an empty list, which
  // fill_from_log takes as leave to use the log's counts.
  std::vector<std::pair<std::string, uint64_t>> out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::optional<double> v = num(object, it.key());
    if (v && *v > 0) out.emplace_back(it.key(), static_cast<uint64_t>(*v));
  }
  return out;
}

std::vector<std::pair<std::string, uint64_t>> counts(const std::map<std::string, uint64_t>& m) {
  return {m.begin(), m.end()};
}

// The first value wins, so the order of the fill calls for one slot is its order of preference. A
// present zero counts as a value and is not replaced.
void fill(std::optional<double>& slot, std::optional<double> value) {
  if (!slot) slot = value;
}

// Whole numbers from 100 up, three significant digits below: 1234.6 gives "1235", 0.12345 gives
// "0.123".
std::string figure(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, v >= 100 ? "%.0f" : "%.3g", v);
  return buf;
}

// Which SLO bound a row breaks and by how much; sets the verdict when the
// figures decide it.
void judge(Row& row, std::optional<double> ttft_p99, const char* ttft_name) {
  // A p99 equal to its bound still holds. One p99 over its bound is enough for broken even when
  // the other is missing, but holds needs both; otherwise the row keeps the verdict it came with.
  std::string words;
  auto over = [&words](const char* name, double v, double bound) {
    if (!words.empty()) words += " and ";
    // The excess is relative to the bound: 250 ms against a bound of 200 ms reads "(+25 %)".
    words += std::string(name) + " " + figure(v) + " ms > " + figure(bound) + " ms (+" +
             figure((v / bound - 1.0) * 100.0) + " %)";
  };
  if (ttft_p99 && *ttft_p99 > rules::kSloTtftMs) over(ttft_name, *ttft_p99, rules::kSloTtftMs);
  if (row.tpot_p99 && *row.tpot_p99 > rules::kSloTpotMs) over("TPOT p99", *row.tpot_p99, rules::kSloTpotMs);
  row.broken_bounds = words;
  if (!words.empty()) row.verdict = Verdict::broken;
  else if (ttft_p99 && row.tpot_p99) row.verdict = Verdict::holds;
}

// Must run after the stream's figures are in the row and before judge: it fills open slots only,
// and judge reads the result. The burst figures are the exception, set from the log outright.
void fill_from_log(Row& row, const LogPoint& lp) {
  fill(row.completed, static_cast<double>(lp.completed));
  // Failures and HTTP statuses are replaced together, so that the statuses describe the same
  // failures as the names beside them.
  if (row.failures.empty()) {
    row.failures = counts(lp.failures);
    row.http_statuses = counts(lp.http_statuses);
  }
  fill(row.ttft_p50, percentile(lp.ttft_ms, 50));
  fill(row.ttft_p99, percentile(lp.ttft_ms, 99));
  fill(row.tpot_p50, percentile(lp.tpot_ms, 50));
  fill(row.tpot_p99, percentile(lp.tpot_ms, 99));
  fill(row.e2e_p50, percentile(lp.e2e_ms, 50));
  fill(row.itl_p50, lp.itl_p50_ms);
  fill(row.itl_p99, lp.itl_p99_ms);
  // A zero duration would divide by zero. With 5000 output tokens in 20 s the row gets 250
  // tokens/s. Open-loop rows get no goodput here, because the log counts good requests by ttft_ms
  // while those rows are judged on the response TTFT.
  if (lp.duration_s && *lp.duration_s > 0) {
    fill(row.output_tps, static_cast<double>(lp.output_tokens) / *lp.duration_s);
    if (!row.open_loop) fill(row.goodput, static_cast<double>(lp.good) / *lp.duration_s);
  }
  row.burst_share = lp.burst_share();
  row.bursty = lp.bursty();
  // Intervals only for the figures the log reproduces (a result line's own
  // figure from other requests gets none).
  auto around = [](std::optional<double> v, const std::vector<double>& values) -> std::optional<Estimate> {
    // The tolerance has a floor of 0.001 ms: a p99 of 500 ms may differ by 0.5 ms, one of 0.2 ms
    // by 0.001 ms. A p99 that was itself filled from the log passes by construction.
    std::optional<Estimate> e = percentile_interval(values, 99);
    // A log rounded when saved still reproduces its figures to a part in a thousand.
    if (!v || !e || std::fabs(e->value - *v) > 1e-3 * std::max(1.0, std::fabs(*v))) return std::nullopt;
    return e;
  };
  row.ttft_p99_ci = around(row.ttft_p99, lp.ttft_ms);
  row.tpot_p99_ci = around(row.tpot_p99, lp.tpot_ms);
  // The gaps are discarded once a point has been read, so this interval comes ready-made from the
  // log's reader instead of through `around`. A split point has no gap p99 there and so gets no
  // interval. The row's own p99 stays the centre value.
  if (row.itl_p99 && lp.itl_p99_ms && lp.itl_p99_low_ms && lp.itl_p99_high_ms &&
      std::fabs(*lp.itl_p99_ms - *row.itl_p99) <= 1e-3 * std::max(1.0, *row.itl_p99))
    row.itl_p99_ci = Estimate{*row.itl_p99, *lp.itl_p99_low_ms, *lp.itl_p99_high_ms};
}

// Builds the row of a closed-loop point from its summary and metrics objects, with the log as the
// last source; `lp` is null when the log has no usable lines for the point.
Row closed_row(const PointEvent& p, const LogPoint* lp) {
  const Json& s = p.summary;
  const Json& m = p.metrics;
  Row row;
  row.ordinal = p.ordinal;
  row.phase = p.phase;
  row.concurrency = p.concurrency;
  if (p.num_prompts) row.prompts = *p.num_prompts;
  row.completed = num(s, "completed");
  fill(row.completed, num(m, "completed"));
  // The presence of the member chooses the source, not its content: an empty object in the summary
  // hides the metrics' counts, and the two are not merged.
  const Json& fc = s.contains("failure_counts") ? member_ref(s, "failure_counts") : member_ref(m, "failure_counts");
  const Json& hc = s.contains("http_status_counts") ? member_ref(s, "http_status_counts") : member_ref(m, "http_status_counts");
  row.failures = counts(fc);
  row.http_statuses = counts(hc);
  row.ttft_p50 = num(m, "median_ttft_ms");
  fill(row.ttft_p50, num(s, "median_ttft_ms"));
  // Unlike the median, this has no fallback in the summary, so without metrics it stays unset
  // unless the log fills it. The unknown_p99 note in assemble_run tells the reader about such
  // rows.
  row.ttft_p99 = num(m, "p99_ttft_ms");
  row.tpot_p50 = num(m, "median_tpot_ms");
  row.tpot_p99 = num(m, "p99_tpot_ms");
  fill(row.tpot_p99, num(s, "p99_tpot_ms"));
  row.itl_p50 = num(m, "median_itl_ms");
  row.itl_p99 = num(m, "p99_itl_ms");
  row.e2e_p50 = num(m, "median_e2el_ms");
  row.output_tps = num(m, "output_throughput");
  fill(row.output_tps, num(s, "output_throughput"));
  fill(row.output_tps, num(m, "total_token_throughput"));
  row.goodput = num(s, "request_goodput");
  fill(row.goodput, num(m, "request_goodput"));
  row.power_w = num(s, "avg_power_w");
  fill(row.power_w, num(p.power, "avg_w"));
  if (lp != nullptr) fill_from_log(row, *lp);
  // Comes after the log has been applied, since the completed count may have come from there.
  row.few = row.completed && *row.completed < kFewRequests;
  judge(row, row.ttft_p99, "TTFT p99");
  // Latency is judged on completed requests only: beside many failures the
  // point is not called good.
  if (row.verdict == Verdict::holds && row.prompts && row.completed) {
    // Clamped because a negative difference cannot be cast to an unsigned count. With 100 prompts
    // and 90 completed, the rule is asked about 10 failures in 100.
    const double failed = std::max(0.0, *row.prompts - *row.completed);
    if (std::optional<std::string> words =
            rules::failed_beside_verdict(static_cast<uint64_t>(failed), static_cast<uint64_t>(*row.prompts))) {
      // Only a verdict of holds gets here, so broken_bounds was empty and no broken bound's text
      // is lost; it now carries the reason the verdict was withdrawn.
      row.verdict = Verdict::unknown;
      row.broken_bounds = *words;
    }
  }
  return row;
}

// Reads a figure one level down, such as p99 within the record's ttft_ms object.
std::optional<double> stat(const Json& record, std::string_view key, std::string_view which) {
  return num(member_ref(record, key), which);
}

Row rate_row(const RatePointEvent& p, const LogPoint* lp) {
  const Json& r = p.record;
  Row row;
  row.ordinal = p.ordinal;
  row.phase = p.phase;
  // Set before fill_from_log, which reads it to withhold the log's goodput.
  row.open_loop = true;
  // The record's target rate is preferred; the event's own rate stands in when the record has
  // none.
  row.rate = num(r, "target_rate");
  fill(row.rate, p.rate);
  row.achieved_rate = num(r, "achieved_rate");
  if (p.requests) row.prompts = *p.requests;
  row.completed = num(r, "completed");
  row.failures = counts(member_ref(r, "failure_counts"));
  row.http_statuses = counts(member_ref(r, "http_status_counts"));
  row.ttft_p50 = stat(r, "ttft_ms", "p50");
  row.ttft_p99 = stat(r, "ttft_ms", "p99");
  row.tpot_p50 = stat(r, "tpot_ms", "p50");
  row.tpot_p99 = stat(r, "tpot_ms", "p99");
  row.itl_p50 = stat(r, "itl_ms", "p50");
  row.itl_p99 = stat(r, "itl_ms", "p99");
  row.e2e_p50 = stat(r, "e2e_ms", "p50");
  row.response_ttft_p50 = stat(r, "response_ttft_ms", "p50");
  row.response_ttft_p99 = stat(r, "response_ttft_ms", "p99");
  row.queue_p50 = stat(r, "queue_ms", "p50");
  row.queue_p99 = stat(r, "queue_ms", "p99");
  row.send_lag_p99 = stat(r, "send_lag_ms", "p99");
  row.output_tps = num(r, "output_throughput");
  row.shortfall = string_or(member_ref(r, "rate_shortfall"), "");
  if (lp != nullptr) {
    fill_from_log(row, *lp);
    fill(row.queue_p50, percentile(lp->queue_ms, 50));
    fill(row.queue_p99, percentile(lp->queue_ms, 99));
  }
  row.few = row.completed && *row.completed < kFewRequests;
  // Users who arrived at the intended instant judge the open loop: queueing counts.
  judge(row, row.response_ttft_p99, "response TTFT p99");
  // The recorded verdict settles what the bounds leave open, such as a point without a TPOT p99,
  // and may turn holds into broken, then without words in broken_bounds. A bound seen broken
  // outweighs a recorded true.
  const Json& holds = member_ref(r, "slo_holds");
  if (holds.is_boolean() && row.broken_bounds.empty()) row.verdict = holds.get<bool>() ? Verdict::holds : Verdict::broken;
  return row;
}

// The log's last point when it holds fewer requests than the stream's point
// of that ordinal: a log cut short (a full disk, a file-size limit), whose
// earlier points are whole, not another run's log.
const LogPoint* cut_point(const EventStream& s, const RequestLog& log) {
  // Only the last point can qualify: if the stream planned 200 requests for it and the log holds
  // 120, it is cut. Without a planned count nothing is called cut. The result points into
  // log.points, so it dangles once that element is removed.
  if (log.points.empty()) return nullptr;
  const LogPoint& last = log.points.back();
  for (const PointEvent& p : s.points)
    if (p.ordinal == last.ordinal && p.num_prompts && last.requests < *p.num_prompts) return &last;
  for (const RatePointEvent& p : s.rate_points)
    if (p.ordinal == last.ordinal && p.requests && last.requests < *p.requests) return &last;
  return nullptr;
}

// Why the log cannot be this stream's, or empty when it fits.
std::string log_mismatch(const EventStream& s, const RequestLog& log) {
  if (log.points.empty()) return {};
  // The cut point counts as shared but is not compared, because its completed count is expected to
  // fall short of the stream's.
  const LogPoint* cut = cut_point(s, log);
  size_t common = 0;
  for (const PointEvent& p : s.points) {
    const LogPoint* lp = log.point(p.ordinal);
    if (lp == nullptr) continue;
    if (lp == cut) {
      ++common;
      continue;
    }
    ++common;
    if (lp->concurrency && p.concurrency && *lp->concurrency != *p.concurrency)
      return "point " + std::to_string(p.ordinal) + " ran at concurrency " + std::to_string(*p.concurrency) +
             " in the stream and " + std::to_string(*lp->concurrency) + " in the log";
    // A split point is excused from this comparison, though its concurrency was still checked
    // above. Points absent from the log are no mismatch either, since a truncated log lacks the
    // later ones.
    std::optional<double> completed = num(p.summary, "completed");
    if (completed && !lp->split && *completed != static_cast<double>(lp->completed))
      return "point " + std::to_string(p.ordinal) + " completed " + figure(*completed) + " requests in the stream and " +
             std::to_string(lp->completed) + " in the log";
  }
  for (const RatePointEvent& p : s.rate_points) {
    const LogPoint* lp = log.point(p.ordinal);
    if (lp == nullptr) continue;
    ++common;
    // A relative tolerance, so that rates which differ only by floating-point rounding still
    // match: at 4 requests/s it is 4e-9.
    if (lp->rate && p.rate && std::fabs(*lp->rate - *p.rate) > 1e-9 * std::fabs(*p.rate))
      return "point " + std::to_string(p.ordinal) + " ran at " + figure(*p.rate) + " requests/s in the stream and " +
             figure(*lp->rate) + " in the log";
  }
  // A stream with no points yet gives nothing to contradict, so the log is accepted.
  if (common == 0 && (!s.points.empty() || !s.rate_points.empty())) return "no point of the log is a point of the stream";
  return {};
}

// The load profile a bench_version names ("bench-v2:balanced+sampled-...":
// balanced), or "-".
std::string profile_of(const std::string& bench_version) {
  // In "bench-v2:balanced+sampled" the colon is at 8 and the plus at 17, so 17 - 8 - 1 = 8
  // characters are taken from position 9: "balanced". Without a "+" or "@" the name runs to the
  // end.
  const size_t colon = bench_version.find(':');
  if (colon == std::string::npos) return "-";
  const size_t end = bench_version.find_first_of("+@", colon + 1);
  const std::string p = bench_version.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
  return p.empty() ? "-" : p;
}

// The version and its bounds joined by append: GCC 12 warns falsely
// (-Warray-bounds) about a temporary's small buffer when `a + b + c` is
// inlined here.
std::string slo_text(std::string version, const std::string& bounds) {
  version.append(bounds);
  return version;
}

// Takes the first source there is: the result line, the open-loop result, the log's identity, then
// placeholders. Needs run.rate_rows and run.log in place, the first because is_trace looks at the
// rows' phases.
void header(Run& run) {
  const Json& r = run.events.result;
  const Json& o = run.events.open_loop_result;
  if (r.is_object()) {
    const Json& m = member_ref(r, "metrics");
    run.bench_version = string_or(member_ref(r, "bench_version"), "-");
    run.status = string_or(member_ref(r, "status"), "-");
    run.profile = string_or(member_ref(m, "profile"), "-");
    run.objective = string_or(member_ref(m, "objective"), "none");
    // The version is the one the result line names, if any, but the bounds are those judge applies
    // here.
    run.slo = slo_text(string_or(member_ref(member_ref(m, "slo"), "version"), std::string(suite::v2::kSloVersion)),
                       " (" + rules::slo_bounds_text() + ")");
  } else if (o.is_object()) {
    run.bench_version = string_or(member_ref(o, "bench_version"), "-");
    run.status = string_or(member_ref(o, "status"), "-");
    run.profile = profile_of(run.bench_version);
    run.objective = is_trace(run) ? "trace replay (requests at the trace's instants)" : "open loop (requests at target rates)";
    run.slo = slo_text(std::string(suite::v2::kSloVersion),
                       " as users saw it: " + rules::slo_bounds_text("p99 TTFT from the intended send"));
  } else if (run.log && run.log->identity) {
    // Cut short: the request log said from the start which run this is.
    const RunIdentity& id = *run.log->identity;
    run.bench_version = id.bench_version.empty() ? "unknown" : id.bench_version;
    run.status = "missing: the stream ends before its result line";
    run.profile = id.profile.empty() ? "-" : id.profile;
    run.objective = id.objective.value_or("none");
    run.slo = slo_text(std::string(suite::v2::kSloVersion), " (" + rules::slo_bounds_text() + ")");
  } else {
    run.bench_version = "unknown (no result line)";
    run.status = "missing: the stream ends before its result line";
    run.profile = "-";
    run.objective = "-";
    run.slo = slo_text(std::string(suite::v2::kSloVersion), " (" + rules::slo_bounds_text() + ")");
  }
}

}  // namespace

// Takes ownership of the stream and the log. A log that does not fit is dropped with a note rather
// than failing the run, and the rows then rest on the stream alone.
Run assemble_run(std::string label, EventStream events, std::optional<RequestLog> log) {
  Run run;
  run.label = std::move(label);
  run.events = std::move(events);
  run.notes = run.events.notes;
  if (log) {
    std::string why = log_mismatch(run.events, *log);
    if (!why.empty()) {
      run.notes.push_back("the request log " + log->source + " is not this run's (" + why + "); it is not used. The first --requests belongs to the first run, the second to the second");
      log.reset();
    }
  }
  if (log) {
    if (const LogPoint* cut = cut_point(run.events, *log)) {
      // Its points before the cut are whole; the cut one is left out.
      run.notes.push_back("the request log " + log->source + " is truncated: it ends within point " +
                          std::to_string(cut->ordinal) + " (" + std::to_string(cut->requests) +
                          " of its requests), as a write that failed part-way leaves it; that point's lines are not used");
      // Both removals belong together, as by_ordinal holds positions in points. The cut point is
      // the last element, so the other positions stay valid; lookups of its ordinal now give null
      // and its row is built without the log. `cut` dangles from the pop on, which is why the note
      // is written first.
      log->by_ordinal.erase(cut->ordinal);
      log->points.pop_back();
    } else {
      // A log that stops at a point's end (the harness cuts a failed write
      // back to its last whole slice) lacks the stream's last points.
      std::optional<uint32_t> last_stream;
      for (const PointEvent& p : run.events.points) last_stream = std::max(last_stream.value_or(0), p.ordinal);
      for (const RatePointEvent& p : run.events.rate_points) last_stream = std::max(last_stream.value_or(0), p.ordinal);
      // If the stream reaches point 7 and the log's last point is 4, the note names point 5. A log
      // with lines but no measured point is named as ending before point 0, and a log without
      // lines gets no note.
      std::optional<uint32_t> first_missing;
      if (last_stream && log->points.empty()) first_missing = 0;
      else if (last_stream && log->points.back().ordinal < *last_stream) first_missing = log->points.back().ordinal + 1;
      if (first_missing && log->lines > 0)
        run.notes.push_back("the request log " + log->source + " is truncated: it ends before point " +
                            std::to_string(*first_missing) +
                            ", as a write that failed part-way leaves it; the points before it are used");
    }
  }
  if (log) {
    for (const LogPoint& lp : log->points)
      if (lp.split)
        run.notes.push_back("the request log's lines of point " + std::to_string(lp.ordinal) +
                            " are not together; its ITL percentiles are left out");
    if (log->last_line_cut) run.notes.push_back("the request log's last line stops mid-write");
  }
  // Points into the local log, so every row must be built before the log is moved into the run
  // below.
  const RequestLog* lg = log ? &*log : nullptr;
  for (const PointEvent& p : run.events.points) run.rows.push_back(closed_row(p, lg ? lg->point(p.ordinal) : nullptr));
  for (const RatePointEvent& p : run.events.rate_points)
    run.rate_rows.push_back(rate_row(p, lg ? lg->point(p.ordinal) : nullptr));
  // Moved before header runs, because header looks for the run's identity in run.log.
  run.log = std::move(log);
  header(run);

  if (run.events.last_line_cut)
    run.notes.push_back("the stream's last line stops mid-write (the run was writing it)");
  if (run.events.skipped > 0)
    run.notes.push_back(std::to_string(run.events.skipped) + " line(s) hold no event this report knows; skipped");
  // A point where nothing completed has no p99 to miss and does not raise the note. Only
  // closed-loop rows are looked at.
  bool unknown_p99 = false;
  for (const Row& r : run.rows) unknown_p99 = unknown_p99 || (!r.ttft_p99 && r.completed && *r.completed > 0);
  if (unknown_p99)
    run.notes.push_back("p99 TTFT, ITL and E2E figures come from the result line or a request log (--requests); "
                        "points shown '-' have neither");
  return run;
}

// The empty check matters: all_of is true for no rows, which would make every closed-loop run a
// trace.
bool is_trace(const Run& run) {
  return !run.rate_rows.empty() &&
         std::all_of(run.rate_rows.begin(), run.rate_rows.end(), [](const Row& r) { return r.phase == "trace"; });
}

// A row without a known rate still gets an entry, holding no value. Should an ordinal occur in
// both lists, the open-loop row's value stays, as it is written last.
std::map<uint32_t, std::optional<double>> prefix_hits_by_point(const Run& run) {
  std::map<uint32_t, std::optional<double>> hit;
  for (const std::vector<Row>* rows : {&run.rows, &run.rate_rows})
    for (const Row& r : *rows) hit[r.ordinal] = r.prefix_hit_rate;
  return hit;
}

// Gives text such as "3 http_error, 1 timeout (HTTP 503 x3)", or an empty string when the row has
// neither failures nor statuses.
std::string failures_text(const Row& r) {
  std::string out;
  for (const auto& [name, n] : r.failures) {
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " " + name;
  }
  if (!r.http_statuses.empty()) {
    out += " (";
    bool first = true;
    for (const auto& [status, n] : r.http_statuses) {
      out += (first ? "" : ", ") + std::string("HTTP ") + status + " x" + std::to_string(n);
      first = false;
    }
    out += ")";
  }
  return out;
}

// Picks the row at the run's best SLO point if the log has its requests, otherwise the first row
// the log covers; null without a log or any covered row. The pointer is into the run's own rows
// and lasts only while they are unchanged.
const Row* timeline_row(const Run& run) {
  if (!run.log) return nullptr;
  const std::vector<Row>& rows = run.rows.empty() ? run.rate_rows : run.rows;
  std::optional<double> best;
  if (run.rows.empty()) best = num(run.events.open_loop_result, "max_rate_slo");
  else best = num(member_ref(run.events.result, "columns"), "c_slo_max");
  // Used only while the result line is absent; a result without c_slo_max is taken at its word.
  // With holds at 8 and 16 and broken at 32, best becomes 16.
  if (!best && run.events.result.is_null()) {
    // No result yet: the highest concurrency that held the SLO so far.
    for (const Row& r : run.rows)
      if (r.verdict == Verdict::holds && r.concurrency) best = std::max(best.value_or(0), double(*r.concurrency));
  }
  // The log check comes first, so a best point whose lines were cut is passed over and the next
  // loop chooses instead. Where several rows share the best value, the earliest one the log covers
  // is taken.
  for (const Row& r : rows) {
    if (run.log->point(r.ordinal) == nullptr) continue;
    if (best && ((r.open_loop && r.rate && *r.rate == *best) || (!r.open_loop && r.concurrency && *r.concurrency == *best)))
      return &r;
  }
  for (const Row& r : rows)
    if (run.log->point(r.ordinal) != nullptr) return &r;
  return nullptr;
}

}  // namespace corvel::report
