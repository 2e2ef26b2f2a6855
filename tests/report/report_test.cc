// The report's reading and judging of runs, and its terminal text, from saved
// event streams and request logs (real harness streams, see
// fixtures/make_sim_run.sh, and small synthetic ones, fixtures/make_logged.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "program.h"
#include "report/cli.h"
#include "report/events.h"
#include "report/explain.h"
#include "report/html.h"
#include "report/plots.h"
#include "report/requests.h"
#include "report/run.h"
#include "report/svg.h"
#include "report/text.h"
#include "suite/v2.h"
#include "rules/environment.h"

namespace corvel::report {
namespace {

using RunModel = Run;  // inside a test body, Run names the test's own method
using testing::fixture;
using testing::read_file;

EventStream events_of(const std::string& name) {
  Outcome<EventStream> s = parse_event_stream(read_file(fixture(name)), name);
  EXPECT_TRUE(s.ok()) << name << ": " << (s.ok() ? "" : s.error().message);
  return s.ok() ? std::move(s).value() : EventStream{};
}

RequestLog log_of(const std::string& name) {
  Outcome<RequestLog> l = parse_request_log(read_file(fixture(name)), name);
  EXPECT_TRUE(l.ok()) << name << ": " << (l.ok() ? "" : l.error().message);
  return l.ok() ? std::move(l).value() : RequestLog{};
}

RunModel run_of(const std::string& name, const std::string& log = "") {
  std::optional<RequestLog> l;
  if (!log.empty()) l = log_of(log);
  return assemble_run(name, events_of(name), std::move(l));
}

// Each outcome of a run reads as its golden report (CORVEL_UPDATE_GOLDEN=1
// rewrites the golden files after a deliberate change; review the diff).
TEST(ReportText, GoldenReports) {
  struct Case {
    std::string stream, log, golden;
  } cases[] = {
      {"ok_serving.jsonl", "", "ok_serving.txt"},        // ladder, bisection, repeats, capacity, SLO broken
      {"ok_power.jsonl", "", "ok_power.txt"},            // power, environment warning
      {"disqualified.jsonl", "", "disqualified.txt"},    // the probe stopped the run
      {"dominated.jsonl", "", "dominated.txt"},          // pruned against a bar
      {"engine_failed.jsonl", "", "engine_failed.txt"},  // a later point completed nothing
      {"cut_short.jsonl", "", "cut_short.txt"},          // the run is still going: no result line
      {"logged.jsonl", "logged.requests.jsonl", "logged.txt"},              // bursty point, failures
      {"open_loop.jsonl", "open_loop.requests.jsonl", "open_loop.txt"},     // rate points
      {"sim_run.jsonl", "sim_run.requests.jsonl", "sim_run.txt"},           // written by the harness itself
  };
  const bool update = std::getenv("CORVEL_UPDATE_GOLDEN") != nullptr;
  for (const Case& c : cases) {
    std::string text = render_text({run_of(c.stream, c.log)}, false);
    std::string path = CORVEL_REPORT_DIR;  // appended, not joined: GCC 12 misjudges the joined temporary's bounds
    path += "/golden/";
    path += c.golden;
    if (update) std::ofstream(path, std::ios::binary) << text;
    EXPECT_EQ(text, read_file(path)) << c.golden;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << c.golden;
  }
}

// What each outcome must say in words, whatever the golden text's layout.
TEST(ReportText, OutcomesExplained) {
  struct Case {
    std::string stream, needle;
  } cases[] = {
      {"disqualified.jsonl", "stream ended without a single token (the request failed: empty_response)"},
      {"dominated.jsonl", "Pruned after the point at concurrency 2"},
      {"dominated.jsonl", "could not beat the incumbents"},
      {"engine_failed.jsonl", "150 http_error (HTTP 503 x150)"},
      {"engine_failed.jsonl", "The engine failed under that load"},
      {"ok_serving.jsonl", "TTFT p99 1276 ms > 1000 ms (+27.6 %)"},
      {"ok_serving.jsonl", "c_slo_max    100:"},
      {"ok_serving.jsonl", "stopped on a plateau"},
      {"ok_power.jsonl", "(lowest SM clock 1500 MHz, floor 1881 MHz)"},
      {"cut_short.jsonl", "missing: the stream ends before its result line"},
      {"cut_short.jsonl", "the stream's last line stops mid-write"},
  };
  for (const Case& c : cases) {
    std::string text = render_text({run_of(c.stream)}, false);
    EXPECT_NE(text.find(c.needle), std::string::npos) << c.stream << " lacks: " << c.needle << "\n" << text;
  }
}

// A run cut short before its result line reads its identity from its
// request log's warm-up lines instead of showing it unknown.
TEST(ReportText, CutShortRunNamedByItsRequestLog) {
  const std::string warmup =
      "{\"concurrency\":null,\"e2e_ms\":50,\"failure\":null,\"index\":0,\"itl_ms\":[],\"output_tokens\":1,"
      "\"phase\":\"warmup\",\"point\":null,\"run\":{\"bench_version\":\"bench-v2:decode_heavy@0123\","
      "\"objective\":\"throughput\",\"profile\":\"decode_heavy\"},\"sent_s\":0,\"ttft_ms\":50}\n";
  Outcome<RequestLog> log = parse_request_log(warmup, "r.jsonl");
  ASSERT_TRUE(log.ok());
  const std::string text = render_text({assemble_run("cut_short.jsonl", events_of("cut_short.jsonl"),
                                                     std::move(log).value())}, false);
  EXPECT_NE(text.find("  bench_version  bench-v2:decode_heavy@0123\n  profile        decode_heavy\n"
                      "  objective      throughput\n  status         missing: the stream ends before its result line"),
            std::string::npos)
      << text;
  EXPECT_NE(render_text({run_of("cut_short.jsonl")}, false).find("unknown (no result line)"), std::string::npos)
      << "without a log it is not known";
}

// A trace replay is judged as a replay, not as a ladder of rates, and names
// the profile its bench_version gives.
TEST(ReportText, TraceReplayReadsAsAReplay) {
  auto replay = [](bool holds) {
    return std::string("{\"event\":\"phase\",\"phase\":\"trace\"}\n") +
           "{\"event\":\"rate_point\",\"phase\":\"trace\",\"rate\":2.0,\"requests\":30,\"summary\":{"
           "\"target_rate\":2.0,\"completed\":30,\"slo_holds\":" + (holds ? "true" : "false") +
           ",\"ttft_ms\":{\"p50\":90,\"p99\":100},\"response_ttft_ms\":{\"p50\":95,\"p99\":" +
           (holds ? "120" : "1500") + "},\"tpot_ms\":{\"p50\":9,\"p99\":10}}}\n"
           "{\"event\":\"open_loop_result\",\"bench_version\":\"bench-v2:balanced+sampled-s1@0123\","
           "\"max_rate_slo\":null,\"status\":\"ok\"}\n";
  };
  auto text_of = [](const std::string& stream) {
    Outcome<EventStream> s = parse_event_stream(stream, "trace.jsonl");
    EXPECT_TRUE(s.ok());
    return render_text({assemble_run("trace.jsonl", std::move(s).value(), std::nullopt)}, false);
  };
  const std::string held = text_of(replay(true)), broke = text_of(replay(false));
  EXPECT_NE(held.find("  profile        balanced\n"), std::string::npos) << held;
  EXPECT_NE(held.find("  objective      trace replay"), std::string::npos) << held;
  EXPECT_NE(held.find("replay  held the SLO"), std::string::npos) << held;
  EXPECT_EQ(held.find("max rate"), std::string::npos) << "a replay has no ladder of rates";
  EXPECT_NE(broke.find("replay  broke the SLO: response TTFT p99 1500 ms > 1000 ms"), std::string::npos) << broke;
}

// The gap p99's interval comes from the gaps' own order statistics: narrow
// where the slow gaps spread over many requests, open where one request
// holds them all (its gaps move together and count for little).
TEST(RequestLog, GapIntervalFromTheGapsWidenedForGapsThatMoveTogether) {
  auto log_of = [](int n, bool one_slow) {
    std::string log;
    for (int i = 0; i < n; ++i) {
      std::string gaps;
      for (int g = 0; g < 50; ++g) {
        const double v = one_slow && i == 3 ? 100 + g * 0.01 : 5 + (i * 50 + g) % 97 * 0.1;
        gaps += (g ? "," : "") + std::to_string(v);
      }
      log += "{\"point\":0,\"phase\":\"ladder\",\"concurrency\":4,\"index\":" + std::to_string(i) +
             ",\"sent_s\":" + std::to_string(i * 0.5) + ",\"ttft_ms\":10,\"tpot_ms\":10,\"e2e_ms\":500,"
             "\"output_tokens\":51,\"itl_ms\":[" + gaps + "],\"failure\":null}\n";
    }
    return std::move(parse_request_log(log, "r.jsonl")).value().points.at(0);
  };
  const LogPoint mixed = log_of(400, false);
  ASSERT_TRUE(mixed.itl_p99_ms && mixed.itl_p99_low_ms && mixed.itl_p99_high_ms);
  EXPECT_GE(*mixed.itl_p99_low_ms, *mixed.itl_p99_ms * 0.97) << "20,000 well-mixed gaps pin their p99";
  EXPECT_LE(*mixed.itl_p99_high_ms, *mixed.itl_p99_ms * 1.03);
  const LogPoint few = log_of(10, false);
  ASSERT_TRUE(few.itl_p99_high_ms);
  EXPECT_LT(*few.itl_p99_high_ms, kOpen) << "500 gaps spread evenly over 10 requests bound it above";

  const LogPoint slow = log_of(10, true);
  ASSERT_TRUE(slow.itl_p99_ms && slow.itl_p99_low_ms && slow.itl_p99_high_ms);
  EXPECT_GT(*slow.itl_p99_ms, 100);
  EXPECT_EQ(*slow.itl_p99_high_ms, kOpen) << "the tail is one request's: 500 gaps worth far fewer";
}

// Plots draw only what was measured and keep their words legible: a gap in
// the ladder is dashed and says so, labels never land on each other, a long
// legend entry wraps instead of losing its end, and figures are numbered as
// they appear.
TEST(Plots, WhatWasMeasuredLegibly) {
  std::vector<RunModel> runs;
  runs.push_back(run_of("compare_same_a.jsonl", "compare_same_a.requests.jsonl"));  // c=1 and c=16 only
  const std::vector<Figure> figures = build_figures(runs);
  for (size_t i = 0; i < figures.size(); ++i) EXPECT_EQ(figures[i].number, std::to_string(i + 1)) << figures[i].title;
  ASSERT_FALSE(figures.empty());
  EXPECT_NE(figures[0].svg.find("not measured between concurrency 1 and 16"), std::string::npos);

  Chart chart("c", "t", fit_axis("x", {0, 10}, true, false), fit_axis("y", {0, 10}, true, false));
  for (int i = 0; i < 6; ++i) chart.label(5, 5, "c=" + std::to_string(i), "#000");  // one spot, six labels
  chart.legend({{"in flight (mean over the window of the replay)", "#000", "#000"}});
  const std::string svg = chart.render();
  size_t labels = 0;
  for (size_t p = 0; (p = svg.find(">c=", p)) != std::string::npos; ++p) ++labels;
  EXPECT_EQ(labels, 4u) << "four places around a marker, then none";
  EXPECT_NE(svg.find(">in flight (mean over the<tspan"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">window of the replay)</tspan>"), std::string::npos) << svg;

  // A bound's words go to the end of its line that no marker covers: the
  // right end when the markers keep left, the left end when they crowd right.
  auto bound_words_anchor = [](double marker_x) {
    Chart c("b", "t", fit_axis("x", {0, 10}, true, false), fit_axis("y", {0, 10}, true, false));
    c.hline(5, "SLO bound 1000 ms", "#c00");
    for (double dx = 0; dx < 2; dx += 0.25) c.marker(marker_x + dx, 5.2, Shape::circle, "#000", "#000", "");
    const std::string svg = c.render();
    const size_t at = svg.find(">SLO bound 1000 ms</text>");
    return at == std::string::npos ? std::string("missing") : svg.substr(svg.rfind("<text", at), at - svg.rfind("<text", at));
  };
  EXPECT_NE(bound_words_anchor(0.5).find("text-anchor=\"end\""), std::string::npos) << "right end";
  EXPECT_EQ(bound_words_anchor(7.5).find("text-anchor=\"end\""), std::string::npos) << "left end";

  // Nor does a point's label sit on other markers: in a crowd it is left out.
  Chart crowd("m", "t", fit_axis("x", {0, 10}, true, false), fit_axis("y", {0, 10}, true, false));
  for (double x = 4; x <= 6; x += 0.1)
    for (double y = 4; y <= 6; y += 0.1) crowd.marker(x, y, Shape::circle, "#000", "#000", "");
  crowd.label(5, 5, "c=5", "#000");
  crowd.label(1, 1, "c=1", "#000");
  const std::string crowded = crowd.render();
  EXPECT_EQ(crowded.find(">c=5<"), std::string::npos);
  EXPECT_NE(crowded.find(">c=1<"), std::string::npos) << "a point with room keeps its label";
}

// The report explains each machine warning in the harness's own words (the
// harness prints them at the end of the run), figures included.
TEST(ReportText, WarningsReadAsTheHarnessSaysThem) {
  const Json env = {{"min_sm_clock_mhz", 1200}, {"clock_floor_mhz", 1682}, {"pcie_new_errors", 3},
                    {"pcie_min_gen", 2},        {"pcie_min_width", 16},    {"pcie_bandwidth_gbps", 3.2},
                    {"cpu_physical_cores", 2},  {"cpu_floor", 4},          {"short_stop_requests", 17}};
  for (std::string_view name : suite::v2::kEnvWarnings) {
    RunModel run;
    run.events.result = {{"event", "result"},
                         {"status", "ok"},
                         {"metrics", {{"env_warnings", Json::array({std::string(name)})}, {"env_quality", env}}}};
    std::vector<HeadlineItem> items = headline(run);
    auto it = std::find_if(items.begin(), items.end(), [](const HeadlineItem& i) { return i.term == "environment"; });
    ASSERT_NE(it, items.end()) << name;
    EXPECT_EQ(it->text, std::string(name) + ": " + rules::explain_env_warning(name, env) + ".");
  }
}

// Without the result line, the request log gives the very figures the result
// would have held: the harness's reduction, recomputed exactly.
TEST(RequestLog, ReproducesResultFigures) {
  const RunModel full = run_of("logged.jsonl");
  std::string text = read_file(fixture("logged.jsonl"));
  text = text.substr(0, text.find("{\"bench_version\""));  // drop the result line
  Outcome<EventStream> cut = parse_event_stream(text, "cut");
  ASSERT_TRUE(cut.ok());
  const RunModel logged = assemble_run("cut", std::move(cut).value(), log_of("logged.requests.jsonl"));
  ASSERT_EQ(full.rows.size(), logged.rows.size());
  for (size_t i = 0; i < full.rows.size(); ++i) {
    const Row& a = full.rows[i];
    const Row& b = logged.rows[i];
    if (a.phase == "repeat") continue;  // the result keeps no metrics of repeats
    EXPECT_EQ(a.ttft_p50, b.ttft_p50) << i;
    EXPECT_EQ(a.ttft_p99, b.ttft_p99) << i;
    EXPECT_EQ(a.tpot_p99, b.tpot_p99) << i;
    EXPECT_EQ(a.itl_p50, b.itl_p50) << i;
    EXPECT_EQ(a.itl_p99, b.itl_p99) << i;
    EXPECT_EQ(a.e2e_p50, b.e2e_p50) << i;
    EXPECT_EQ(a.verdict, b.verdict) << i;
  }
  // The repeat point has p99 figures only from the log.
  EXPECT_FALSE(full.rows.back().ttft_p99);
  EXPECT_TRUE(logged.rows.back().ttft_p99);
  EXPECT_EQ(logged.log->unmeasured, 3u);  // two warm-up requests and the probe
}

// The log the harness wrote against the simulated engine (fixtures/
// make_sim_run.sh) carries every request's prompt size, so TTFT is plotted
// against it rather than against the request's place in its point.
TEST(RequestLog, HarnessLogPlotsTtftAgainstPromptSize) {
  const RunModel run = run_of("sim_run.jsonl", "sim_run.requests.jsonl");
  ASSERT_TRUE(run.log);
  EXPECT_TRUE(run.log->has_prompt_tokens);
  ASSERT_FALSE(run.log->requests.empty());
  for (const LoggedRequest& q : run.log->requests) EXPECT_TRUE(q.prompt_tokens) << q.point << "/" << q.index;
  bool drawn = false;
  for (const Figure& f : build_figures({run})) {
    if (f.svg.find("plot-ttft-prompt") == std::string::npos) continue;
    drawn = true;
    EXPECT_NE(f.svg.find("prompt tokens"), std::string::npos);
    EXPECT_EQ(f.caption.find("carries no prompt sizes"), std::string::npos) << f.caption;
  }
  EXPECT_TRUE(drawn);
}

// A workload run's log: TTFT by conversation turn and the prompt tokens of
// prompts with a shared prefix, per point; a suite run's log shows neither.
TEST(RequestLog, WorkloadTablesByTurnAndPrefix) {
  std::string tagged;
  int measured = 0;
  std::istringstream lines(read_file(fixture("logged.requests.jsonl")));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    Json l = Json::parse(line);
    if (!l["point"].is_null()) {
      // Even requests are first turns (TTFT 30 ms + their index), odd ones second turns at 5 ms.
      const int index = l["index"].get<int>();
      l["turn"] = index % 2 + 1;
      l["session"] = index / 2;
      l["prefix_group"] = index % 2 == 0 ? Json(0) : Json(nullptr);
      if (l["failure"].is_null()) l["ttft_ms"] = index % 2 == 0 ? 30.0 + index : 5.0;
      ++measured;
    }
    tagged += l.dump() + "\n";
  }
  ASSERT_GT(measured, 4);
  Outcome<RequestLog> parsed = parse_request_log(tagged, "tagged");
  ASSERT_TRUE(parsed.ok());
  RequestLog log = std::move(parsed).value();
  const LogPoint& first = log.points.front();
  ASSERT_EQ(first.ttft_by_turn.size(), 2u);
  EXPECT_EQ(first.ttft_by_turn.at(2), std::vector<double>(first.ttft_by_turn.at(2).size(), 5.0));
  EXPECT_EQ(first.prefixed_prompt_tokens.size(), (first.requests + 1) / 2);
  const std::vector<RunModel> runs = {assemble_run("logged.jsonl", events_of("logged.jsonl"), std::move(log))};
  const std::string text = render_text(runs, false);
  EXPECT_NE(text.find("Turns (TTFT in ms of completed requests by conversation turn"), std::string::npos) << text;
  EXPECT_NE(text.find("Shared prefixes (prompt tokens as the engine counted them"), std::string::npos) << text;
  const std::string page = render_html(runs);
  EXPECT_NE(page.find("<h3>Turns</h3>"), std::string::npos);
  EXPECT_NE(page.find("<h3>Shared prefixes</h3>"), std::string::npos);
  // The plain log: no such section.
  const std::string plain = render_text({run_of("logged.jsonl", "logged.requests.jsonl")}, false);
  EXPECT_EQ(plain.find("Turns ("), std::string::npos);
  EXPECT_EQ(plain.find("Shared prefixes ("), std::string::npos);
}

// What the engine reused against what the traffic offered: cached_tokens by
// turn and by point, a trace's reusable tokens, shown in their own table;
// lines without either (every log before them) show no such table.
TEST(RequestLog, PromptReuseByTurnAndPoint) {
  std::string tagged;
  std::istringstream lines(read_file(fixture("logged.requests.jsonl")));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    Json l = Json::parse(line);
    if (!l["point"].is_null()) {
      // Second turns find 80 of their 100 tokens cached, first turns none;
      // a trace would have offered 50 of every prompt.
      const int index = l["index"].get<int>();
      l["turn"] = index % 2 + 1;
      l["prompt_tokens"] = 100;
      l["cached_tokens"] = index % 2 == 0 ? 0 : 80;
      l["reusable_tokens"] = 50;
    }
    tagged += l.dump() + "\n";
  }
  Outcome<RequestLog> parsed = parse_request_log(tagged, "tagged");
  ASSERT_TRUE(parsed.ok());
  RequestLog log = std::move(parsed).value();
  const LogPoint& first = log.points.front();
  EXPECT_EQ(first.reuse_by_turn.at(1).cached_share(), 0.0);
  EXPECT_EQ(first.reuse_by_turn.at(2).cached_share(), 0.8);
  const uint64_t seconds = first.reuse_by_turn.at(2).prompts;
  EXPECT_DOUBLE_EQ(*first.reuse.cached_share(), 0.8 * seconds / first.requests);
  EXPECT_EQ(first.reuse.reusable_share(), 0.5);
  const std::vector<RunModel> runs = {assemble_run("logged.jsonl", events_of("logged.jsonl"), std::move(log))};
  const std::string text = render_text(runs, false);
  EXPECT_NE(text.find("Prompt reuse (the prompt tokens the engine counted; cached %"), std::string::npos) << text;
  EXPECT_NE(text.find("the share of them it reported as cached"), std::string::npos) << text;
  EXPECT_NE(render_html(runs).find("<h3>Prompt reuse</h3>"), std::string::npos);
  const std::string plain = render_text({run_of("logged.jsonl", "logged.requests.jsonl")}, false);
  EXPECT_EQ(plain.find("Prompt reuse ("), std::string::npos);
}

