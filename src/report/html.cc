/*
 * Builds the whole report as one HTML string. render_html writes the head and any warning, then
 * the comparison of the runs, a section for each run, and the figures. The sections are put
 * together from helpers that return ready markup, and several of these return nothing when they
 * have no rows, so the callers can simply append. Plain text is escaped as it enters the markup
 * while finished markup is passed on as it is, so a helper's result must not be escaped again. A
 * run's position in the list gives both its anchor and its colour.
 */
#include "report/html.h"

#include <algorithm>

#include "jsonval/jsonval.h"
#include "report/requests.h"
#include "report/compare.h"
#include "report/definitions.h"
#include "report/explain.h"
#include "report/plots.h"
#include "report/svg.h"
#include "report/text.h"
#include "rules/distortion.h"

namespace corvel::report {
namespace {

// The class names here are tied to the strings the functions below write, such as holds, few,
// bursty, better and worse; renaming one side alone loses the styling without an error. The print
// rules undo the sticky header and the scrolling box, which do nothing on paper and would cut off
// a wide table.
constexpr const char* kStyle = R"(
body { font-family: system-ui, sans-serif; color: #222; margin: 1.5em auto; max-width: 1180px; padding: 0 1em; line-height: 1.4; }
h1 { font-size: 1.5em; margin-bottom: 0.2em; }
h2 { font-size: 1.25em; border-bottom: 2px solid #ddd; padding-bottom: 0.2em; margin-top: 1.6em; }
h3 { font-size: 1.05em; margin: 1.2em 0 0.4em; }
.swatch { display: inline-block; width: 0.9em; height: 0.9em; border-radius: 50%; vertical-align: -0.1em; margin-right: 0.35em; }
dl.header { display: grid; grid-template-columns: max-content auto; gap: 0.15em 1.2em; margin: 0.5em 0; }
dl.header dt, dl.headline dt { font-weight: 600; }
dl.header dd, dl.headline dd { margin: 0; }
dl.headline { display: grid; grid-template-columns: max-content auto; gap: 0.3em 1.2em; }
table.points { border-collapse: collapse; font-size: 0.82em; font-variant-numeric: tabular-nums; margin: 0.4em 0; }
table.points th, table.points td { padding: 0.2em 0.4em; border-bottom: 1px solid #e4e4e4; text-align: right; white-space: nowrap; }
table.points th { background: #f3f3f3; position: sticky; top: 0; white-space: normal; vertical-align: bottom; }
table.points td.text, table.points th.text { text-align: left; }
table.points td.notes { text-align: left; white-space: normal; min-width: 12em; }
.holds { color: #1d7a30; font-weight: 600; }
.broken { color: #b3171b; font-weight: 600; }
.none { color: #888; }
.few::after { content: "*"; color: #b36b00; }
td .ci { display: block; font-size: 0.8em; color: #666; }
td .mark { color: #b36b00; }
table.compare td.better { color: #1d7a30; font-weight: 600; } table.compare td.worse { color: #b3171b; font-weight: 600; }
table.compare tr.group td { border-top: 2px solid #ccc; }
tr.bursty { background: #fff4e0; }
.good { color: #1d7a30; } .warn { color: #9a5b00; } .bad { color: #b3171b; }
.warning { border-left: 4px solid #b3171b; background: #fdecea; padding: 0.5em 0.8em; }
.scroll { overflow-x: auto; }
figure { margin: 1.2em 0; break-inside: avoid; page-break-inside: avoid; }
figure svg.plot { display: block; width: 100%; max-width: 1100px; height: auto; }
figcaption { font-size: 0.9em; color: #444; max-width: 1100px; }
p.missing { color: #666; font-style: italic; }
@media print {
  body { max-width: none; margin: 0; font-size: 10pt; }
  section.run, figure { break-inside: avoid; }
  table.points th { position: static; }
  .scroll { overflow: visible; }
}
)";

// Text from a run's data goes through here before it joins the markup, in attributes as well as in
// content. Applying it twice would show the escapes themselves to the reader.
std::string esc(const std::string& s) { return xml_escape(s); }

// A missing value is a grey dash, so it stays distinct from a measured 0. The few class adds its
// asterisk through the style sheet, so the mark is not part of the cell's text.
std::string cell(std::optional<double> v, bool few = false) {
  if (!v) return "<td class=\"none\">-</td>";
  return std::string("<td") + (few ? " class=\"few\"" : "") + ">" + fmt(*v) + "</td>";
}

// A p99 cell: the figure, its few-requests mark, and its 95 % interval
// relative to it on a second line when the request log gives one.
std::string p99_cell(std::optional<double> v, bool few, const std::optional<Estimate>& ci) {
  // Without an interval the plain cell is enough. With one, the few class cannot be used: the
  // style sheet puts its asterisk at the end of the cell, which would be after the interval's own
  // line, so a span carries the mark.
  if (!v || !ci) return cell(v, few);
  // The mark sits beside the figure, the interval under both.
  return "<td>" + fmt(*v) + (few ? "<span class=\"mark\">*</span>" : std::string()) + "<span class=\"ci\">" +
         esc(relative_interval_text(*ci)) + "</span></td>";
}

std::string verdict_cell(const Row& r) {
  switch (r.verdict) {
    case Verdict::holds: return "<td class=\"text holds\">holds</td>";
    case Verdict::broken: return "<td class=\"text broken\">broken</td>";
    // The default branch stands for a point that was not judged, which must not look like either
    // verdict.
    default: return "<td class=\"text none\">-</td>";
  }
}

// Fragments are collected first and then joined, so no semicolon is left hanging when some are
// absent. Each one is finished markup with its variable text already escaped, and the join adds it
// unchanged. A bursty row without a burst share is still shaded by its table but gets no words
// here.
std::string notes_cell(const Row& r) {
  std::vector<std::string> parts;
  if (!r.broken_bounds.empty()) parts.push_back("<span class=\"bad\">" + esc(r.broken_bounds) + "</span>");
  std::string f = failures_text(r);
  if (!f.empty()) parts.push_back("<span class=\"bad\">failed: " + esc(f) + "</span>");
  if (r.bursty && r.burst_share)
    parts.push_back("<span class=\"warn\">bursty: " + fmt(*r.burst_share * 100) + " % of gaps under " +
                    fmt(rules::kBurstGapMs) + " ms (TTFT and gaps describe a buffer)</span>");
  if (r.shortfall == "cap") parts.push_back("<span class=\"warn\">rate short: held by the concurrency cap</span>");
  if (r.shortfall == "client") parts.push_back("<span class=\"warn\">rate short: the client could not keep up</span>");
  if (!r.engine.empty()) parts.push_back("<span class=\"engine\">" + esc(r.engine) + "</span>");
  if (!r.engine_why.empty()) parts.push_back("<span class=\"warn why\">" + esc(r.engine_why) + "</span>");
  std::string out = "<td class=\"notes\">";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out + "</td>";
}

// Whether any row has a prefix-cache hit rate: only then is its column shown.
bool any_prefix(const std::vector<Row>& rows) {
  for (const Row& r : rows)
    if (r.prefix_hit_rate) return true;
  return false;
}

// An empty share stays empty, so a rate that was not reported shows as a dash and not as 0 %; a
// share of 0.25 becomes 25.
std::optional<double> percent(std::optional<double> share) {
  return share ? std::optional<double>(*share * 100) : std::nullopt;
}

std::string closed_table(const Run& run) {
  bool power = false;
  // The power columns appear when at least one row has a power figure, so the rows are scanned
  // before the header is written. The same flags must guard the header cells and the row cells, or
  // the columns after them shift.
  for (const Row& r : run.rows) power = power || r.power_w;
  const bool prefix = any_prefix(run.rows);
  std::string s = "<div class=\"scroll\"><table class=\"points\"><thead><tr><th>#</th><th class=\"text\">phase</th>"
                  "<th>conc</th><th>prompts</th><th>done</th><th>TTFT p50</th><th>TTFT p99</th><th>TPOT p99</th>"
                  "<th>ITL p50</th><th>ITL p99</th><th>E2E p50</th><th>tok/s</th><th>goodput</th>";
  if (power) s += "<th>W</th><th>tok/J</th>";
  if (prefix) s += "<th>prefix hit %</th>";
  s += "<th class=\"text\">SLO</th><th class=\"text\">notes</th></tr></thead><tbody>\n";
  for (const Row& r : run.rows) {
    // The cells follow the header's order by hand, so a column added to one must go at the same
    // place in the other.
    s += std::string("<tr") + (r.bursty ? " class=\"bursty\"" : "") + "><td>" + std::to_string(r.ordinal) +
         "</td><td class=\"text\">" + esc(r.phase) + "</td>" +
         cell(r.concurrency ? std::optional<double>(*r.concurrency) : std::nullopt) + cell(r.prompts) +
         cell(r.completed) + cell(r.ttft_p50) + p99_cell(r.ttft_p99, r.few, r.ttft_p99_ci) +
         p99_cell(r.tpot_p99, r.few, r.tpot_p99_ci) + cell(r.itl_p50) + p99_cell(r.itl_p99, r.few, r.itl_p99_ci) +
         cell(r.e2e_p50) + cell(r.output_tps) + cell(r.goodput);
    if (power) s += cell(r.power_w) + cell(r.tokens_per_joule());
    if (prefix) s += cell(percent(r.prefix_hit_rate));
    s += verdict_cell(r) + notes_cell(r) + "</tr>\n";
  }
  return s + "</tbody></table></div>\n";
}

std::string rate_table(const Run& run) {
  std::string s = "<div class=\"scroll\"><table class=\"points\"><thead><tr><th>#</th><th class=\"text\">phase</th>"
                  "<th>rate</th><th>sent/s</th><th>done</th><th>resp TTFT p50</th><th>resp TTFT p99</th>"
                  "<th>TTFT p99</th><th>TPOT p99</th><th>queue p50</th><th>queue p99</th><th>tok/s</th>";
  const bool prefix = any_prefix(run.rate_rows);
  if (prefix) s += "<th>prefix hit %</th>";
  s += "<th class=\"text\">SLO</th><th class=\"text\">notes</th></tr></thead><tbody>\n";
  // The p99 of the response TTFT and of the queue time show only the few-requests mark, while the
  // TTFT and TPOT p99 beside them also show an interval when the row has one.
  for (const Row& r : run.rate_rows)
    s += std::string("<tr") + (r.bursty ? " class=\"bursty\"" : "") + "><td>" + std::to_string(r.ordinal) +
         "</td><td class=\"text\">" + esc(r.phase) + "</td>" + cell(r.rate) + cell(r.achieved_rate) +
         cell(r.completed) + cell(r.response_ttft_p50) + cell(r.response_ttft_p99, r.few) +
         p99_cell(r.ttft_p99, r.few, r.ttft_p99_ci) + p99_cell(r.tpot_p99, r.few, r.tpot_p99_ci) + cell(r.queue_p50) + cell(r.queue_p99, r.few) + cell(r.output_tps) +
         (prefix ? cell(percent(r.prefix_hit_rate)) : std::string()) + verdict_cell(r) + notes_cell(r) + "</tr>\n";
  return s + "</tbody></table></div>\n";
}

// A workload run's request log: TTFT by conversation turn, and the prompt
// tokens of prompts that start with a shared prefix, per point.
std::string workload_tables(const RequestLog& log) {
  std::string turns, prefixes;
  for (const LogPoint& p : log.points) {
    const std::string head = "<tr><td>" + std::to_string(p.ordinal) + "</td><td class=\"text\">" + esc(p.phase) +
                             "</td>" + cell(p.concurrency ? std::optional<double>(*p.concurrency) : std::nullopt);
    for (const auto& [turn, ttft] : p.ttft_by_turn) {
      // The TTFT lists decide which turns get a row, and the token counts are joined to them. A
      // turn with no counts gets an empty record, and the test on prompts then gives a dash in
      // place of a division by zero. With 4 prompts of 1200 tokens in total, the mean is 300.
      const auto at = p.reuse_by_turn.find(turn);
      const PromptReuse reuse = at == p.reuse_by_turn.end() ? PromptReuse{} : at->second;
      const std::string mean = reuse.prompts ? cell(static_cast<double>(reuse.prompt_tokens) / reuse.prompts)
                                             : cell(std::optional<double>());
      turns += head + cell(turn) + cell(static_cast<double>(ttft.size())) + cell(percentile(ttft, 50)) +
               cell(percentile(ttft, 99)) + mean + cell(percent(reuse.cached_share())) + "</tr>\n";
    }
    // On an empty list min_element and max_element return the end iterator, which must not be
    // dereferenced, so the test below has to come first.
    const std::vector<double>& t = p.prefixed_prompt_tokens;
    if (!t.empty())
      prefixes += head + cell(static_cast<double>(t.size())) + cell(percentile(t, 50)) +
                  cell(*std::min_element(t.begin(), t.end())) + cell(*std::max_element(t.begin(), t.end())) +
                  "</tr>\n";
  }
  // Headings are added only around existing rows, so a log without turns or shared prefixes adds
  // nothing to the page.
  std::string s;
  if (!turns.empty())
    s += "<h3>Turns</h3><p>TTFT in ms of completed requests by conversation turn; the mean prompt tokens the engine "
         "counted for the turn, and the share of them it reported as cached, so already computed.</p>\n"
         "<div class=\"scroll\"><table class=\"points\"><thead><tr><th>#</th>"
         "<th class=\"text\">phase</th><th>conc</th><th>turn</th><th>done</th><th>TTFT p50</th><th>TTFT p99</th>"
         "<th>prompt tok</th><th>cached %</th></tr></thead><tbody>\n" + turns + "</tbody></table></div>\n";
  if (!prefixes.empty())
    s += "<h3>Shared prefixes</h3><p>Prompt tokens as the engine counted them, of prompts that start with a shared "
         "prefix.</p>\n<div class=\"scroll\"><table class=\"points\"><thead><tr><th>#</th><th class=\"text\">phase"
         "</th><th>conc</th><th>prompts</th><th>tokens p50</th><th>min</th><th>max</th></tr></thead><tbody>\n" +
         prefixes + "</tbody></table></div>\n";
  return s;
}

// Per point, what the engine reused of the prompts against what the traffic
// offered, as the terminal report shows it.
std::string reuse_table(const Run& run) {
  if (!run.log) return {};
  // The engine's own hit rate is keyed by ordinal and joined to the log's points below; a point
  // with no entry and an entry without a value both show as a dash.
  const std::map<uint32_t, std::optional<double>> hit = prefix_hits_by_point(run);
  std::string rows;
  for (const LogPoint& p : run.log->points) {
    const PromptReuse& u = p.reuse;
    // A point gets a row when either side has something to tell: prompts reported as cached, or
    // prompts the traffic made reusable. One without the other is still shown, since the
    // difference between the two is what the table is for.
    if (u.cached_prompts == 0 && u.reusable_prompts == 0) continue;
    const auto h = hit.find(p.ordinal);
    rows += "<tr><td>" + std::to_string(p.ordinal) + "</td><td class=\"text\">" + esc(p.phase) + "</td>" +
            cell(static_cast<double>(u.prompts)) + cell(static_cast<double>(u.prompt_tokens)) +
            cell(percent(u.cached_share())) + cell(percent(u.reusable_share())) +
            cell(percent(h == hit.end() ? std::nullopt : h->second)) + "</tr>\n";
  }
  if (rows.empty()) return {};
  return "<h3>Prompt reuse</h3><p>The prompt tokens the engine counted; cached % of them it reported as served from "
         "its prefix cache; reusable % repeat a block an earlier trace line sent, what a perfect prefix cache could "
         "serve; engine hit % from its own gauges.</p>\n<div class=\"scroll\"><table class=\"points\"><thead><tr>"
         "<th>#</th><th class=\"text\">phase</th><th>prompts</th><th>prompt tokens</th><th>cached %</th>"
         "<th>reusable %</th><th>engine hit %</th></tr></thead><tbody>\n" + rows + "</tbody></table></div>\n";
}

// A reasoning model's points, as the terminal report shows them.
std::string reasoning_table(const RequestLog& log) {
  std::string rows;
  for (const LogPoint& p : log.points) {
    // A point is skipped only when both lists are empty, so one with reasoning tokens but no timed
    // answer still gets its row. The reasoned column counts the entries of reasoning_tokens and
    // can therefore differ from done.
    if (p.reasoning_tokens.empty() && p.answer_ttft_ms.empty()) continue;
    rows += "<tr><td>" + std::to_string(p.ordinal) + "</td><td class=\"text\">" + esc(p.phase) + "</td>" +
            cell(p.concurrency ? std::optional<double>(*p.concurrency) : std::nullopt) +
            cell(static_cast<double>(p.completed)) + cell(static_cast<double>(p.reasoning_tokens.size())) +
            cell(percentile(p.reasoning_tokens, 50)) + cell(percentile(p.ttft_ms, 50)) +
            cell(percentile(p.answer_ttft_ms, 50)) + cell(percentile(p.answer_ttft_ms, 99)) + "</tr>\n";
  }
  if (rows.empty()) return {};
  return "<h3>Reasoning</h3><p>Completed requests; reasoning in pieces, times in ms: TTFT is the first piece of "
         "thinking, answer TTFT the first piece of the answer after it.</p>\n<div class=\"scroll\"><table "
         "class=\"points\"><thead><tr><th>#</th><th class=\"text\">phase</th><th>conc</th><th>done</th>"
         "<th>reasoned</th><th>reasoning p50</th><th>TTFT p50</th><th>answer TTFT p50</th><th>answer TTFT p99</th>"
         "</tr></thead><tbody>\n" + rows + "</tbody></table></div>\n";
}

// The names must match the style sheet's colour classes. A plain item gets an empty class
// attribute, which HTML allows and no rule matches.
const char* tone_class(HeadlineItem::Tone t) {
  switch (t) {
    case HeadlineItem::Tone::good: return "good";
    case HeadlineItem::Tone::warn: return "warn";
    case HeadlineItem::Tone::bad: return "bad";
    default: return "";
  }
}

std::string run_section(const Run& run, size_t i) {
  // Anchors count from 1 while the index counts from 0, so the first run is run-1. The swatch
  // takes its colour from run_colour by index, as the engine timeline chart does, so a run must
  // keep the same index in both for the colours to agree.
  std::string s = "<section class=\"run\" id=\"run-" + std::to_string(i + 1) + "\">\n<h2><span class=\"swatch\" style=\"background:" +
                  run_colour(i) + "\"></span>" + esc(run.label) + "</h2>\n";
  if (run.label != run.events.source) s += "<p>from " + esc(run.events.source) + "</p>\n";
  // The status colour has three cases: ok is good, disqualified is bad, and whatever else is a
  // warning, so a status unknown here is not shown as good.
  s += "<dl class=\"header\"><dt>bench_version</dt><dd>" + esc(run.bench_version) + "</dd><dt>profile</dt><dd>" +
       esc(run.profile) + "</dd><dt>objective</dt><dd>" + esc(run.objective) + "</dd><dt>status</dt><dd class=\"" +
       (run.status == "ok" ? "good" : run.status == "disqualified" ? "bad" : "warn") + "\">" + esc(run.status) +
       "</dd><dt>SLO</dt><dd>" + esc(run.slo) + "</dd></dl>\n";
  bool few = false;
  if (!run.rows.empty()) {
    s += "<h3>Points</h3><p>In run order; latencies in ms, tok/s = output tokens per second, goodput = requests/s "
         "within the SLO.</p>\n" + closed_table(run);
  }
  if (!run.rate_rows.empty()) {
    s += "<h3>Rate points</h3><p>Rates in requests/s, latencies in ms; resp = timed from the intended send, "
         "queueing included.</p>\n" + rate_table(run);
  }
  // The footnote below serves both tables, so the rows of each are scanned, and one marked row is
  // enough to bring it in once.
  for (const Row& r : run.rows) few = few || r.few;
  for (const Row& r : run.rate_rows) few = few || r.few;
  if (run.rows.empty() && run.rate_rows.empty()) s += "<p>No point was measured.</p>\n";
  if (few) s += "<p class=\"warn\">* p99 of fewer than 100 requests: it is one of the few slowest values, not a stable tail figure.</p>\n";
  if (std::string line = precision_line(run); !line.empty())
    s += "<p class=\"precision\">Under a p99, its 95 % interval from the request log. " + esc(line) + "</p>\n";
  if (run.log) s += workload_tables(*run.log);
  s += reuse_table(run);
  if (run.log) s += reasoning_table(*run.log);
  std::vector<HeadlineItem> items = headline(run);
  if (!items.empty()) {
    s += "<h3>Headline</h3>\n<dl class=\"headline\">\n";
    for (const HeadlineItem& h : items)
      s += std::string("<dt class=\"") + tone_class(h.tone) + "\">" + esc(h.term) + "</dt><dd>" + esc(h.text) + "</dd>\n";
    s += "</dl>\n";
  }
  // The notes are copied because the run is const and the sources of the definitions are appended
  // below. Those sources are listed only when the definitions table is drawn.
  std::vector<std::string> notes = run.notes;
  if (std::optional<Reconciled> d = reconcile_definitions(run)) {
    s += "<h3>Definitions reconciled</h3><p>" + esc(d->where) +
         ", in ms, from its request log: the same requests as other tools define the figures.</p>\n"
         "<div class=\"scroll\"><table class=\"points definitions\" id=\"definitions-" + std::to_string(i + 1) +
         "\"><thead><tr><th class=\"text\">tool</th><th class=\"text\">figure</th><th>p50</th><th>p99</th>"
         "<th class=\"text\">defined as</th></tr></thead><tbody>\n";
    for (const Definition& row : d->rows)
      s += "<tr><td class=\"text\">" + esc(row.tool) + "</td><td class=\"text\">" + esc(row.name) + "</td>" +
           cell(row.p50) + cell(row.p99) + "<td class=\"notes\">" + esc(row.definition) +
           (row.same_as.empty() ? std::string() : " = this harness's " + esc(row.same_as)) + "</td></tr>\n";
    s += "</tbody></table></div>\n";
    for (const std::string& source : definition_sources()) notes.push_back("definitions of " + source);
  }
  if (!notes.empty()) {
    s += "<h3>Notes</h3>\n<ul>\n";
    for (const std::string& n : notes) s += "<li>" + esc(n) + "</li>\n";
    s += "</ul>\n";
  }
  return s + "</section>\n";
}

// Each run against the first: a table per run, the verdict coloured, the
// method under it.
std::string comparison_section(const std::vector<Run>& runs) {
  // With no comparison to show, the heading, the warning and the method text are all left out
  // together.
  const std::vector<Comparison> all = compare_runs(runs);
  if (all.empty()) return {};
  std::string s = "<section id=\"comparison\">\n<h2>Comparison</h2>\n";
  // This warning needs an id of its own: render_html writes the same text at the top of the page
  // under another id, and an id may occur only once in a document.
  if (std::string warning = comparability(runs); !warning.empty())
    s += "<p class=\"warning\" id=\"different-traffic\">" + esc(warning) + " The figures are compared all the same.</p>\n";
  for (const Comparison& c : all) {
    s += "<h3>" + esc(c.other) + " against " + esc(c.first) + "</h3>\n<p>A change counts beyond " + fmt(c.noise * 100) +
         " % (" + esc(c.noise_source) + ").</p>\n<div class=\"scroll\"><table class=\"points compare\"><thead><tr>"
         "<th class=\"text\">point</th><th class=\"text\">figure</th><th>" + esc(c.first) + "</th><th>" +
         esc(c.other) + "</th><th>ratio</th><th>95 % interval</th><th class=\"text\">verdict</th></tr></thead><tbody>\n";
    // Holds the previous row's point, so that a point's name is printed once per group. For
    // figures at c=1, c=1 and c=4, the first row shows c=1, the second leaves the cell blank, and
    // the third shows c=4 with a line above it. The first row gets no line because this is still
    // empty. It works only if the figures of one point follow each other.
    std::string last;
    for (const ComparedFigure& f : c.figures) {
      // A change that is neither better nor worse takes the grey none class, so an undecided
      // figure is not coloured like a finding.
      const char* kind = f.change == Change::better ? "better" : f.change == Change::worse ? "worse" : "none";
      s += std::string("<tr") + (f.where != last && !last.empty() ? " class=\"group\"" : "") + "><td class=\"text\">" +
           (f.where != last ? esc(f.where) : std::string()) + "</td><td class=\"text\">" + esc(f.unit.empty() ? f.figure : f.figure + " (" + f.unit + ")") + "</td><td>" + fmt(f.first) + "</td><td>" + fmt(f.other) + "</td><td>" +
           (f.ratio ? fmt(f.ratio->value) : std::string("-")) + "</td><td>" + esc(ratio_interval_text(f)) +
           "</td><td class=\"text " + kind + "\">" + change_word(f.change) + "</td></tr>\n";
      last = f.where;
    }
    s += "</tbody></table></div>\n";
  }
  return s + "<p class=\"method\">" + esc(comparison_method()) + "</p>\n</section>\n";
}

}  // namespace

std::string render_html(const std::vector<Run>& runs) {
  std::string labels;
  for (size_t i = 0; i < runs.size(); ++i) labels += (i ? ", " : "") + runs[i].label;
  // The policy stands ahead of the style sheet because a policy given in a meta element does not
  // cover what comes before it. The page depends on inline styles, both the sheet and the swatch's
  // style attribute, so the policy has to allow them or the report loses its look.
  std::string s = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                  "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(kContentSecurityPolicy) + "\">\n"
                  "<meta name=\"referrer\" content=\"no-referrer\">\n"
                  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                  "<title>Benchmark report: " + esc(labels) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  s += "<h1>Benchmark report</h1>\n<p>" + std::to_string(runs.size()) + " run(s): " + esc(labels) +
       ". Hover a marker for its figures.</p>\n";
  std::string warning = comparability(runs);
  if (!warning.empty()) s += "<p class=\"warning\" id=\"not-comparable\">" + esc(warning) + "</p>\n";
  s += comparison_section(runs);
  for (size_t i = 0; i < runs.size(); ++i) s += run_section(runs[i], i);
  s += "<section id=\"plots\">\n<h2>Plots</h2>\n";
  // A figure without a drawing keeps its anchor, number and title, and its caption takes the
  // drawing's place, so the numbering shows no gap. The drawing is finished markup and goes in
  // unescaped, while the caption is text in both cases.
  for (const Figure& f : build_figures(runs)) {
    s += "<figure id=\"figure-" + esc(f.key) + "\">\n<h3>" + esc(f.number) + ". " + esc(f.title) + "</h3>\n";
    if (f.svg.empty()) s += "<p class=\"missing\">" + esc(f.caption) + "</p>\n";
    else s += f.svg + "<figcaption>" + esc(f.caption) + "</figcaption>\n";
    s += "</figure>\n";
  }
  return s + "</section>\n</body>\n</html>\n";
}

}  // namespace corvel::report
