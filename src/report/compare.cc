/*
 * Compares each later run with the first as ratios of estimates. compare_pair fixes the noise
 * threshold, matches points through by_load, and has point_figures give each figure an interval
 * from the request log or from repeats; add then forms the ratio and judges it. The runs' SLO
 * limits are compared last, with intervals taken from the loads that held and broke. Rows are
 * passed as pointers into the runs, which must stay unchanged meanwhile. The text functions at the
 * end put intervals into words, and precision_line looks at a single run.
 */
#include "report/compare.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "jsonval/jsonval.h"
#include "report/explain.h"

namespace corvel::report {
namespace {


// A figure without anything to bound it.
Estimate bare(double v) { return Estimate{v, 0.0, kOpen}; }

// `shape`'s relative interval carried over to the value `v` (the harness's own
// figure, which batch means reproduce only approximately).
Estimate scaled(double v, const std::optional<Estimate>& shape) {
  // A shape of 100 with bounds 90 and 120, carried to v = 102, gives 91.8 and 122.4. An open upper
  // bound is passed on as kOpen itself, so later tests against kOpen still recognise it. A shape
  // without a positive value cannot be a divisor, and v is then left bare.
  if (!shape || !(shape->value > 0)) return bare(v);
  return Estimate{v, v * shape->low / shape->value, shape->high < kOpen ? v * shape->high / shape->value : kOpen};
}

// The requests of one point in the log, as spreads of tokens and of good requests.
struct PointSpreads {
  // A tokens entry covers a stretch of time and carries its token count; a good entry is an
  // instant with weight 1, placed at the request's end.
  std::vector<Spread> tokens, good;
  double from_s = 0, to_s = 0;
};

PointSpreads spreads_of(const RequestLog& log, const LogPoint& lp) {
  PointSpreads out;
  bool first = true;
  double last_end = 0;
  for (const LoggedRequest& r : log.requests) {
    if (r.point != lp.ordinal) continue;
    // The window opens at the earliest send of the point, failed requests included, so this must
    // come before the line that skips them.
    if (first || r.sent_s < out.from_s) out.from_s = r.sent_s;
    first = false;
    if (!r.failure.empty() || !r.e2e_ms) continue;
    const double end = r.sent_s + *r.e2e_ms / 1000.0;
    // Tokens are spread from the first token to the end: sent at 10 s with TTFT 500 ms and E2E
    // 2500 ms, they cover 10.5 to 12.5 s. Without a TTFT the spread starts at the send.
    const double start = r.sent_s + r.ttft_ms.value_or(0) / 1000.0;
    last_end = std::max(last_end, end);
    out.tokens.push_back({start, end, static_cast<double>(r.output_tokens)});
    if (r.good) out.good.push_back({end, end, 1.0});
  }
  // The logged duration sets the window's end when it is positive; otherwise the last completion
  // does.
  out.to_s = lp.duration_s && *lp.duration_s > 0 ? out.from_s + *lp.duration_s : last_end;
  return out;
}

struct FigureKind {
  const char* name;
  const char* unit;
  bool lower_is_better;
};

// The names are lookup keys and must match the ones point_figures writes, since a name without a
// match is silently left out. The order here is the order of figures within each compared point.
constexpr FigureKind kFigures[] = {
    {"TTFT p50", "ms", true}, {"TTFT p99", "ms", true}, {"TPOT p50", "ms", true},  {"TPOT p99", "ms", true},
    {"ITL p99", "ms", true},  {"E2E p50", "ms", true},  {"tok/s", "", false}, {"goodput", "req/s", false},
    {"tok/J", "", false},
};

// The figures of one point, each with its interval where the data give one.
std::map<std::string, Estimate> point_figures(const Run& run, const std::vector<const Row*>& rows) {
  // A figure the row lacks gets no entry, which is how add_point knows to skip it. The rows must
  // not be empty; by_load guarantees that by creating an entry only when it adds a row.
  std::map<std::string, Estimate> out;
  const Row& row = *rows.front();
  const LogPoint* lp = run.log ? run.log->point(row.ordinal) : nullptr;
  auto latency = [&](const char* name, std::optional<double> v, const std::vector<double>* values, double p) {
    if (!v) return;
    std::optional<Estimate> e = values ? percentile_interval(*values, p) : std::nullopt;
    // The interval is stretched where needed to contain the harness's own value: 95 to 103 around
    // a reported 105 becomes 95 to 105. Without an interval the value stays, bare.
    out[name] = e ? Estimate{*v, std::min(e->low, *v), std::max(e->high, *v)} : bare(*v);
  };
  latency("TTFT p50", row.ttft_p50, lp ? &lp->ttft_ms : nullptr, 50);
  latency("TTFT p99", row.ttft_p99, lp ? &lp->ttft_ms : nullptr, 99);
  latency("TPOT p50", row.tpot_p50, lp ? &lp->tpot_ms : nullptr, 50);
  latency("TPOT p99", row.tpot_p99, lp ? &lp->tpot_ms : nullptr, 99);
  latency("E2E p50", row.e2e_p50, lp ? &lp->e2e_ms : nullptr, 50);
  if (row.itl_p99) {
    Estimate e = bare(*row.itl_p99);
    if (lp && lp->itl_p99_low_ms && lp->itl_p99_high_ms)
      e = {*row.itl_p99, std::min(*lp->itl_p99_low_ms, *row.itl_p99), std::max(*lp->itl_p99_high_ms, *row.itl_p99)};
    out["ITL p99"] = e;
  }

  std::optional<PointSpreads> sp;
  if (lp && run.log) sp = spreads_of(*run.log, *lp);
  // Repeats of the point are whole measurements of its rate: where there are
  // some, their spread is the interval; otherwise the point's own completions.
  std::vector<double> tps;
  for (const Row* r : rows)
    if (r->output_tps) tps.push_back(*r->output_tps);
  std::optional<Estimate> tps_shape;
  // With two or more rates the figure is mean_interval's own value, not the leading row's.
  // tps_shape outlives this branch because tok/J borrows its relative width below.
  if (tps.size() >= 2) {
    tps_shape = mean_interval(tps);
    if (tps_shape) out["tok/s"] = *tps_shape;
  } else if (row.output_tps) {
    if (sp) tps_shape = rate_interval(sp->tokens, sp->from_s, sp->to_s);
    out["tok/s"] = scaled(*row.output_tps, tps_shape);
  }
  // A goodput of 0 is kept bare with its upper side open; scaling would multiply both bounds by 0
  // and make the figure look exact.
  if (row.goodput && *row.goodput > 0)
    out["goodput"] = scaled(*row.goodput, sp ? rate_interval(sp->good, sp->from_s, sp->to_s) : std::nullopt);
  else if (row.goodput)
    out["goodput"] = bare(0);
  // Power is taken as measured; the interval is the throughput's.
  if (std::optional<double> tpj = row.tokens_per_joule()) out["tok/J"] = scaled(*tpj, tps_shape);
  return out;
}

// Rows of a run by the load they ran at: closed-loop rows by concurrency,
// open-loop rows by rate; the first row of each load leads, its repeats follow.
struct Load {
  bool open_loop = false;
  double level = 0;
  // Closed-loop loads sort before open-loop ones, then by level, so c=8 comes before 0.5 req/s.
  // Two loads match only when their levels are exactly equal: 2 and 2.1 req/s are different
  // points.
  bool operator<(const Load& o) const { return open_loop != o.open_loop ? !open_loop : level < o.level; }
};

std::map<Load, std::vector<const Row*>> by_load(const Run& run) {
  std::map<Load, std::vector<const Row*>> out;
  for (const Row& r : run.rows)
    if (r.concurrency) out[{false, static_cast<double>(*r.concurrency)}].push_back(&r);
  for (const Row& r : run.rate_rows)
    if (r.rate) out[{true, *r.rate}].push_back(&r);
  // The partition is stable, so run order survives within both groups. point_figures reads its
  // latencies from the front row, which must therefore be the original measurement and not a
  // repeat.
  for (auto& [load, rows] : out)
    std::stable_partition(rows.begin(), rows.end(), [](const Row* r) { return r->phase != "repeat"; });
  return out;
}

std::string load_text(const Load& l) {
  return l.open_loop ? fmt(l.level) + " req/s" : "c=" + fmt(l.level);
}

// The SLO's point of a run and the bracket it lies in: the highest load that
// held and the lowest above it that broke (open when none did).
struct SloPoint {
  bool open_loop = false;
  double held = 0, broke = kOpen;
};

// The closed-loop result is preferred when a stream has both. A limit that is missing or not
// positive gives nothing, so callers may divide by held.
std::optional<SloPoint> slo_point(const Run& run) {
  SloPoint s;
  std::optional<double> best;
  if (run.events.result.is_object()) {
    best = num(member_ref(run.events.result, "columns"), "c_slo_max");
  } else if (run.events.open_loop_result.is_object()) {
    best = num(run.events.open_loop_result, "max_rate_slo");
    s.open_loop = true;
  }
  if (!best || !(*best > 0)) return std::nullopt;
  s.held = *best;
  for (const Row& r : s.open_loop ? run.rate_rows : run.rows) {
    const std::optional<double> level = s.open_loop ? r.rate : (r.concurrency ? std::optional<double>(*r.concurrency) : std::nullopt);
    // The lowest broken load above the limit closes the bracket: with 8 held and 6, 12 and 16
    // broken, broke is 12. The break at 6 lies below the limit and is ignored.
    if (level && *level > s.held && r.verdict == Verdict::broken) s.broke = std::min(s.broke, *level);
  }
  return s;
}

std::optional<double> repeat_spread(const Run& run) {
  return num(member_ref(run.events.result, "columns"), "cv_primary");
}

// c.noise must hold its final value before this is called, since the verdict is formed here and
// not revisited. Without a ratio the change stays at none.
void add(Comparison& c, std::string where, const FigureKind& kind, const Estimate& a, const Estimate& b) {
  ComparedFigure f;
  f.where = std::move(where);
  f.figure = kind.name;
  f.unit = kind.unit;
  f.first = a.value;
  f.other = b.value;
  f.lower_is_better = kind.lower_is_better;
  // A figure with neither side bounded came without an interval (no request log).
  auto some = [](const Estimate& e) { return e.low > 0 || e.high < kOpen; };
  // A bound on one side is enough to count as an interval, but both runs need one. bare leaves
  // both sides unbounded and so never counts.
  f.interval = some(a) && some(b);
  f.ratio = ratio_interval(a, b);
  if (f.ratio) f.change = judge_ratio(*f.ratio, f.lower_is_better, c.noise);
  c.figures.push_back(std::move(f));
}

void add_point(Comparison& c, std::string where, const Run& ra, const std::vector<const Row*>& a, const Run& rb,
               const std::vector<const Row*>& b) {
  const std::map<std::string, Estimate> fa = point_figures(ra, a), fb = point_figures(rb, b);
  for (const FigureKind& kind : kFigures) {
    // A figure is compared only when both runs have it, so a run without power readings simply
    // yields no tok/J entry.
    auto ia = fa.find(kind.name), ib = fb.find(kind.name);
    if (ia != fa.end() && ib != fb.end()) add(c, where, kind, ia->second, ib->second);
  }
}

Comparison compare_pair(const Run& a, const Run& b) {
  Comparison c;
  c.first = a.label;
  c.other = b.label;
  const std::optional<double> sa = repeat_spread(a), sb = repeat_spread(b);
  // The noisier run decides, and a run without repeats counts as 0. Spreads of 0.03 and 0.04 give
  // a candidate threshold of 0.08, which replaces kRunNoise only if it is larger, so repeats can
  // raise the bar but never lower it.
  const double spread = std::max(sa.value_or(0), sb.value_or(0));
  if (2 * spread > kRunNoise) {
    c.noise = 2 * spread;
    c.noise_source = "twice the larger spread of the runs' repeats (coefficient of variation " + fmt(spread * 100) +
                     " %)";
  } else {
    c.noise_source = "three times the largest change between two runs of one simulated engine on a shared machine";
  }

  const auto la = by_load(a), lb = by_load(b);
  // Loads measured by only one of the runs are dropped. The map's order lists the closed-loop
  // points first, each group by rising load.
  for (const auto& [load, rows] : la) {
    auto it = lb.find(load);
    if (it != lb.end()) add_point(c, load_text(load), a, rows, b, it->second);
  }

  const std::optional<SloPoint> pa = slo_point(a), pb = slo_point(b);
  // A limit in streams and one in requests per second have no meaningful ratio, so both runs must
  // be of the same kind.
  if (pa && pb && pa->open_loop == pb->open_loop) {
    const FigureKind kind = pa->open_loop ? FigureKind{"max_rate_slo", "req/s", false}
                                          : FigureKind{"c_slo_max", "streams", false};
    ComparedFigure f;
    f.where = "run";
    f.figure = kind.name;
    f.unit = kind.unit;
    // Suppose the first run held 8 and broke at 12, and the other held 6 and broke at 8. The ratio
    // is 6/8 = 0.75, its lower bound 6/12 = 0.5 and its upper bound 8/8 = 1. If the first run
    // never broke, the lower bound is 0; if the other never broke, the upper one is open.
    f.first = pa->held;
    f.other = pb->held;
    // Each run's true limit lies in its bracket [held, broke); the ratio's
    // interval is the widest the two brackets allow.
    f.ratio = Estimate{pb->held / pa->held, pa->broke < kOpen ? pb->held / pa->broke : 0.0,
                       pb->broke < kOpen ? pb->broke / pa->held : kOpen};
    // The bracket comes from the loads and verdicts, not from request logs, so this figure has an
    // interval even for runs without a log.
    f.interval = true;
    f.change = judge_ratio(*f.ratio, false, c.noise);
    c.figures.push_back(std::move(f));
    // Each run at its own SLO point, when they differ (else the matched point shows it).
    if (pa->held != pb->held) {
      const Load ka{pa->open_loop, pa->held}, kb{pb->open_loop, pb->held};
      // A limit reported by a run may have no row at exactly that load; the extra comparison is
      // then left out.
      auto ia = la.find(ka), ib = lb.find(kb);
      if (ia != la.end() && ib != lb.end())
        add_point(c, std::string(kind.name) + " (" + load_text(ka) + " / " + load_text(kb) + ")", a, ia->second, b,
                  ib->second);
    }
  }
  return c;
}

}  // namespace

std::vector<Comparison> compare_runs(const std::vector<Run>& runs) {
  std::vector<Comparison> out;
  for (size_t i = 1; i < runs.size(); ++i) out.push_back(compare_pair(runs[0], runs[i]));
  return out;
}

std::string comparison_method() {
  return "ratio = run / first run; 95 % intervals: percentiles from the request log's order statistics "
         "(distribution-free; ITL p99 from the gaps', its ranks widened for gaps that move together by request and "
         "by stretch of time), tok/s and goodput from batch means over "
         "10 windows of the point's completions (or the spread of its repeats), c_slo_max from the concurrencies "
         "that held and broke; the two runs' intervals are combined on the log scale. better/worse only when the "
         "interval excludes 1 and the change exceeds the noise threshold.";
}

std::string ratio_interval_text(const ComparedFigure& f) {
  if (!f.ratio || !f.interval) return "-";
  const Estimate& r = *f.ratio;
  // An open upper end means something else for a limit: no higher load broke the SLO. For other
  // figures it means too little data, hence the separate wording.
  const bool limit = f.figure == "c_slo_max" || f.figure == "max_rate_slo";
  if (limit && r.high >= kOpen)
    return (r.low > 0 ? fmt(r.low) : std::string("0")) + " to open (no higher load broke the SLO)";
  if (!(r.low > 0) && r.high >= kOpen) return "open (too few requests)";
  return (r.low > 0 ? fmt(r.low) : std::string("0")) + " to " + (r.high < kOpen ? fmt(r.high) : std::string("open"));
}

std::string relative_interval_text(const Estimate& e) {
  if (!(e.value > 0)) return "-";
  // A value of 200 with bounds 176 and 262 gives "-12/+31 %". A lower bound of 0 is a full -100,
  // and an open upper one is written out as a word.
  const std::string down = e.low > 0 ? "-" + fmt(std::round((1 - e.low / e.value) * 100)) : std::string("-100");
  if (e.high >= kOpen) return down + " %/open";
  return down + "/+" + fmt(std::round((e.high / e.value - 1) * 100)) + " %";
}

std::string precision_line(const Run& run) {
  struct Widest {
    const Row* row = nullptr;
    const char* name = nullptr;
    Estimate e;
    // Starting below 0 lets even an interval of zero width be picked, so an empty result means
    // that no usable interval was found.
    double width = -1;
  } w;
  for (const std::vector<Row>* rows : {&run.rows, &run.rate_rows})
    for (const Row& r : *rows) {
      const std::pair<const char*, const std::optional<Estimate>*> figures[] = {
          {"TTFT p99", &r.ttft_p99_ci}, {"TPOT p99", &r.tpot_p99_ci}, {"ITL p99", &r.itl_p99_ci}};
      for (const auto& [name, ci] : figures) {
        // Rows without a completed count are skipped, which is what makes the later read of
        // w.row->completed valid.
        if (!*ci || !((*ci)->value > 0) || !r.completed) continue;
        if (rows == &run.rate_rows && ci == &r.itl_p99_ci) continue;  // not in the rate table
        const Estimate& e = **ci;
        // The wider side counts: 200 with bounds 176 and 262 has width 0.31. An open interval gets
        // kOpen and so outranks the closed ones; on a tie the first one found stays.
        const double width = e.high >= kOpen ? kOpen : std::max(e.high / e.value - 1, 1 - e.low / e.value);
        if (width > w.width) w = {&r, name, e, width};
      }
    }
  if (w.row == nullptr) return {};
  // Only the points table shows an ITL p99; the rate table does not.
  bool gaps = false;
  for (const Row& r : run.rows) gaps = gaps || r.itl_p99_ci;
  const std::string itl = gaps ? " An ITL p99's interval lies between gaps of the log, which count as the fewer "
                                 "independent values they are worth where slow gaps come in the same requests or "
                                 "the same stretches of time; a p99 at the edge of a cluster of slow gaps can move "
                                 "far."
                               : "";
  const size_t n = static_cast<size_t>(*w.row->completed);
  // The 0.05 is the same +-5 % that the text names and that w.width is tested against below, so
  // the three must change together.
  const size_t need = values_needed(w.e, n, 99, 0.05);
  const std::string where = w.row->open_loop && w.row->rate ? fmt(*w.row->rate) + " req/s"
                            : w.row->concurrency ? "c=" + std::to_string(*w.row->concurrency)
                                                 : "point " + std::to_string(w.row->ordinal);
  std::string s = "The widest p99 here, " + std::string(w.name) + " at " + where + " (" + fmt(w.e.value) +
                  " ms from " + std::to_string(n) + " requests, 95 % interval " + relative_interval_text(w.e) + ")";
  if (w.width <= 0.05) return s + ", is already within +-5 %." + itl;
  if (!w.e.bounded())
    return s + ", has no upper bound yet: a p99 needs at least " + std::to_string(need) +
           " requests before its interval closes, and more to be within +-5 %." + itl;
  return s + ", would need about " + std::to_string(need) + " requests to be within +-5 %." + itl;
}

}  // namespace corvel::report
