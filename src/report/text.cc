/*
 * Turns benchmark runs into one block of terminal text, coloured with escape sequences when asked.
 * render_text makes a single Painter and hands it down by reference: render_run writes the
 * sections of each run, then comparison_text sets the runs against each other. Figures travel as
 * Cells, which hold a text twice, bare and painted, into a Table that can only be laid out once
 * its rows are in, since the widest cell sets each column. The helpers for optional sections
 * return an empty string when they have nothing to show, so callers append their results without
 * asking first.
 */
#include "report/text.h"

#include <algorithm>

#include "jsonval/jsonval.h"
#include "report/compare.h"
#include "report/definitions.h"
#include "report/explain.h"
#include "report/requests.h"
#include "rules/distortion.h"

namespace corvel::report {
namespace {

// The reset sequence clears every attribute at once, so painting a text that already holds painted
// parts would lose the outer colour after the first inner reset. The code below therefore paints
// pieces separately and joins them.
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";

class Painter {
 public:
  explicit Painter(bool on) : on_(on) {}
  // A null code means "no colour" and gives the text back as it is, which lets callers pass the
  // result of a lookup such as tone_code directly. Empty text is also returned as it is, so no
  // bare escape sequences end up in the output.
  std::string operator()(const std::string& text, const char* code) const {
    return on_ && code != nullptr && !text.empty() ? code + text + kReset : text;
  }

 private:
  bool on_;
};

// A cell: its plain text (which sets the width) and the same text painted.
struct Cell {
  std::string plain, painted;
};

// Collects rows and lays them out at the end. The heads fix the number of columns: `right` needs
// one flag per head (true aligns to the right), and a row must not hold more cells than there are
// heads, because widths and flags are looked up by cell position.
class Table {
 public:
  Table(std::vector<std::string> heads, std::vector<bool> right) : heads_(std::move(heads)), right_(std::move(right)) {}
  void add(std::vector<Cell> row) { rows_.push_back(std::move(row)); }

  // Columns are two spaces apart; the last column is left free (notes).
  std::string render(const Painter& paint) const {
    std::vector<size_t> w(heads_.size());
    for (size_t i = 0; i < heads_.size(); ++i) w[i] = heads_[i].size();
    for (const auto& r : rows_)
      for (size_t i = 0; i < r.size(); ++i) w[i] = std::max(w[i], r[i].plain.size());
    // Joins one row's cells; used for the head and the rows alike, so both share the same widths.
    // Trailing blanks are dropped at the end, but only as far as the last visible or escape
    // character.
    auto line = [&](const std::vector<Cell>& cells) {
      std::string out = " ";
      for (size_t i = 0; i < cells.size(); ++i) {
        const bool last = i + 1 == cells.size();
        // The subtraction cannot wrap below zero, as w[i] is the maximum over the head and all
        // cells of that column. In a column 6 wide, "42" gets 4 blanks: before it when aligned
        // right, after it when aligned left. The painted text is what gets written, while the
        // padding is counted from the bare one.
        const std::string pad(w[i] - cells[i].plain.size(), ' ');
        out += "  ";
        if (right_[i]) out += pad + cells[i].painted;
        else out += cells[i].painted + (last ? "" : pad);
      }
      while (!out.empty() && out.back() == ' ') out.pop_back();
      return out + "\n";
    };
    std::vector<Cell> head;
    for (const std::string& h : heads_) head.push_back({h, paint(h, kBold)});
    std::string out = line(head);
    for (const auto& r : rows_) out += line(r);
    return out;
  }

