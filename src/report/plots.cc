/*
 * Turns the parsed runs into the SVG figures of the report page. Each chart function works in the
 * same order: gather the rows or requests that have the figures it needs, fit the axes to those
 * values, draw into a Chart, then return its markup, or an empty string when there is nothing to
 * draw. build_figures decides which figures a page gets and swaps an empty chart for a sentence
 * saying why it is not drawn. A run is known throughout by its index in the vector, which fixes
 * its colour, so the index has to survive filtering. Series and request lists hold pointers into
 * the runs, which must therefore stay unchanged while a figure is built.
 */
#include "report/plots.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "jsonval/jsonval.h"
#include "report/engine_plot.h"
#include "report/explain.h"
#include "report/svg.h"
#include "report/trace_plots.h"
#include "rules/distortion.h"
#include "rules/slo.h"

namespace corvel::report {
namespace {

// The verdict fills have second uses: kHolds tints the allowed region of the Pareto chart and
// kBroken draws failed requests in the timeline. A change of either colour shows there too.
constexpr const char* kHolds = "#2ca02c";
constexpr const char* kBroken = "#d62728";
constexpr const char* kNoVerdict = "#ffffff";
constexpr const char* kBurstRing = "#ff7f0e";
constexpr const char* kBound = "#b22222";
// A cap on what is sampled, not on what qualifies: ttft_scatter takes every n-th logged request
// first and drops unfit ones afterwards, so a run can show fewer markers than this.
constexpr size_t kScatterCap = 2000;  // markers per run in the TTFT scatter
constexpr size_t kTimelineCap = 300;  // requests in a timeline

// Colours told apart by most readers, none of them the verdict green or red.
const char* const kRunColours[] = {"#1f5fbf", "#e08a00", "#8e44ad", "#17a2b8", "#6c757d", "#8c564b"};
// Used when the gap distribution shows a single run, one colour per point, repeating from the
// eleventh point on. The verdict green and red may appear here because that chart's markers carry
// no verdict.
const char* const kPointColours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                     "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

using XY = std::pair<double, double>;

// Anything other than holds or broken gets the white fill, so a marker without a verdict looks
// hollow.
const char* verdict_fill(Verdict v) {
  return v == Verdict::holds ? kHolds : v == Verdict::broken ? kBroken : kNoVerdict;
}

// The shape depends on the phase name alone, which lets marker_legend rebuild it from the name. A
// phase not listed here, such as "trace", becomes a square.
Shape phase_shape(const std::string& phase) {
  if (phase == "bisection" || phase == "rate_bisection") return Shape::diamond;
  if (phase == "repeat") return Shape::triangle;
  if (phase == "ladder" || phase == "open_loop") return Shape::circle;
  return Shape::square;
}

// A missing value gives a bare "-" with the unit left out, so a tooltip reads "p99 -" and not "p99
// - ms".
std::string opt(std::optional<double> v, const std::string& unit = "") {
  return v ? fmt(*v) + unit : std::string("-");
}

// broken_bounds is used only for a broken verdict, where it names what failed.
std::string verdict_words(const Row& r) {
  if (r.verdict == Verdict::holds) return "SLO holds";
  if (r.verdict == Verdict::broken) return "SLO broken: " + r.broken_bounds;
  return "no SLO verdict";
}

// Everything a person wants to know about a point when hovering its marker.
std::string tooltip(const Run& run, const Row& r, bool several) {
  // The run's label is put in front only when the page compares several runs; with one run it
  // would repeat the same words on every marker.
  std::string s = (several ? run.label + " - " : std::string()) + "point " + std::to_string(r.ordinal) + " (" +
                  r.phase + ")";
  // An open-loop row is described by its rate, shown as "-" if absent, even when it also has a
  // concurrency. A closed-loop row without a concurrency gets neither.
  if (r.open_loop) s += ", " + opt(r.rate, " requests/s");
  else if (r.concurrency) s += ", concurrency " + std::to_string(*r.concurrency);
  s += "\ncompleted " + opt(r.completed) + " of " + opt(r.prompts);
  const std::string f = failures_text(r);
  if (!f.empty()) s += "; failed: " + f;
  s += "\noutput " + opt(r.output_tps, " tokens/s") + ", goodput " + opt(r.goodput, " requests/s");
  // Response times and queue time are listed only for open-loop rows; the TTFT on the next line is
  // shown for both kinds.
  if (r.open_loop)
    s += "\nresponse TTFT p50 " + opt(r.response_ttft_p50, " ms") + ", p99 " + opt(r.response_ttft_p99, " ms") +
         "; queue p99 " + opt(r.queue_p99, " ms");
  s += "\nTTFT p50 " + opt(r.ttft_p50, " ms") + ", p99 " + opt(r.ttft_p99, " ms") + "; TPOT p99 " +
       opt(r.tpot_p99, " ms") + "; ITL p50 " + opt(r.itl_p50, " ms") + ", p99 " + opt(r.itl_p99, " ms");
  // Power is left out entirely when it was not measured, unlike the figures above, which keep
  // their place with a "-".
  if (r.power_w) s += "\npower " + fmt(*r.power_w) + " W, " + opt(r.tokens_per_joule(), " tokens/J");
  s += "\n" + verdict_words(r);
  if (r.few) s += "\n(p99 of fewer than 100 requests)";
  // The share is a fraction and is shown as a percentage: 0.25 reads "25 %". The note needs both
  // the flag and the share, so a bursty row without a share gets its ring but not this line.
  if (r.bursty && r.burst_share)
    s += "\nbursty: " + fmt(*r.burst_share * 100) + " % of gaps under " + fmt(rules::kBurstGapMs) +
         " ms - TTFT and gaps describe a buffer";
  return s;
}

bool several(const std::vector<Run>& runs) { return runs.size() > 1; }

// Legend entries of the runs a plot draws (`shown` holds their indices).
std::vector<LegendEntry> run_legend(const std::vector<Run>& runs, const std::vector<size_t>& shown) {
  // The colour comes from the run's index among all runs, not its position in this legend, so a
  // run keeps its colour in a figure where an earlier run has nothing to draw.
  std::vector<LegendEntry> out;
  for (size_t i : shown) out.push_back({runs[i].label, run_colour(i), run_colour(i), Shape::circle, true});
  return out;
}

// Legend entries for what the markers mean, limited to what the plot shows.
void marker_legend(std::vector<LegendEntry>& out, const std::vector<const Row*>& rows) {
  // Appends to a legend that already holds the run entries. The flags and the map collect what
  // occurs in the rows first, so each meaning is listed once however many markers share it.
  bool holds = false, broken = false, none = false, bursty = false;
  std::map<std::string, Shape> shapes;
  for (const Row* r : rows) {
    holds |= r->verdict == Verdict::holds;
    broken |= r->verdict == Verdict::broken;
    none |= r->verdict == Verdict::unknown;
    bursty |= r->bursty;
    // emplace keeps the first entry of a repeated phase, which loses nothing because equal names
    // give equal shapes. The map also puts the phases in alphabetical order in the legend.
    shapes.emplace(r->phase, phase_shape(r->phase));
  }
  if (holds) out.push_back({"SLO holds", "#444", kHolds});
  if (broken) out.push_back({"SLO broken", "#444", kBroken});
  if (none) out.push_back({"no SLO verdict", "#444", kNoVerdict});
  for (const auto& [phase, shape] : shapes) out.push_back({phase + " point", "#444", "#ddd", shape});
  if (bursty) out.push_back({"bursty (suspect)", kBurstRing, "none", Shape::circle});
}

// The rows one run contributes to a figure. `index` is the run's place in the full vector and
// feeds run_colour; `run` and `rows` point into that vector and own nothing.
struct Series {
  const Run* run;
  size_t index;
  std::vector<const Row*> rows;
};

// Rows of each run that have both figures `x` and `y`.
template <typename FX, typename FY>
std::vector<Series> collect(const std::vector<Run>& runs, FX fx, FY fy, bool open_loop = false) {
  // The result has one entry per run, in the same order, even when no row of the run qualifies.
  // Callers use count() to ask whether anything is left and drawn() to leave empty runs out of the
  // legend.
  std::vector<Series> out;
  for (size_t i = 0; i < runs.size(); ++i) {
    Series s{&runs[i], i, {}};
    // The filter is what allows the chart functions to dereference fx(r) and fy(r) without testing
    // them again. A chart that reads a further optional figure of a row must test that one itself.
    for (const Row& r : open_loop ? runs[i].rate_rows : runs[i].rows)
      if (fx(r) && fy(r)) s.rows.push_back(&r);
    out.push_back(std::move(s));
  }
  return out;
}

// Counts rows, not series: three runs without a fitting row give 0, although the vector has three
// entries.
size_t count(const std::vector<Series>& s) {
  size_t n = 0;
  for (const Series& x : s) n += x.rows.size();
  return n;
}

// Returns indices into the full vector of runs, as run_legend expects, not positions among the
// series that have rows.
std::vector<size_t> drawn(const std::vector<Series>& series) {
  std::vector<size_t> out;
  for (const Series& s : series)
    if (!s.rows.empty()) out.push_back(s.index);
  return out;
}

// Gives the concurrency as an optional double, so it can serve collect and measured_curve as an x
// figure like any other.
std::optional<double> conc(const Row& r) {
  return r.concurrency ? std::optional<double>(*r.concurrency) : std::nullopt;
}

// Looks for the "columns" member only when the run's result is an object; otherwise num is handed
// an empty Json. Callers must be ready for no value and also test for a value above zero before
// drawing it.
std::optional<double> c_slo_max(const Run& run) {
  return num(run.events.result.is_object() ? run.events.result.value("columns", Json()) : Json(), "c_slo_max");
}

// A run's curve through its non-repeat points in order of concurrency: solid
// between neighbours at most twice apart (the ladder's step), dashed and faint
// across a wider gap, where nothing was measured.
template <typename FX, typename FY>
void measured_curve(Chart& chart, const Series& s, FX fx, FY fy, const std::string& colour) {
  // The caller's fx and fy must have a value for every row of the series, as they are dereferenced
  // below. The x drawn may be something other than concurrency, but sorting and gap detection go
  // by concurrency regardless.
  std::vector<const Row*> sorted;
  for (const Row* r : s.rows)
    if (r->phase != "repeat" && r->concurrency) sorted.push_back(r);
  // A stable sort on pointers leaves the series in its own order, which the search path still
  // needs, and keeps rows of equal concurrency in the order they came.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Row* a, const Row* b) { return *a->concurrency < *b->concurrency; });
  std::vector<XY> run;
  // Draws the solid piece collected so far and empties it, so that the next piece starts afresh. A
  // point with wide gaps on both sides forms a piece of its own, of one point.
  auto flush = [&] {
    chart.line(run, colour, 1.5, false, s.run->label);
    run.clear();
  };
  for (size_t i = 0; i < sorted.size(); ++i) {
    const XY here{*fx(*sorted[i]), *fy(*sorted[i])};
    // After 16, a point at 32 continues the solid line, since 32 is not more than 2 * 16. A point
    // at 40 ends it, and a dashed segment from 16 to 40 bridges the gap.
    if (i > 0 && *sorted[i]->concurrency > 2 * *sorted[i - 1]->concurrency) {
      flush();
      const XY before{*fx(*sorted[i - 1]), *fy(*sorted[i - 1])};
      chart.line({before, here}, colour, 1, true,
                 s.run->label + ": not measured between concurrency " + std::to_string(*sorted[i - 1]->concurrency) +
                     " and " + std::to_string(*sorted[i]->concurrency),
                 0.5);
    }
    // Added after any flush, so the point beyond a gap ends the dashed segment and also begins the
    // next solid piece.
    run.push_back(here);
  }
  flush();
}

// A figure of rows against concurrency: markers in the verdict's fill, the
// curve through the non-repeat points in order of concurrency.
template <typename FY>
std::string concurrency_chart(const std::vector<Run>& runs, const std::string& id, const std::string& title,
                              const std::string& ylabel, FY fy, std::optional<double> bound,
                              const std::string& bound_text, bool may_log, bool search_path) {
  // Keeps the rows that have both a concurrency and the figure `fy`, which makes the dereferences
  // below valid. `bound` adds a limit line; `search_path` adds the order of measurement, the
  // c_slo_max lines and the point numbers.
  std::vector<Series> series = collect(runs, conc, fy);
  std::vector<double> xs, ys;
  std::vector<const Row*> all;
  for (const Series& s : series)
    for (const Row* r : s.rows) {
      xs.push_back(*conc(*r));
      ys.push_back(*fy(*r));
      all.push_back(r);
    }
  // The bound takes part in fitting the axis, so its line lies within the plot even when the
  // points are all far below or above it.
  if (bound) ys.push_back(*bound);
  // Axes are fitted before it is known whether there is a row to draw, so xs may be empty here;
  // the test for that is made at the end.
  Chart chart(id, title, fit_log2_axis("concurrency", xs), fit_axis(ylabel, ys, true, may_log));
  if (bound) chart.hline(*bound, bound_text, kBound);
  const bool many = several(runs);
  // The c_slo_max lines first, so the point numbers keep clear of their labels.
  if (search_path)
    for (const Series& s : series)
      if (std::optional<double> c = c_slo_max(*s.run); c && *c > 0)
        chart.vline(*c, (many ? s.run->label + ": " : std::string()) + "c_slo_max = " + fmt(*c), run_colour(s.index));
  for (const Series& s : series) {
    const std::string colour = run_colour(s.index);
    measured_curve(chart, s, conc, fy, colour);
    if (search_path) {
      // The search path, faint: the points joined in the order they were measured.
      std::vector<XY> path;
      // s.rows still has the order of run.rows, because measured_curve sorted a copy. Sorting it
      // in place would turn this path into a second copy of the curve.
      for (const Row* r : s.rows) path.emplace_back(*conc(*r), *fy(*r));
      chart.line(path, colour, 0.8, true, s.run->label + ": points in the order measured", 0.4);
    }
    for (const Row* r : s.rows) {
      const double x = *conc(*r), y = *fy(*r);
      // The ring is drawn along with the marker and not instead of it, so a bursty point still
      // shows its phase and verdict. It repeats the tooltip for a pointer resting on the ring.
      if (r->bursty) chart.ring(x, y, kBurstRing, "bursty point: " + tooltip(*s.run, *r, many));
      chart.marker(x, y, phase_shape(r->phase), colour, verdict_fill(r->verdict), tooltip(*s.run, *r, many));
      // The limit counts the points of all runs together: two runs of 16 points make 32, and then
      // neither gets numbers.
      if (search_path && all.size() <= 30) chart.label(x, y, std::to_string(r->ordinal), colour);
    }
  }
  std::vector<LegendEntry> legend = run_legend(runs, drawn(series));
  // The rows of all runs go into one call, so a verdict or phase that several runs share takes a
  // single legend entry.
  marker_legend(legend, all);
  if (bound) legend.push_back({"SLO bound", kBound, kBound, Shape::circle, true, true});
  chart.legend(legend);
  // An empty string tells the caller there is nothing to show, even if a bound line was already
  // drawn into the chart.
  return count(series) == 0 ? std::string() : chart.render();
}

// Interactivity: what one stream sees, 1000 / median TPOT.
std::optional<double> per_user(const Row& r) {
  // TPOT is in milliseconds per token, so a median of 20 ms gives 1000 / 20 = 50 tokens/s for each
  // user. A zero median yields no value, which avoids the division and makes collect drop the row.
  if (r.tpot_p50 && *r.tpot_p50 > 0) return 1000.0 / *r.tpot_p50;
  return std::nullopt;
}

// A run without a GPU count is treated as having one, so its throughput per GPU equals its
// throughput per run. Axis title, tooltip and caption word this case differently.
uint32_t gpus_of(const Run& run) { return run.gpus.value_or(1); }

// Throughput per GPU against interactivity: one curve per run over its
// points, the SLO's TPOT bound as the edge of the region it allows, c_slo_max
// ringed, tokens per joule and cost per million tokens in each marker's tooltip.
std::string pareto_chart(const std::vector<Run>& runs, std::string& caption) {
  // collect tests the raw throughput only; the division by the GPU count follows later, because a
  // row does not know its run.
  auto fy = [](const Row& r) -> std::optional<double> { return r.output_tps; };
  std::vector<Series> series = collect(runs, per_user, fy);
  if (count(series) == 0) return {};
  // Starting with the speed at the TPOT bound keeps the edge of the shaded region on the axis even
  // if all points lie to one side of it.
  std::vector<double> xs = {1000.0 / rules::kSloTpotMs}, ys;
  std::vector<const Row*> all;
  for (const Series& s : series)
    for (const Row* r : s.rows) {
      xs.push_back(*per_user(*r));
      ys.push_back(*r->output_tps / gpus_of(*s.run));
      all.push_back(r);
    }
  // These choose the wording for the whole figure: a single run with a GPU count is enough for the
  // axis to say "per GPU". Each tooltip goes by its own run instead.
  bool counted = false, cost = false, energy = false;
  for (const Run& r : runs) {
    counted = counted || r.gpus;
    cost = cost || r.gpu_hour_cost;
  }
  for (const Row* r : all) energy = energy || r->tokens_per_joule();
  Chart chart("plot-pareto", "Throughput per GPU against interactivity",
              fit_axis("output tokens/s per user (1000 / median TPOT)", xs, true, false),
              fit_axis(counted ? "output tokens/s per GPU" : "output tokens/s per run", ys, true, false));
  // Interactivity the TPOT bound allows (as a median speed): the SLO's side of the plot.
  chart.region(1000.0 / rules::kSloTpotMs, xs.empty() ? 0 : *std::max_element(xs.begin(), xs.end()) * 2,
               "within the TPOT bound: at least " + fmt(1000.0 / rules::kSloTpotMs) + " tokens/s per user", kHolds);
  // The SLO's side is to the right, although a bound on latency is an upper limit: x is the
  // inverse of TPOT, so a lower latency lies further right.
  chart.vline(1000.0 / rules::kSloTpotMs, "SLO side: TPOT " + rules::bound_ms_text(rules::kSloTpotMs) + " (right of this)",
              kBound);
  const bool many = several(runs);
  for (const Series& s : series) {
    const std::string colour = run_colour(s.index);
    const uint32_t g = gpus_of(*s.run);
    // The dereference relies on collect having kept only rows with output_tps. `g` is captured by
    // value, so the lambda carries this run's own count into measured_curve.
    auto per_gpu = [g](const Row& r) -> std::optional<double> { return *r.output_tps / g; };
    // x is the speed per user here, while the curve still runs in order of concurrency. It can
    // therefore turn back to the left or right where a higher concurrency changes the median TPOT.
    measured_curve(chart, s, per_user, per_gpu, colour);
    const std::optional<double> best = c_slo_max(*s.run);
    // Labels once every marker is down, c_slo_max's first: where points
    // crowd, the one the reader looks for keeps its words.
    std::vector<std::pair<const Row*, bool>> labels;
    for (const Row* r : s.rows) {
      const double x = *per_user(*r), y = *per_gpu(*r);
      std::string tip = tooltip(*s.run, *r, many) + "\n" + fmt(x) + " tokens/s per user, " + fmt(y) + " tokens/s per " +
                        (s.run->gpus ? "GPU" : "run");
      if (std::optional<double> tpj = r->tokens_per_joule()) tip += ", " + fmt(*tpj) + " tokens/J";
      if (std::optional<double> usd = r->cost_per_million(g, s.run->gpu_hour_cost))
        tip += ", USD " + fmt(*usd) + " per million output tokens";
      // Repeats are left out, so a repeat measured at the same concurrency as the best point does
      // not get a ring of its own. A missing or zero c_slo_max rings nothing.
      const bool at_best = best && r->concurrency && *best > 0 && *r->concurrency == *best && r->phase != "repeat";
      if (at_best) chart.ring(x, y, colour, "c_slo_max: " + tip);
      if (r->bursty) chart.ring(x, y, kBurstRing, "bursty point");
      chart.marker(x, y, phase_shape(r->phase), colour, verdict_fill(r->verdict), tip);
      // Labels are only collected here and drawn after the loop. Repeats get none, since they
      // would print the same "c=" text again near the first point.
      if (r->phase != "repeat" && r->concurrency) labels.emplace_back(r, at_best);
    }
    // Moves the c_slo_max label to the front and leaves the others in their order, so it is placed
    // before its neighbours take the space.
    std::stable_partition(labels.begin(), labels.end(), [](const auto& l) { return l.second; });
    for (const auto& [r, at_best] : labels)
      chart.label(*per_user(*r), *per_gpu(*r), "c=" + std::to_string(*r->concurrency) + (at_best ? " (c_slo_max)" : ""),
                  colour);
  }
  std::vector<LegendEntry> legend = run_legend(runs, drawn(series));
  marker_legend(legend, all);
  legend.push_back({"c_slo_max (ringed)", "#444", "none", Shape::circle});
  legend.push_back({"TPOT bound", kBound, kBound, Shape::circle, true, true});
  legend.push_back({"its side (shaded)", "#cfe8cf", "#e3f3e3", Shape::square});
  chart.legend(legend);
  caption = "Up is more output per GPU, right is faster streams for each user: a curve further up and right is "
            "better. One curve per run through its points in order of concurrency (dashed where concurrencies were "
            "skipped); markers filled by SLO verdict; the shaded side right of the dashed red line is what the TPOT "
            "bound allows as a median speed (the SLO judges the p99, so points just inside may still break it).";
  // The text follows the same flag as the y axis title, so the caption and the axis agree on
  // whether a GPU count was used.
  caption += counted ? " Throughput is divided by the GPU count given with --gpus."
                     : " No GPU count was given (--gpus), so each run counts as one.";
  if (energy) caption += " Tokens per joule of each point are in its tooltip.";
  caption += cost ? " Each tooltip gives the cost of a million output tokens at the --gpu-hour-cost price."
                  : " Give --gpu-hour-cost USD for the cost of a million output tokens at each point.";
  return chart.render();
}

// Needs itl_cdf of each logged point to hold quantiles at even steps from the shortest gap to the
// longest, since a quantile's position in the vector is all that gives its height on the chart.
std::string itl_cdf_chart(const std::vector<Run>& runs, std::string& caption) {
  // Gaps of bursty streams sit near zero: the axis starts at the smallest
  // positive quantile, no lower than 0.1 us, and gaps below it are drawn there.
  double lo = INFINITY, hi = 0;
  size_t lines = 0;
  for (const Run& run : runs) {
    if (!run.log) continue;
    for (const LogPoint& p : run.log->points)
      for (double q : p.itl_cdf)
        if (q > 0) {
          lo = std::min(lo, q);
          hi = std::max(hi, q);
        }
  }
  // hi is still 0 when no log has a quantile above zero, which covers runs without logs, empty
  // distributions and gaps that are all zero. Returning here also keeps lo from being used while
  // it is still infinite.
  if (hi <= 0) return {};
  // The gaps are in milliseconds, so 1e-4 is the 0.1 us floor. A positive lower end is needed for
  // a logarithmic axis, which the last argument of fit_axis permits.
  lo = std::max(lo, 1e-4);
  Chart chart("plot-itl-cdf", "Distribution of inter-token gaps per point (share of gaps at or below a gap)",
              fit_axis("inter-token gap, ms", {lo, hi}, false, true), fit_axis("share of gaps", {0.0, 1.0}, true, false));
  chart.vline(rules::kBurstGapMs, "burst threshold " + fmt(rules::kBurstGapMs) + " ms", kBound);
  const bool many = several(runs);
  std::vector<LegendEntry> legend;
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    if (!run.log) continue;
    // Counts the drawn points of this run and picks colour and legend entry; points without gaps
    // are skipped before it advances, so they use up no colour. `lines` counts over all runs.
    size_t k = 0;
    for (const LogPoint& p : run.log->points) {
      if (p.itl_cdf.empty()) continue;
      std::string colour = many ? run_colour(i) : kPointColours[k % std::size(kPointColours)];
      std::vector<XY> pts;
      // Entry j of n stands at the share j / (n - 1): with 101 entries the first is at 0, entry 50
      // at 0.5 and the last at 1. Values below lo are moved up to lo, which draws zero gaps at the
      // left edge.
      for (size_t j = 0; j < p.itl_cdf.size(); ++j)
        pts.emplace_back(std::max(p.itl_cdf[j], lo), static_cast<double>(j) / (p.itl_cdf.size() - 1));
      std::string name = (many ? run.label + " - " : std::string()) + "point " + std::to_string(p.ordinal) + " (" +
                         p.phase + (p.concurrency ? ", c=" + std::to_string(*p.concurrency) : std::string()) +
                         (p.rate ? ", " + fmt(*p.rate) + "/s" : std::string()) + ")";
      std::string tip = name + ": " + std::to_string(p.gaps) + " gaps, p50 " + opt(p.itl_p50_ms, " ms") + ", p99 " +
                        opt(p.itl_p99_ms, " ms");
      if (std::optional<double> b = p.burst_share())
        tip += ", " + fmt(*b * 100) + " % under " + fmt(rules::kBurstGapMs) + " ms";
      if (p.bursty()) tip += " (bursty)";
      chart.line(pts, colour, p.bursty() ? 2.5 : 1.5, p.bursty(), tip);
      // The markers use the same lower limit as the line, so a median of zero sits on the left
      // edge. Their heights are fixed at 0.5 and 0.99, as the y axis is the share itself.
      if (p.itl_p50_ms) chart.marker(std::max(*p.itl_p50_ms, lo), 0.5, Shape::circle, colour, "#fff", tip, 3.5);
      if (p.itl_p99_ms) chart.marker(std::max(*p.itl_p99_ms, lo), 0.99, Shape::circle, colour, colour, tip, 3.5);
      // The legend names at most the first 12 points of a single run; when there are more, one
      // further entry refers the reader to the tooltips.
      if (!many && k < 12) legend.push_back({name, colour, colour, Shape::circle, true, p.bursty()});
      ++k;
      ++lines;
    }
  }
  // With several runs the colour stands for the run, so the legend lists runs and not points. A
  // point is then told apart by its tooltip.
  if (many) {
    std::vector<size_t> shown;
    for (size_t i = 0; i < runs.size(); ++i)
      if (runs[i].log) shown.push_back(i);
    legend = run_legend(runs, shown);
  }
  else if (lines > 12) legend.push_back({"... hover a line for its point", "#fff", "#fff", Shape::circle, true});
  legend.push_back({"p50 / p99 of a point", "#444", "#fff"});
  chart.legend(legend);
  caption = "One line per measured point (dashed: bursty). Each line rises from the shortest gap to the longest; "
            "circles mark the median (open) and the 99th percentile (filled). Gaps under the " +
            fmt(rules::kBurstGapMs) + " ms threshold arrived in the same read as the piece before.";
  return chart.render();
}

// Plots the completed requests of all logged runs on one shared axis, sampled per run so that a
// long log does not swell the page.
std::string ttft_scatter(const std::vector<Run>& runs, std::string& caption) {
  bool prompts = true;
  size_t total = 0;
  for (const Run& run : runs)
    if (run.log) {
      // One log without prompt sizes switches all runs to the request index, because prompt tokens
      // and indices cannot share an x axis.
      prompts = prompts && run.log->has_prompt_tokens;
      total += run.log->requests.size();
    }
  if (total == 0) return {};
  // Has no value only when prompt sizes are in use and this request lacks one; such a request is
  // skipped below.
  auto xof = [prompts](const LoggedRequest& q) -> std::optional<double> {
    return prompts ? q.prompt_tokens : std::optional<double>(q.index);
  };
  std::vector<double> xs, ys;
  // One list per run, including runs without a log, so that shown[i] and runs[i] belong together
  // in the loops that follow.
  std::vector<std::vector<const LoggedRequest*>> shown(runs.size());
  size_t stride_max = 1;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (!runs[i].log) continue;
    const auto& reqs = runs[i].log->requests;
    // Division rounded up: 4500 requests give (4500 + 1999) / 2000 = 3, hence at most 1500
    // markers, while exactly 2000 give 1 and keep them all. The lower limit of 1 matters for an
    // empty log, where the division gives 0.
    const size_t stride = std::max<size_t>(1, (reqs.size() + kScatterCap - 1) / kScatterCap);
    stride_max = std::max(stride_max, stride);
    for (size_t j = 0; j < reqs.size(); j += stride) {
      const LoggedRequest& q = reqs[j];
      // Checked after the stride has picked the request, so an unfit one is left out and not
      // replaced by its neighbour. A failed request is dropped even if its first token arrived.
      if (!q.ttft_ms || !xof(q) || !q.failure.empty()) continue;
      shown[i].push_back(&q);
      xs.push_back(*xof(q));
      ys.push_back(*q.ttft_ms);
    }
  }
  if (xs.empty()) return {};
  // Added after the test for an empty plot, so the bound widens the axis but does not count as
  // data.
  ys.push_back(rules::kSloTtftMs);
  Chart chart("plot-ttft-prompt", prompts ? "Time to first token against prompt size" : "Time to first token against request index",
              fit_axis(prompts ? "prompt tokens" : "request index within its point", xs, true, false),
              fit_axis("TTFT, ms", ys, true, true));
  chart.hline(rules::kSloTtftMs, "SLO p99 bound " + rules::bound_ms_text(rules::kSloTtftMs), kBound);
  const bool many = several(runs);
  for (size_t i = 0; i < runs.size(); ++i) {
    for (const LoggedRequest* q : shown[i]) {
      // The log may have no entry for the request's point, hence the test on p before its
      // concurrency is read.
      const LogPoint* p = runs[i].log->point(q->point);
      std::string tip = (many ? runs[i].label + " - " : std::string()) + "point " + std::to_string(q->point) +
                        (p && p->concurrency ? " (c=" + std::to_string(*p->concurrency) + ")" : std::string()) +
                        ", request " + std::to_string(q->index) + ": TTFT " + fmt(*q->ttft_ms) + " ms" +
                        (q->prompt_tokens ? ", prompt " + fmt(*q->prompt_tokens) + " tokens" : std::string());
      chart.marker(*xof(*q), *q->ttft_ms, Shape::circle, run_colour(i), run_colour(i), tip, 2.2);
    }
  }
  std::vector<size_t> shown_runs;
  for (size_t i = 0; i < runs.size(); ++i)
    if (!shown[i].empty()) shown_runs.push_back(i);
  std::vector<LegendEntry> legend = run_legend(runs, shown_runs);
  legend.push_back({"SLO bound", kBound, kBound, Shape::circle, true, true});
  chart.legend(legend);
  caption = prompts ? "One marker per completed request" : "The request log carries no prompt sizes, so requests are "
                                                           "placed by their index within their point; one marker per "
                                                           "completed request";
  // Names the largest stride of all runs; a run with a shorter log may be sampled more densely
  // than the caption says.
  caption += stride_max > 1 ? " (every " + std::to_string(stride_max) + "th request, to keep the page light)." : ".";
  return chart.render();
}