// A reasoning model's log: per point that has them, how much its completed
// requests thought and when their answers began; old logs show no such section.
TEST(RequestLog, ReasoningTableWherePointsReasoned) {
  std::string tagged;
  std::istringstream lines(read_file(fixture("logged.requests.jsonl")));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    Json l = Json::parse(line);
    // Point 0 reasons for 4 + index % 3 pieces and answers 25 ms after its first piece.
    if (l["point"] == 0 && l["ttft_ms"].is_number()) {
      l["reasoning_tokens"] = 4 + l["index"].get<int>() % 3;
      l["answer_ttft_ms"] = l["ttft_ms"].get<double>() + 25.0;
    }
    tagged += l.dump() + "\n";
  }
  Outcome<RequestLog> parsed = parse_request_log(tagged, "tagged");
  ASSERT_TRUE(parsed.ok());
  RequestLog log = std::move(parsed).value();
  ASSERT_GE(log.points.size(), 2u);
  const LogPoint& first = log.points[0];
  ASSERT_FALSE(first.answer_ttft_ms.empty());
  EXPECT_EQ(first.answer_ttft_ms.size(), first.completed);  // failed requests stay out, as in every figure
  EXPECT_EQ(first.reasoning_tokens.size(), first.completed);
  EXPECT_TRUE(log.points[1].answer_ttft_ms.empty());
  const double answer_p50 = *percentile(first.answer_ttft_ms, 50);
  EXPECT_DOUBLE_EQ(answer_p50, *percentile(first.ttft_ms, 50) + 25.0);

  const std::vector<RunModel> runs = {assemble_run("logged.jsonl", events_of("logged.jsonl"), std::move(log))};
  const std::string text = render_text(runs, false);
  const size_t at = text.find("\nReasoning (completed requests;");
  ASSERT_NE(at, std::string::npos) << text;
  // One row, for point 0, after the column heads.
  std::istringstream section(text.substr(at + 1));
  std::string head, columns, row, next;
  std::getline(section, head);
  std::getline(section, columns);
  std::getline(section, row);
  std::getline(section, next);
  EXPECT_NE(columns.find("reasoning p50"), std::string::npos) << columns;
  EXPECT_NE(columns.find("answer TTFT p99"), std::string::npos) << columns;
  EXPECT_EQ(row.rfind("   0  ladder", 0), 0u) << row;
  EXPECT_NE(row.find("  " + fmt(answer_p50) + "  "), std::string::npos) << row;
  EXPECT_TRUE(next.empty() || next.find("   1  ") != 0) << next;
  // The single user's wait is told up to the answer, not only the thinking.
  EXPECT_NE(text.find("The answer began after its reasoning: p50 " + fmt(answer_p50) + " ms"), std::string::npos)
      << text;

  const std::string page = render_html(runs);
  EXPECT_NE(page.find("<h3>Reasoning</h3>"), std::string::npos);
  EXPECT_NE(page.find("<td>" + fmt(answer_p50) + "</td>"), std::string::npos);
  // A log from before reasoning was logged reads as it always did.
  const std::string plain = render_text({run_of("logged.jsonl", "logged.requests.jsonl")}, false);
  EXPECT_EQ(plain.find("Reasoning ("), std::string::npos);
  EXPECT_EQ(render_html({run_of("logged.jsonl", "logged.requests.jsonl")}).find("<h3>Reasoning</h3>"),
            std::string::npos);
}