 private:
  std::vector<std::string> heads_;
  std::vector<bool> right_;
  std::vector<std::vector<Cell>> rows_;
};

Cell plain(std::string s) { return {s, s}; }

// A missing figure becomes a dim "-", so it cannot be mistaken for a measured zero. Passing {}
// asks for that dash directly.
Cell value(std::optional<double> v, const Painter& paint) {
  if (!v) return {"-", paint("-", kDim)};
  return plain(fmt(*v));
}

// A p99 figure, marked when it rests on fewer than 100 requests, with its
// 95 % interval relative to it when the request log gives one.
Cell p99(std::optional<double> v, bool few, bool any_few, const Painter& paint,
         const std::optional<Estimate>& ci = std::nullopt) {
  Cell c = value(v, paint);
  // Once any row of the table is marked, every cell in the column gets one more character, a star
  // or a blank, so the digits still line up: a figure printed as 120 becomes "120*" and 95 becomes
  // "95 ". A missing value never gets the star, even when its row has few requests.
  if (any_few) {
    const std::string mark = few && v ? "*" : " ";
    c = {c.plain + mark, c.painted + (mark == "*" ? paint(mark, kYellow) : mark)};
  }
  // The interval is appended after the mark and to the bare text as well, so it counts towards the
  // column's width. It is left out when the value itself is missing.
  if (v && ci) {
    const std::string range = " (" + relative_interval_text(*ci) + ")";
    c = {c.plain + range, c.painted + paint(range, kDim)};
  }
  return c;
}

// Any verdict other than holds or broken shows as a dash, the same as a missing figure.
Cell verdict(const Row& r, const Painter& paint) {
  switch (r.verdict) {
    case Verdict::holds: return {"holds", paint("holds", kGreen)};
    case Verdict::broken: return {"BROKEN", paint("BROKEN", kRed)};
    default: return {"-", paint("-", kDim)};
  }
}

// Gathers everything worth saying about a row into one cell, broken bounds and failures first.
// Each piece keeps its own colour, and the bare and painted texts grow in step.
Cell notes(const Row& r, const Painter& paint) {
  Cell c;
  // Skips empty pieces, so fields that may be blank can be passed without a test, and puts "; "
  // only between pieces that are really there.
  auto add = [&](const std::string& s, const char* code) {
    if (s.empty()) return;
    if (!c.plain.empty()) {
      c.plain += "; ";
      c.painted += "; ";
    }
    c.plain += s;
    c.painted += paint(s, code);
  };
  add(r.broken_bounds, kRed);
  // Tested here and not left to add, because the "failed: " prefix would make even an empty text
  // non-empty.
  std::string f = failures_text(r);
  if (!f.empty()) add("failed: " + f, kRed);
  if (r.bursty && r.burst_share)
    add("bursty: " + fmt(*r.burst_share * 100.0) + " % of gaps < " + fmt(rules::kBurstGapMs) + " ms", kYellow);
  if (r.shortfall == "cap") add("rate short: held by the concurrency cap", kYellow);
  if (r.shortfall == "client") add("rate short: the client could not keep up", kYellow);
  add(r.engine, nullptr);
  add(r.engine_why, kYellow);
  return c;
}

// Whether any row has a prefix-cache hit rate: only then is its column shown.
bool any_prefix(const std::vector<Row>& rows) {
  return std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.prefix_hit_rate.has_value(); });
}

// No prompts gives no mean, which avoids dividing zero by zero and shows as a dash. The casts keep
// the fraction: 5 tokens over 2 prompts is 2.5, not 2.
std::optional<double> mean_prompt_tokens(const PromptReuse& u) {
  if (u.prompts == 0) return std::nullopt;
  return static_cast<double>(u.prompt_tokens) / static_cast<double>(u.prompts);
}

// Keeps a missing share missing; 0.25 becomes 25.
std::optional<double> percent(std::optional<double> share) {
  return share ? std::optional<double>(*share * 100) : std::nullopt;
}

// `cost`: the run's GPU-hour price and GPU count, for a cost per million output tokens column.
std::string closed_table(const std::vector<Row>& rows, const Painter& paint,
                         std::optional<std::pair<double, uint32_t>> cost = std::nullopt) {
  // Looks at all rows before building any, since one row with a power figure brings the power
  // columns for the whole table, and one row with few requests changes how every p99 cell is
  // padded.
  bool power = false, few = false;
  for (const Row& r : rows) {
    power = power || r.power_w;
    few = few || r.few;
  }
  const bool prefix = any_prefix(rows);
  // The heads here and the cells built per row below must stay in the same order and under the
  // same conditions (power, prefix, cost). A column added to one alone would shift the figures
  // after it under the wrong heads.
  std::vector<std::string> heads = {"#", "phase", "conc", "prompts", "done", "TTFT p50", "TTFT p99", "TPOT p99",
                                    "ITL p50", "ITL p99", "E2E p50", "tok/s", "goodput"};
  if (power) heads.insert(heads.end(), {"W", "tok/J"});
  if (prefix) heads.push_back("prefix hit %");
  if (cost) heads.push_back("USD/M tok");
  heads.insert(heads.end(), {"SLO", "notes"});
  std::vector<bool> right(heads.size(), true);
  // Text columns are aligned left: the phase by its fixed index, SLO and notes counted from the
  // end because the optional columns move them. Without optional columns there are 15 heads and
  // these two are 13 and 14; with all of them there are 19, and they are 17 and 18.
  right[1] = false;
  right[heads.size() - 2] = false;
  right[heads.size() - 1] = false;
  Table t(heads, right);
  for (const Row& r : rows) {
    std::vector<Cell> c = {plain(std::to_string(r.ordinal)), plain(r.phase),
                           r.concurrency ? plain(std::to_string(*r.concurrency)) : value({}, paint),
                           value(r.prompts, paint), value(r.completed, paint), value(r.ttft_p50, paint),
                           p99(r.ttft_p99, r.few, few, paint, r.ttft_p99_ci), p99(r.tpot_p99, r.few, few, paint, r.tpot_p99_ci),
                           value(r.itl_p50, paint), p99(r.itl_p99, r.few, few, paint, r.itl_p99_ci),
                           value(r.e2e_p50, paint),
                           value(r.output_tps, paint), value(r.goodput, paint)};
    if (power) {
      c.push_back(value(r.power_w, paint));
      c.push_back(value(r.tokens_per_joule(), paint));
    }
    if (prefix) c.push_back(value(percent(r.prefix_hit_rate), paint));
    // The pair holds the price first and the GPU count second, while cost_per_million takes the
    // count first.
    if (cost) c.push_back(value(r.cost_per_million(cost->second, cost->first), paint));
    c.push_back(verdict(r, paint));
    c.push_back(notes(r, paint));
    t.add(std::move(c));
  }
  return t.render(paint);
}