// Requires run.log to be set, since it is read without a test once timeline_row has found a row;
// build_figures skips runs without a log before calling. `index` sets the colour and keeps the
// chart's id distinct from those of other runs.
std::string timeline_chart(const Run& run, size_t index, std::string& caption) {
  const Row* row = timeline_row(run);
  if (row == nullptr) return {};
  std::vector<const LoggedRequest*> reqs;
  for (const LoggedRequest& q : run.log->requests)
    if (q.point == row->ordinal) reqs.push_back(&q);
  // Sorting has to come before the cut to kTimelineCap, otherwise the requests kept would be the
  // first in the log and not the first sent.
  std::stable_sort(reqs.begin(), reqs.end(), [](auto* a, auto* b) { return a->sent_s < b->sent_s; });
  // Remembers the full count before the cut, so that the caption can say how many requests were
  // left out.
  const size_t all = reqs.size();
  if (reqs.size() > kTimelineCap) reqs.resize(kTimelineCap);
  std::vector<double> xs = {0.0};
  // The axis reaches the end of each request, or its first token when the end is unknown, or else
  // its send. The zero at the front keeps the start of the point in view.
  for (const LoggedRequest* q : reqs) xs.push_back(q->sent_s + q->e2e_ms.value_or(q->ttft_ms.value_or(0)) / 1000.0);
  const std::string id = "plot-timeline-" + std::to_string(index + 1);
  Chart chart(id, "Request timeline of point " + std::to_string(row->ordinal),
              fit_axis("seconds from the start of the point", xs, true, false),
              fit_axis("requests in send order", {0.0, static_cast<double>(reqs.size())}, true, false));
  // Bars get thinner as requests are added, within limits: 20 requests would give 15 and are held
  // to 8, 100 give 3, and 300 give the minimum of 1.
  const double thick = std::clamp(300.0 / std::max<size_t>(reqs.size(), 1), 1.0, 8.0);
  const std::string colour = run_colour(index);
  for (size_t k = 0; k < reqs.size(); ++k) {
    const LoggedRequest& q = *reqs[k];
    // The half step centres each bar in its own row, so the first bar does not lie on the axis.
    const double y = static_cast<double>(k) + 0.5;
    std::string tip = "request " + std::to_string(q.index) + ": sent at " + fmt(q.sent_s) + " s, first token after " +
                      opt(q.ttft_ms, " ms") + ", done after " + opt(q.e2e_ms, " ms");
    // A failed request is one bar in a single colour, without a split at the first token. If its
    // end was not logged, the bar has no length and sits at the send time.
    if (!q.failure.empty()) {
      tip += ", failed: " + q.failure;
      chart.bar(q.sent_s, q.sent_s + q.e2e_ms.value_or(0) / 1000.0, y, thick, kBroken, tip);
      continue;
    }
    // Without a TTFT the first token is put at the send time: the waiting bar has no length and
    // the streaming bar covers the whole request.
    const double first = q.sent_s + q.ttft_ms.value_or(0) / 1000.0;
    chart.bar(q.sent_s, first, y, thick, "#f3c98b", tip);
    if (q.e2e_ms) chart.bar(first, q.sent_s + *q.e2e_ms / 1000.0, y, thick, colour, tip);
  }
  chart.legend({{"waiting for the first token", "#f3c98b", "#f3c98b", Shape::square},
                {"streaming tokens", colour, colour, Shape::square},
                {"failed", kBroken, kBroken, Shape::square}});
  std::optional<double> c = num(run.events.result.is_object() ? run.events.result.value("columns", Json()) : Json(), "c_slo_max");
  caption = run.label + ": point " + std::to_string(row->ordinal) + " (" + row->phase +
            (row->concurrency ? ", concurrency " + std::to_string(*row->concurrency) : std::string()) +
            (row->open_loop && row->rate ? ", " + fmt(*row->rate) + " requests/s" : std::string()) + ")";
  // An open-loop row other than a trace gets no remark, since c_slo_max is a concurrency and says
  // nothing about a rate. For a closed-loop row the comparison decides: 16 against a c_slo_max of
  // 16 is named as that point.
  if (row->phase == "trace") caption += ", the replay";
  else if (!row->open_loop) caption += c && *c > 0 && row->concurrency && *row->concurrency == *c ? ", the point at c_slo_max" : ", the first logged point (no point held the SLO)";
  caption += ": each request from its send to its first token (light) and on to its last (dark)";
  caption += all > reqs.size() ? "; the first " + std::to_string(reqs.size()) + " of " + std::to_string(all) + " requests by send time." : ".";
  return chart.render();
}