// A point is bursty by the harness's rule: at least 20 gaps, every request's
// (failed ones too), more than half of them under 0.05 ms.
TEST(RequestLog, BurstyDecision) {
  // `n` copies of a gap.
  const auto times = [](size_t n, double gap) { return std::vector<double>(n, gap); };
  const auto join = [](std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Request {
    std::vector<double> gaps;
    bool failed = false;
  };
  struct Case {
    const char* label;
    std::vector<Request> requests;
    bool bursty;
  } cases[] = {
      {"exactly half: not most", {{join(times(10, 0.01), times(10, 5.0))}}, false},
      {"three of four", {{join(times(15, 0.01), times(5, 5.0))}}, true},
      {"the threshold itself is not a burst", {{times(20, 0.05)}}, false},
      {"no gaps: nothing to judge", {Request{}}, false},
      {"all short but too few gaps to judge", {{times(19, 0.0)}}, false},
      {"just enough gaps, all short", {{times(20, 0.0)}}, true},
      {"a failed request's bursts count too", {{times(30, 5.0)}, {times(40, 0.01), true}}, true},
  };
  for (const Case& c : cases) {
    std::string lines;
    uint32_t index = 0;
    for (const Request& r : c.requests) {
      std::string itl;
      for (double g : r.gaps) itl += (itl.empty() ? "" : ",") + std::to_string(g);
      lines += R"({"point":0,"phase":"ladder","concurrency":2,"index":)" + std::to_string(index++) +
               R"(,"sent_s":0.0,"ttft_ms":3.0,"tpot_ms":1.0,"e2e_ms":9.0,"itl_ms":[)" + itl +
               R"(],"output_tokens":5,"failure":)" + (r.failed ? R"("connection_interrupted")" : "null") + "}\n";
    }
    Outcome<RequestLog> log = parse_request_log(lines, "log");
    ASSERT_TRUE(log.ok());
    EXPECT_EQ(log.value().points.at(0).bursty(), c.bursty) << c.label;
  }
  const RunModel run = run_of("logged.jsonl", "logged.requests.jsonl");
  EXPECT_TRUE(run.rows[1].bursty);
  EXPECT_FALSE(run.rows[0].bursty);
}

// A line that is not JSON is an error naming the file and line; a last line
// cut off mid-write is the end of a stream that is still being written.
TEST(Reading, BadLinesAndCutLines) {
  Outcome<EventStream> bad = parse_event_stream("{\"event\":\"phase\",\"phase\":\"warmup\"}\n{\"event\":\n{}\n", "run.jsonl");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "run.jsonl:2: not a JSON line: {\"event\":");
  EXPECT_EQ(bad.error().exit_status(), 1);
  Outcome<RequestLog> bad_log = parse_request_log("{\"point\":null}\n\nnope\n", "req.jsonl");
  ASSERT_FALSE(bad_log.ok());
  EXPECT_EQ(bad_log.error().message.rfind("req.jsonl:3: not a request line", 0), 0u) << bad_log.error().message;
  Outcome<RequestLog> array_line = parse_request_log("[1,2]\n", "req.jsonl");
  EXPECT_FALSE(array_line.ok());

  // Every prefix of a real stream reads: points so far, no error, no crash.
  const std::string whole = read_file(fixture("dominated.jsonl"));
  for (size_t n = 0; n <= whole.size(); ++n) {
    Outcome<EventStream> s = parse_event_stream(whole.substr(0, n), "prefix");
    ASSERT_TRUE(s.ok()) << n;
    (void)render_text({assemble_run("prefix", std::move(s).value(), std::nullopt)}, false);
  }
  const std::string log = read_file(fixture("open_loop.requests.jsonl")).substr(0, 4000);
  for (size_t n = 0; n <= log.size(); n += 7) ASSERT_TRUE(parse_request_log(log.substr(0, n), "prefix").ok()) << n;
}