// The counterpart of closed_table for points driven at a request rate, with the same rule that
// heads and cells must match in order and condition. The response and queue p99 cells are given no
// interval, so they carry at most the star.
std::string rate_table(const std::vector<Row>& rows, const Painter& paint) {
  bool few = false;
  for (const Row& r : rows) few = few || r.few;
  const bool prefix = any_prefix(rows);
  std::vector<std::string> heads = {"#", "phase", "rate", "sent/s", "done", "resp TTFT p50", "resp TTFT p99",
                                    "TTFT p99", "TPOT p99", "queue p50", "queue p99", "tok/s"};
  if (prefix) heads.push_back("prefix hit %");
  heads.insert(heads.end(), {"SLO", "notes"});
  std::vector<bool> right(heads.size(), true);
  right[1] = right[heads.size() - 2] = right[heads.size() - 1] = false;
  Table t(heads, right);
  for (const Row& r : rows) {
    std::vector<Cell> c = {plain(std::to_string(r.ordinal)), plain(r.phase), value(r.rate, paint),
                           value(r.achieved_rate, paint), value(r.completed, paint),
                           value(r.response_ttft_p50, paint), p99(r.response_ttft_p99, r.few, few, paint),
                           p99(r.ttft_p99, r.few, few, paint, r.ttft_p99_ci),
                           p99(r.tpot_p99, r.few, few, paint, r.tpot_p99_ci), value(r.queue_p50, paint), p99(r.queue_p99, r.few, few, paint), value(r.output_tps, paint)};
    if (prefix) c.push_back(value(percent(r.prefix_hit_rate), paint));
    c.push_back(verdict(r, paint));
    c.push_back(notes(r, paint));
    t.add(std::move(c));
  }
  return t.render(paint);
}

// Null for the remaining tones, which Painter takes as unpainted.
const char* tone_code(HeadlineItem::Tone t) {
  switch (t) {
    case HeadlineItem::Tone::good: return kGreen;
    case HeadlineItem::Tone::warn: return kYellow;
    case HeadlineItem::Tone::bad: return kRed;
    default: return nullptr;
  }
}