template <typename F>
void rate_series(Chart& chart, const Series& s, F f, const std::string& colour, bool dashed, Shape shape,
                 const std::string& what, bool many) {
  // Sorts a copy by rate, as the same series is drawn several times with different figures. The
  // rate itself is dereferenced untested and must be guaranteed by the collect call.
  std::vector<const Row*> sorted = s.rows;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Row* a, const Row* b) { return *a->rate < *b->rate; });
  std::vector<XY> pts;
  // `f` may lack a value here: the series was selected by another figure, for example a p99, while
  // this call draws the p50. Such a row is skipped in the line and in the markers alike.
  for (const Row* r : sorted)
    if (f(*r)) pts.emplace_back(*r->rate, *f(*r));
  // Joins all points without a break, unlike measured_curve, which dashes wide gaps. Dashes are
  // already taken here: they tell p50 from p99.
  chart.line(pts, colour, 1.5, dashed, s.run->label + ": " + what);
  for (const Row* r : sorted)
    if (f(*r)) {
      if (r->bursty) chart.ring(*r->rate, *f(*r), kBurstRing, "bursty point");
      chart.marker(*r->rate, *f(*r), shape, colour, verdict_fill(r->verdict),
                   what + " " + fmt(*f(*r)) + " ms\n" + tooltip(*s.run, *r, many));
    }
}