// Unknown events and members change nothing but a note; CRLF line ends and
// blank lines are read as the harness's own.
TEST(Reading, UnknownEventsAndMembersSkipped) {
  std::string plain = read_file(fixture("engine_failed.jsonl"));
  std::string noisy;
  size_t pos = 0;
  while (pos < plain.size()) {
    size_t nl = plain.find('\n', pos);
    std::string line = plain.substr(pos, nl - pos);
    pos = nl + 1;
    line.insert(1, "\"zz_future\":{\"x\":[1,2]},");
    noisy += line + "\r\n\n{\"event\":\"heartbeat\",\"t\":1}\n";
  }
  RunModel a = run_of("engine_failed.jsonl");
  Outcome<EventStream> s = parse_event_stream(noisy, "engine_failed.jsonl");
  ASSERT_TRUE(s.ok());
  RunModel b = assemble_run("engine_failed.jsonl", std::move(s).value(), std::nullopt);
  EXPECT_EQ(b.events.skipped, a.events.skipped + 6);
  b.notes.erase(std::remove_if(b.notes.begin(), b.notes.end(),
                               [](const std::string& n) { return n.find("skipped") != std::string::npos; }),
                b.notes.end());
  EXPECT_EQ(render_text({a}, false), render_text({b}, false));
}