// A workload run's request log, by point: TTFT by conversation turn, and the
// prompt tokens the engine counted for prompts that start with a shared prefix.
std::string workload_tables(const RequestLog& log, const Painter& paint) {
  std::string out;
  // Both tables are filled in one pass over the points and printed afterwards, each only if it
  // received a row. The flags are kept apart because Table does not tell whether it is empty.
  Table turns({"#", "phase", "conc", "turn", "done", "TTFT p50", "TTFT p99", "prompt tok", "cached %"},
              {true, false, true, true, true, true, true, true, true});
  Table prefixes({"#", "phase", "conc", "prompts", "tokens p50", "min", "max"},
                 {true, false, true, true, true, true, true});
  bool any_turns = false, any_prefixes = false;
  for (const LogPoint& p : log.points) {
    const std::string conc = p.concurrency ? std::to_string(*p.concurrency) : "-";
    // One row per point and turn. The TTFT map decides which turns appear; a turn found only in
    // the reuse map gets no row.
    for (const auto& [turn, ttft] : p.ttft_by_turn) {
      any_turns = true;
      // Looked up with find, as a turn may have TTFT figures but no reuse entry. It then gets a
      // default PromptReuse and keeps its row.
      const auto at = p.reuse_by_turn.find(turn);
      const PromptReuse reuse = at == p.reuse_by_turn.end() ? PromptReuse{} : at->second;
      turns.add({plain(std::to_string(p.ordinal)), plain(p.phase), plain(conc), plain(std::to_string(turn)),
                 plain(std::to_string(ttft.size())), value(percentile(ttft, 50), paint),
                 value(percentile(ttft, 99), paint), value(mean_prompt_tokens(reuse), paint),
                 value(percent(reuse.cached_share()), paint)});
    }
    if (!p.prefixed_prompt_tokens.empty()) {
      any_prefixes = true;
      // minmax_element returns iterators, and for an empty range they would be the end iterator,
      // which must not be dereferenced. The emptiness test above is what makes *low and *high
      // valid.
      const auto [low, high] = std::minmax_element(p.prefixed_prompt_tokens.begin(), p.prefixed_prompt_tokens.end());
      prefixes.add({plain(std::to_string(p.ordinal)), plain(p.phase), plain(conc),
                    plain(std::to_string(p.prefixed_prompt_tokens.size())),
                    value(percentile(p.prefixed_prompt_tokens, 50), paint), value(*low, paint), value(*high, paint)});
    }
  }
  if (any_turns) {
    out += "\n" + paint("Turns", kBold) +
           " (TTFT in ms of completed requests by conversation turn; the mean prompt tokens the engine counted for "
           "the turn, and the share of them it reported as cached, so already computed)\n";
    out += turns.render(paint);
  }
  if (any_prefixes) {
    out += "\n" + paint("Shared prefixes", kBold) +
           " (prompt tokens as the engine counted them, of prompts that start with a shared prefix)\n";
    out += prefixes.render(paint);
  }
  return out;
}

// Per point, what the engine reused of the prompts against what the traffic
// offered: its own cached_tokens, a trace's tokens that repeat an earlier
// line's blocks, and the prefix cache's hit rate from its gauges.
std::string reuse_table(const Run& run, const Painter& paint) {
  if (!run.log) return {};
  // Keyed by the point's ordinal, which is how the gauge figures are joined to the log's points
  // below.
  const std::map<uint32_t, std::optional<double>> hit = prefix_hits_by_point(run);
  Table t({"#", "phase", "prompts", "prompt tokens", "cached %", "reusable %", "engine hit %"},
          {true, false, true, true, true, true, true});
  bool any = false;
  for (const LogPoint& p : run.log->points) {
    const PromptReuse& u = p.reuse;
    // A point needs a cached or a reusable prompt to get a row; a hit rate from the gauges alone
    // does not bring one.
    if (u.cached_prompts == 0 && u.reusable_prompts == 0) continue;
    any = true;
    const auto h = hit.find(p.ordinal);
    // The hit rate can be missing in two ways, no entry for the ordinal or an entry without a
    // value, and both end as a dash.
    t.add({plain(std::to_string(p.ordinal)), plain(p.phase), plain(std::to_string(u.prompts)),
           plain(std::to_string(u.prompt_tokens)), value(percent(u.cached_share()), paint),
           value(percent(u.reusable_share()), paint), value(percent(h == hit.end() ? std::nullopt : h->second), paint)});
  }
  if (!any) return {};
  return "\n" + paint("Prompt reuse", kBold) +
         " (the prompt tokens the engine counted; cached % of them it reported as served from its prefix cache; "
         "reusable % repeat a block an earlier trace line sent, what a perfect prefix cache could serve; engine hit % "
         "from its own gauges)\n" + t.render(paint);
}