std::string rate_latency_chart(const std::vector<Run>& runs) {
  auto rate = [](const Row& r) { return r.rate; };
  // Takes the service TTFT when there is no response TTFT, so a row with either p99 qualifies. A
  // row with medians alone is not collected.
  auto any = [](const Row& r) { return r.response_ttft_p99 ? r.response_ttft_p99 : r.ttft_p99; };
  // The last argument makes collect read rate_rows, the open-loop points, in place of rows.
  std::vector<Series> series = collect(runs, rate, any, true);
  if (count(series) == 0) return {};
  std::vector<double> xs, ys = {rules::kSloTtftMs};
  for (const Series& s : series)
    for (const Row* r : s.rows) {
      xs.push_back(*r->rate);
      // All four figures enter the axis, not just the one that selected the row, because each is
      // drawn below and would otherwise fall outside the range.
      for (auto v : {r->response_ttft_p50, r->response_ttft_p99, r->ttft_p50, r->ttft_p99})
        if (v) ys.push_back(*v);
    }
  Chart chart("plot-rate-latency", "Time to first token against request rate", fit_axis("requests/s", xs, true, false),
              fit_axis("TTFT, ms", ys, true, true));
  chart.hline(rules::kSloTtftMs, "SLO p99 bound " + rules::bound_ms_text(rules::kSloTtftMs), kBound);
  const bool many = several(runs);
  for (const Series& s : series) {
    const std::string c = run_colour(s.index);
    // Three signs are combined: colour for the run, shape for the clock (circle for response,
    // square for service) and dashes for the percentile. The legend describes them separately, so
    // the four calls must keep to this scheme.
    rate_series(chart, s, [](const Row& r) { return r.response_ttft_p99; }, c, false, Shape::circle, "response TTFT p99", many);
    rate_series(chart, s, [](const Row& r) { return r.response_ttft_p50; }, c, true, Shape::circle, "response TTFT p50", many);
    rate_series(chart, s, [](const Row& r) { return r.ttft_p99; }, c, false, Shape::square, "service TTFT p99", many);
    rate_series(chart, s, [](const Row& r) { return r.ttft_p50; }, c, true, Shape::square, "service TTFT p50", many);
  }
  std::vector<LegendEntry> legend = run_legend(runs, drawn(series));
  legend.push_back({"response (from intended send)", "#444", "#ddd", Shape::circle});
  legend.push_back({"service (from actual send)", "#444", "#ddd", Shape::square});
  legend.push_back({"p99 solid, p50 dashed", "#444", "#444", Shape::circle, true, true});
  legend.push_back({"SLO holds", "#444", kHolds});
  legend.push_back({"SLO broken", "#444", kBroken});
  chart.legend(legend);
  return chart.render();
}