// A log that belongs to another run is set aside, not mixed in.
TEST(RequestLog, ForeignLogSetAside) {
  RunModel run = run_of("ok_serving.jsonl", "logged.requests.jsonl");
  EXPECT_FALSE(run.log);
  ASSERT_FALSE(run.notes.empty());
  EXPECT_NE(run.notes[0].find("is not this run's (point 0 completed 75 requests in the stream and 8 in the log)"),
            std::string::npos) << run.notes[0];
}

// A log cut short, as a full disk leaves it, is this run's log all the
// same: said to be truncated, its whole points used, the cut one left out.
TEST(RequestLog, CutShortIsTruncatedNotForeign) {
  const std::string text = read_file(fixture("logged.requests.jsonl"));
  for (const size_t keep : {text.rfind('\n', text.size() - 2) + 1, text.size() / 2}) {
    std::string cut = text.substr(0, keep);
    cut = cut.substr(0, cut.rfind('\n') + 1);  // the harness ends a cut log on a whole line
    Outcome<RequestLog> log = parse_request_log(cut, "cut.requests.jsonl");
    ASSERT_TRUE(log.ok());
    const RunModel run = assemble_run("logged.jsonl", events_of("logged.jsonl"), std::move(log).value());
    ASSERT_TRUE(run.log) << keep;
    ASSERT_FALSE(run.notes.empty()) << keep;
    bool truncated = false;
    for (const std::string& n : run.notes) {
      EXPECT_EQ(n.find("is not this run's"), std::string::npos) << n;
      truncated = truncated || n.find("the request log cut.requests.jsonl is truncated: it ends ") != std::string::npos;
    }
    EXPECT_TRUE(truncated) << keep;
  }
}