// A reasoning model's points: how much it thought, and when its answer began
// against its first piece of thinking (what a user of such a model waits for).
std::string reasoning_table(const RequestLog& log, const Painter& paint) {
  Table t({"#", "phase", "conc", "done", "reasoned", "reasoning p50", "TTFT p50", "answer TTFT p50",
           "answer TTFT p99"},
          {true, false, true, true, true, true, true, true, true});
  bool any = false;
  for (const LogPoint& p : log.points) {
    // Either kind of figure is enough for a row, so a point with answer times but no reasoning
    // counts still appears, with 0 under "reasoned" and its other figures as far as they exist.
    if (p.reasoning_tokens.empty() && p.answer_ttft_ms.empty()) continue;
    any = true;
    t.add({plain(std::to_string(p.ordinal)), plain(p.phase),
           plain(p.concurrency ? std::to_string(*p.concurrency) : "-"), plain(std::to_string(p.completed)),
           plain(std::to_string(p.reasoning_tokens.size())), value(percentile(p.reasoning_tokens, 50), paint),
           value(percentile(p.ttft_ms, 50), paint), value(percentile(p.answer_ttft_ms, 50), paint),
           value(percentile(p.answer_ttft_ms, 99), paint)});
  }
  if (!any) return {};
  return "\n" + paint("Reasoning", kBold) +
         " (completed requests; reasoning in pieces, times in ms: TTFT is the first piece of thinking, answer TTFT "
         "the first piece of the answer after it)\n" + t.render(paint);
}

bool any_few(const std::vector<Row>& rows) {
  return std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.few; });
}

// Writes one run from top to bottom: its fields, the measured points and their footnotes, the
// tables from the request log, the headline, the reconciled definitions and last the notes.
// Sections without data are left out, except that a run without any point says so.
std::string render_run(const Run& run, const Painter& paint) {
  std::string out = paint("Run " + run.label, kBold) + (run.label != run.events.source ? " (" + run.events.source + ")" : "") + "\n";
  // Pads the name to 15 characters before the value so the values line up. resize also cuts, so a
  // longer name would lose its end.
  auto field = [&](const char* name, const std::string& v, const char* code = nullptr) {
    std::string n = name;
    n.resize(15, ' ');
    out += "  " + n + paint(v, code) + "\n";
  };
  field("bench_version", run.bench_version);
  field("profile", run.profile);
  field("objective", run.objective);
  // Anything that is neither ok nor disqualified is yellow.
  const char* status_code = run.status == "ok" ? kGreen : run.status == "disqualified" ? kRed : kYellow;
  field("status", run.status, status_code);
  field("SLO", run.slo);
  if (!run.rows.empty()) {
    out += "\n" + paint("Points", kBold) + " (run order; latencies in ms, tok/s = output tokens/s, goodput = requests/s within the SLO)\n";
    std::optional<std::pair<double, uint32_t>> cost;
    // The cost column depends on the price alone; without a GPU count the run is reckoned as one
    // GPU, and the footnote under the table says so.
    if (run.gpu_hour_cost) cost = std::make_pair(*run.gpu_hour_cost, run.gpus.value_or(1));
    out += closed_table(run.rows, paint, cost);
    if (cost)
      out += "  USD/M tok: what a million output tokens cost at the point's throughput, " + fmt(cost->first) +
             " USD per GPU-hour for " + std::to_string(cost->second) + " GPU(s)" +
             (run.gpus ? "" : " (no --gpus given: the run counts as one)") + ".\n";
  }
  if (!run.rate_rows.empty()) {
    out += "\n" + paint("Rate points", kBold) + " (requests/s; latencies in ms; resp = from the intended send, queueing included)\n";
    out += rate_table(run.rate_rows, paint);
  }
  if (run.rows.empty() && run.rate_rows.empty()) out += "\n  No point was measured.\n";
  // The star is explained once, below both tables, if either of them can contain it.
  if (any_few(run.rows) || any_few(run.rate_rows))
    out += "  " + paint("*", kYellow) + " p99 of fewer than 100 requests: it is one of the few slowest values, not a stable tail figure.\n";
  if (std::string line = precision_line(run); !line.empty())
    out += "  p99 (-x/+y %): its 95 % interval from the request log. " + line + "\n";
  if (run.log) out += workload_tables(*run.log, paint);
  out += reuse_table(run, paint);
  if (run.log) out += reasoning_table(*run.log, paint);
  std::vector<HeadlineItem> items = headline(run);
  if (!items.empty()) {
    out += "\n" + paint("Headline", kBold) + "\n";
    // Terms are padded to the longest one before painting; padding afterwards would count the
    // escape sequences and break the alignment.
    size_t w = 0;
    for (const HeadlineItem& h : items) w = std::max(w, h.term.size());
    for (const HeadlineItem& h : items) {
      std::string term = h.term;
      term.resize(w, ' ');
      out += "  " + paint(term, tone_code(h.tone)) + "  " + h.text + "\n";
    }
  }
  // A copy, because the sources of the reconciled definitions are added to it below while the run
  // itself stays const. This is also why the definitions are handled before the notes are printed.
  std::vector<std::string> notes = run.notes;
  if (std::optional<Reconciled> d = reconcile_definitions(run)) {
    out += "\n" + paint("Definitions reconciled", kBold) + " (" + d->where +
           ", ms, from its request log: the same requests as other tools define the figures)\n";
    Table t({"tool", "figure", "p50", "p99", "defined as"}, {false, false, true, true, false});
    for (const Definition& row : d->rows)
      t.add({plain(row.tool), plain(row.name), value(row.p50, paint), value(row.p99, paint),
             plain(row.definition + (row.same_as.empty() ? "" : " = this harness's " + row.same_as))});
    out += t.render(paint);
    for (const std::string& source : definition_sources()) notes.push_back("definitions of " + source);
  }
  if (!notes.empty()) {
    out += "\n" + paint("Notes", kBold) + "\n";
    for (const std::string& n : notes) out += "  - " + n + "\n";
  }
  return out;
}