std::string rate_queue_chart(const std::vector<Run>& runs) {
  auto rate = [](const Row& r) { return r.rate; };
  auto q = [](const Row& r) { return r.queue_p99; };
  // Rows are selected by the p99 of the queue time; the p50 is optional, so it is tested before it
  // joins the axis values.
  std::vector<Series> series = collect(runs, rate, q, true);
  if (count(series) == 0) return {};
  std::vector<double> xs, ys;
  for (const Series& s : series)
    for (const Row* r : s.rows) {
      xs.push_back(*r->rate);
      ys.push_back(*r->queue_p99);
      if (r->queue_p50) ys.push_back(*r->queue_p50);
    }
  Chart chart("plot-rate-queue", "Queue time against request rate", fit_axis("requests/s", xs, true, false),
              fit_axis("queue time (actual minus intended send), ms", ys, true, true));
  const bool many = several(runs);
  for (const Series& s : series) {
    const std::string c = run_colour(s.index);
    rate_series(chart, s, [](const Row& r) { return r.queue_p99; }, c, false, Shape::circle, "queue p99", many);
    rate_series(chart, s, [](const Row& r) { return r.queue_p50; }, c, true, Shape::circle, "queue p50", many);
  }
  std::vector<LegendEntry> legend = run_legend(runs, drawn(series));
  legend.push_back({"p99 solid, p50 dashed", "#444", "#444", Shape::circle, true, true});
  chart.legend(legend);
  return chart.render();
}

}  // namespace