// Runs that sent different requests are flagged before anything else.
TEST(ReportText, DifferentBenchVersionsSayTheTrafficDiffered) {
  std::vector<RunModel> runs;
  runs.push_back(run_of("ok_serving.jsonl"));
  runs.push_back(run_of("ok_power.jsonl"));
  runs.push_back(run_of("cut_short.jsonl"));  // no result: its version is not known yet
  std::string text = render_text(runs, false);
  EXPECT_EQ(text.rfind("Warning: These runs sent different traffic", 0), 0u);
  EXPECT_EQ(text.find("cut_short.jsonl: "), std::string::npos);
  runs.pop_back();
  runs.pop_back();
  runs.push_back(run_of("logged.jsonl"));
  runs.back().bench_version = runs.front().bench_version;
  EXPECT_EQ(comparability(runs), "");
}

TEST(Format, Figures) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1275.96, "1276"}, {568.314, "568.3"}, {12.121, "12.12"}, {0.769273, "0.7693"}, {0.000245, "0.0002"},
               {0.0, "0"},        {29651.29, "29651"}, {2.0, "2"},       {-3.25, "-3.25"},      {1e9, "1000000000"}};
  for (const Case& c : cases) EXPECT_EQ(fmt(c.v), c.text) << c.v;
}

TEST(Options, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"a.jsonl"}, ""},
      {{"a.jsonl", "b.jsonl", "--requests", "ra", "--label", "A", "--label", "B", "--html", "o.html"}, ""},
      {{"--", "--odd-name.jsonl"}, ""},
      {{}, "no event stream given"},
      {{"a.jsonl", "--colour"}, "unknown option --colour"},
      {{"a.jsonl", "--html"}, "--html needs a value"},
      {{"a.jsonl", "--html", "x", "--html", "y"}, "--html is given twice"},
      {{"a.jsonl", "--label", "A", "--label", "B"}, "2 labels for 1 event stream(s)"},
      {{"a.jsonl", "--requests", "r1", "--requests", "r2"},
       "2 request logs for 1 event stream(s): each --requests belongs to one run, in order"},
      {{"-", "--requests", "-"}, "standard input ('-') can be read only once"},
      {{"a.jsonl", "b.jsonl", "--gpus", "8", "--gpus", "1", "--gpu-hour-cost", "2.49"}, ""},
      {{"a.jsonl", "--gpus", "0"}, "--gpus needs a whole number of GPUs (1 or more), not '0'"},
      {{"a.jsonl", "--gpus", "1.5"}, "--gpus needs a whole number of GPUs (1 or more), not '1.5'"},
      {{"a.jsonl", "--gpus", "2", "--gpus", "2"},
       "2 GPU counts for 1 event stream(s): each --gpus belongs to one run, in order"},
      {{"a.jsonl", "--gpu-hour-cost", "free"}, "--gpu-hour-cost needs a price in USD above 0, not 'free'"},
      {{"a.jsonl", "--gpu-hour-cost", "-1"}, "--gpu-hour-cost needs a price in USD above 0, not '-1'"},
  };
  for (const Case& c : cases) {
    Outcome<Options> o = parse_options(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(o.ok()) << (o.ok() ? "" : o.error().message);
    } else {
      ASSERT_FALSE(o.ok()) << c.error;
      EXPECT_EQ(o.error().message, c.error);
      EXPECT_EQ(o.error().exit_status(), 2);
    }
  }
  Outcome<Options> help = parse_options(std::vector<std::string>{"a", "--bogus", "-h"});
  EXPECT_FALSE(help.ok());  // the scan stops at the first bad argument
}

}  // namespace
}  // namespace corvel::report