// Each run against the first, figure by figure, with the verdict painted.
std::string comparison_text(const std::vector<Run>& runs, const Painter& paint) {
  const std::vector<Comparison> all = compare_runs(runs);
  // Leaves before runs[0] is read for the heading.
  if (all.empty()) return {};
  std::string out = "\n" + paint("Comparison", kBold) + " (each run against the first, " + runs[0].label + ")\n";
  // Differing traffic only adds a warning; the tables follow regardless.
  if (std::string warning = comparability(runs); !warning.empty())
    out += "  " + paint("Different traffic: ", kRed) + warning + " The figures are compared all the same.\n";
  for (const Comparison& c : all) {
    // The noise is a share and printed in percent, so 0.05 reads as 5 %.
    out += "\n  " + c.other + " (this run) against " + c.first + " (first): a change counts beyond " +
           fmt(c.noise * 100) + " % (" + c.noise_source + ")\n";
    Table t({"point", "figure", "first", "this run", "ratio", "95 % interval", "verdict"},
            {false, false, true, true, true, false, false});
    for (const ComparedFigure& f : c.figures) {
      // Only better and worse are coloured; any other change keeps its word but stays unpainted.
      const char* code = f.change == Change::better ? kGreen : f.change == Change::worse ? kRed : nullptr;
      const std::string word = change_word(f.change);
      t.add({plain(f.where), plain(f.unit.empty() ? f.figure : f.figure + " (" + f.unit + ")"), plain(fmt(f.first)), plain(fmt(f.other)),
             f.ratio ? plain(fmt(f.ratio->value)) : value({}, paint), plain(ratio_interval_text(f)),
             {word, paint(word, code)}});
    }
    out += t.render(paint);
  }
  out += "  " + comparison_method() + "\n";
  return out;
}

}  // namespace

// Returns a warning when the runs' bench_version values differ, and an empty string when they
// agree or there are fewer than two runs to compare. The text is unpainted, so each caller adds
// its own coloured lead.
std::string comparability(const std::vector<Run>& runs) {
  if (runs.size() < 2) return {};
  // A stream without its result line does not say its bench_version yet.
  std::vector<const Run*> known;
  // Keeps pointers into `runs`, which outlives this call, to avoid copying whole runs.
  for (const Run& r : runs)
    if (!result_missing(r.events)) known.push_back(&r);
  bool differ = false;
  // Comparing with the first is enough, since runs that all equal it equal each other. With no
  // known run the loop body never executes, so known[0] is not touched; with one, it is compared
  // with itself and nothing differs.
  for (const Run* r : known) differ = differ || r->bench_version != known[0]->bench_version;
  if (!differ) return {};
  std::string s = "These runs sent different traffic: their bench_version differs, so their requests were not the same (";
  // Lists every known run, not just the odd one out, for example "a: 1; b: 2".
  for (size_t i = 0; i < known.size(); ++i) s += (i ? "; " : "") + known[i]->label + ": " + known[i]->bench_version;
  return s + ").";
}

// The traffic warning goes above everything, so it is read before any figure, and comparison_text
// repeats it beside the ratios it affects. A blank line separates the runs, and the comparison
// comes last.
std::string render_text(const std::vector<Run>& runs, bool colour) {
  Painter paint(colour);
  std::string out;
  std::string warning = comparability(runs);
  if (!warning.empty()) out += paint("Warning: ", kRed) + warning + "\n\n";
  for (size_t i = 0; i < runs.size(); ++i) {
    if (i) out += "\n";
    out += render_run(runs[i], paint);
  }
  return out + comparison_text(runs, paint);
}

}  // namespace corvel::report