// A seventh run gets the first run's colour again. This function is the single source of run
// colours in these charts, which keeps a run recognisable from figure to figure.
std::string run_colour(size_t i) { return kRunColours[i % std::size(kRunColours)]; }

// Returns the figures in page order. Some kinds are left out when they do not apply to the runs;
// the others always take their place, drawn or with a reason.
std::vector<Figure> build_figures(const std::vector<Run>& runs) {
  std::vector<Figure> out;
  // These describe the runs taken together: one run with a log or a power reading is enough to set
  // the flag for the page.
  bool closed = false, open = false, logged = false, power = false;
  for (const Run& r : runs) {
    closed = closed || !r.rows.empty();
    open = open || !r.rate_rows.empty();
    logged = logged || r.log.has_value();
    for (const Row& row : r.rows) power = power || row.power_w;
  }
  // An empty svg selects `why` in place of the caption, so callers pass both and need not test.
  // svg is copied, not moved, because its emptiness is tested later in the same initialiser. The
  // number goes into both key and number; only number is changed at the end.
  auto add = [&out](std::string number, std::string title, std::string svg, std::string caption, std::string why) {
    out.push_back({number, number, std::move(title), svg, svg.empty() ? std::move(why) : std::move(caption)});
  };
  const std::string no_points = "Not drawn: no closed-loop point was measured.";
  // Skipped only for a page with open-loop points alone. When there are no points of either kind
  // the figures are still added, each with its reason for not being drawn.
  if (closed || !open) {
    add("1", "Output tokens/s against concurrency",
        concurrency_chart(runs, "plot-throughput", "Output tokens/s against concurrency", "output tokens/s",
                          [](const Row& r) { return r.output_tps; }, std::nullopt, "", false, true),
        "Markers are filled by SLO verdict and shaped by phase, numbered as in the table. The solid curve joins the "
        "points by concurrency (dashed and faint across concurrencies that were skipped); the faint dashed path joins "
        "them in the order they were measured (ladder, then bisection, then repeats); the vertical line marks "
        "c_slo_max.",
        no_points);
    add("2", "p99 time to first token against concurrency",
        concurrency_chart(runs, "plot-ttft", "p99 time to first token against concurrency", "p99 TTFT, ms",
                          [](const Row& r) { return r.ttft_p99; }, rules::kSloTtftMs,
                          "SLO bound " + rules::bound_ms_text(rules::kSloTtftMs), true, false),
        "The dashed red line is the SLO bound; points above it break the SLO.",
        "Not drawn: no point has a p99 TTFT (the stream has no result line and no request log was given).");
    add("3", "p99 time per output token against concurrency",
        concurrency_chart(runs, "plot-tpot", "p99 time per output token against concurrency", "p99 TPOT, ms",
                          [](const Row& r) { return r.tpot_p99; }, rules::kSloTpotMs,
                          "SLO bound " + rules::bound_ms_text(rules::kSloTpotMs), true, false),
        "The dashed red line is the SLO bound; points above it break the SLO.", "Not drawn: no point has a p99 TPOT.");
    // pareto_chart fills the caption as it draws, so it must finish before add is called. Inside
    // one call the order in which arguments are evaluated is not fixed, and the caption could be
    // copied while still empty.
    std::string caption;
    std::string svg = pareto_chart(runs, caption);
    add("4", "Throughput per GPU against interactivity", svg, caption,
        "Not drawn: no point has both a median TPOT and its output tokens/s.");
    if (power) {
      // Two charts form one figure by joining their markup. Either may be empty, for instance when
      // rows have power but no throughput, and the other is then shown alone.
      std::string svg =
          concurrency_chart(runs, "plot-power", "Average GPU power against concurrency", "average power, W",
                            [](const Row& r) { return r.power_w; }, std::nullopt, "", false, false) +
          concurrency_chart(runs, "plot-energy", "Output tokens per joule against concurrency", "output tokens per joule",
                            [](const Row& r) { return r.tokens_per_joule(); }, std::nullopt, "", false, false);
      add("5", "Average power and tokens per joule against concurrency", svg,
          "Average total GPU power over each point, and output tokens per joule (tokens/s divided by watts).", "");
    } else {
      add("5", "Average power and tokens per joule against concurrency", "", "",
          "Not drawn: no point measured GPU power (NVML was unavailable or no GPU was named).");
    }
  }
  // A curve against the rate needs two rates: a trace replay, or a run of one
  // rate, would draw a lone marker at the axis's edge. A replay with its log
  // has figures over its span instead; without, the page says where they are.
  std::set<double> rates;
  // Set if at least one run is a trace replay; together with `logged` it decides how missing rate
  // curves are explained below.
  bool traced = false;
  for (const Run& r : runs) {
    traced = traced || is_trace(r);
    for (const Row& row : r.rate_rows)
      if (row.rate && std::isfinite(*row.rate)) rates.insert(*row.rate);
  }
  if (open && rates.size() < 2 && traced && logged) {
    // The figures over the replay follow.
  } else if (open && rates.size() < 2) {
    // The reason names the cause, and for a trace it also tells the reader which option would
    // bring figures. The branch above has already dealt with a replay whose page has a log.
    const std::string why =
        std::string("Not drawn: ") + (traced ? "a trace replay is one rate point" : "only one rate was measured") +
        ", and one rate makes no curve against the request rate; its figures are in the Rate points table" +
        (traced ? "; with the run's request log (--requests), figures over the replay show how they moved as it went."
                : ".");
    // Passing an empty svg and caption makes add fall back to `why`, so the figure keeps its place
    // on the page with the explanation.
    add("R1", "Time to first token against request rate", "", "", why);
    add("R2", "Queue time against request rate", "", "", why);
  } else if (open) {
    add("R1", "Time to first token against request rate", rate_latency_chart(runs),
        "Response TTFT is timed from the instant each request should have been sent (what a user arriving then saw, "
        "queueing included); service TTFT from its actual send. The SLO is judged on the response p99.",
        "Not drawn: no rate point has TTFT figures.");
    add("R2", "Queue time against request rate", rate_queue_chart(runs),
        "How long requests waited past their intended send instant (in the client's queue under a concurrency cap, or "
        "because the host was late).", "Not drawn: no rate point has queue figures.");
  }
  // These come as finished figures and do not pass through add, so they may lack a key; the loop
  // at the end supplies one.
  for (Figure& f : trace_figures(runs)) out.push_back(std::move(f));
  const std::string no_log = "Not drawn: needs the run's request log (--requests).";
  // Shared by the next two figures. If ttft_scatter draws nothing, the text of the gap
  // distribution is still in here, but add ignores the caption when the svg is empty.
  std::string caption;
  std::string svg = logged ? itl_cdf_chart(runs, caption) : std::string();
  add("6", "Inter-token gap distribution per point", svg, caption,
      logged ? "Not drawn: the request log holds no inter-token gaps." : no_log);
  svg = logged ? ttft_scatter(runs, caption) : std::string();
  add("7", "Time to first token against prompt size", svg, caption,
      logged ? "Not drawn: the request log holds no completed request with a TTFT." : no_log);
  std::string timelines, captions;
  // All timelines go into one figure, with the captions joined by spaces in the same order. A run
  // without a log or without a suitable row adds nothing, and the reason appears only when every
  // run is skipped.
  for (size_t i = 0; i < runs.size(); ++i) {
    if (!runs[i].log) continue;
    std::string c;
    std::string s = timeline_chart(runs[i], i, c);
    if (s.empty()) continue;
    timelines += s;
    captions += (captions.empty() ? "" : " ") + c;
  }
  add("8", "Request timeline of one point per run", timelines, captions,
      logged ? "Not drawn: no logged point to show." : no_log);
  // Only for runs whose engine gauges were given, so other pages stay as they were.
  std::string gauges, gauge_captions;
  // Kept apart from `gauges` because metrics may be given and still yield no chart: the figure
  // then appears with its reason. Without any metrics it is left out altogether.
  bool scraped = false;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (!runs[i].server_metrics) continue;
    scraped = true;
    std::string c;
    gauges += engine_timeline_chart(runs[i], i, c);
    if (!c.empty()) gauge_captions += (gauge_captions.empty() ? "" : " ") + c;
  }
  if (scraped)
    add("9", "The engine's queue, batch and KV cache against time", gauges, gauge_captions,
        "Not drawn: the server-metrics file holds no scrape of a measured point with running, waiting or KV usage.");
  // Numbered as they appear, whichever kinds a page holds.
  for (size_t i = 0; i < out.size(); ++i) {
    // The key has to be taken before the number is overwritten. Figures added as R1, R2, 6, 7 and
    // 8, with none between them, are numbered 1 to 5 while their keys stay as they were, so a key
    // names the same figure on any page.
    if (out[i].key.empty()) out[i].key = out[i].number;
    out[i].number = std::to_string(i + 1);
  }
  return out;
}

}  // namespace corvel::report
