// The comparison of runs on what the harness really wrote: two runs of one
// simulated engine, and a run of an engine 1.5 times slower per step
// (fixtures/make_compare_runs.sh).
#include "report/compare.h"

#include <gtest/gtest.h>

#include <set>

#include "program.h"
#include "report/events.h"
#include "report/requests.h"
#include "report/text.h"

namespace corvel::report {
namespace {

using RunModel = Run;
using testing::fixture;
using testing::read_file;

RunModel run_of(const std::string& name, bool with_log = true) {
  Outcome<EventStream> s = parse_event_stream(read_file(fixture(name + ".jsonl")), name);
  EXPECT_TRUE(s.ok());
  std::optional<RequestLog> l;
  if (with_log) {
    Outcome<RequestLog> r = parse_request_log(read_file(fixture(name + ".requests.jsonl")), name);
    EXPECT_TRUE(r.ok());
    if (r.ok()) l = std::move(r).value();
  }
  return assemble_run(name, std::move(s).value(), std::move(l));
}

Comparison compare(const std::string& first, const std::string& other, bool logs = true) {
  std::vector<RunModel> runs;
  runs.push_back(run_of(first, logs));
  runs.push_back(run_of(other, logs));
  std::vector<Comparison> c = compare_runs(runs);
  EXPECT_EQ(c.size(), 1u);
  return c.empty() ? Comparison{} : c[0];
}

// Two runs of the same engine differ only by noise: no row may claim a change,
// and every figure from the request log carries its interval.
TEST(Comparison, SameEngineTwiceShowsNoClearDifferenceOnEveryRow) {
  const Comparison c = compare("compare_same_a", "compare_same_b");
  std::set<std::string> points;
  for (const ComparedFigure& f : c.figures) {
    points.insert(f.where);
    EXPECT_EQ(f.change, Change::none) << f.where << " " << f.figure << ": " << f.first << " -> " << f.other << " ("
                                      << ratio_interval_text(f) << ")";
    ASSERT_TRUE(f.ratio) << f.where << " " << f.figure;
    if (f.figure != "ITL p99") {  // the cut-down logs hold no gaps
      EXPECT_TRUE(f.interval) << f.where << " " << f.figure;
      EXPECT_LE(f.ratio->low, f.ratio->value);
      EXPECT_GE(f.ratio->high, f.ratio->value);
    }
  }
  EXPECT_EQ(points, (std::set<std::string>{"c=1", "c=16", "run"}));
}

// Every step 1.5 times as long: each token takes longer and fewer come out
// per second, at every concurrency both runs measured.
TEST(Comparison, EngineOneAndAHalfTimesSlowerIsWorseOnTpotAndTokensPerSecond) {
  const Comparison c = compare("compare_same_a", "compare_slow");
  size_t judged = 0;
  for (const ComparedFigure& f : c.figures) {
    if (f.where == "run") continue;
    if (f.figure == "TPOT p50" || f.figure == "tok/s" || (f.figure == "TPOT p99" && f.ratio && f.ratio->bounded())) {
      ++judged;
      EXPECT_EQ(f.change, Change::worse) << f.where << " " << f.figure << ": " << f.first << " -> " << f.other << " ("
                                         << ratio_interval_text(f) << ")";
      ASSERT_TRUE(f.ratio);
      if (f.lower_is_better) EXPECT_GT(f.ratio->low, 1.0) << f.where << " " << f.figure;
      else EXPECT_LT(f.ratio->high, 1.0) << f.where << " " << f.figure;
    }
  }
  EXPECT_EQ(judged, 5u);  // TPOT p50 and tok/s at both points, TPOT p99 at c=16 (1000 requests)
}

// A stream of closed-loop points (concurrency, p99 TPOT) and its c_slo_max.
RunModel ladder_run(const std::string& label, std::vector<std::pair<int, double>> points, int c_slo_max) {
  std::string stream;
  for (const auto& [c, tpot] : points)
    stream += "{\"event\":\"point\",\"phase\":\"ladder\",\"concurrency\":" + std::to_string(c) +
              ",\"num_prompts\":100,\"summary\":{\"completed\":100,\"p99_tpot_ms\":" + std::to_string(tpot) +
              ",\"output_throughput\":" + std::to_string(100 * c) + "}}\n";
  stream += "{\"event\":\"result\",\"status\":\"ok\",\"bench_version\":\"bench-v2:balanced@1\",\"columns\":"
            "{\"c_slo_max\":" + std::to_string(c_slo_max) + "},\"metrics\":{}}\n";
  Outcome<EventStream> e = parse_event_stream(stream, label);
  EXPECT_TRUE(e.ok());
  return assemble_run(label, std::move(e).value(), std::nullopt);
}

// c_slo_max lies between the highest load that held and the lowest above it
// that broke: the ratio's interval is the widest the two brackets allow, and
// a load above which nothing broke leaves it open.
TEST(Comparison, CSloMaxFromTheBracketsOfHeldAndBroken) {
  struct Case {
    const char* label;
    RunModel b;
    double ratio, low, high;
    Change change;
  } cases[] = {
      {"4 times as many streams", ladder_run("b", {{1, 10}, {32, 20}, {64, 80}}, 32), 4, 2, 8, Change::better},
      {"the same bracket", ladder_run("b", {{1, 10}, {8, 20}, {16, 80}}, 8), 1, 0.5, 2, Change::none},
      {"nothing broke above", ladder_run("b", {{1, 10}, {32, 20}}, 32), 4, 2, kOpen, Change::better},
  };
  for (Case& c : cases) {
    std::vector<RunModel> runs;
    runs.push_back(ladder_run("a", {{1, 10}, {8, 20}, {16, 80}}, 8));
    runs.push_back(std::move(c.b));
    const Comparison cmp = compare_runs(runs)[0];
    const ComparedFigure* f = nullptr;
    for (const ComparedFigure& x : cmp.figures)
      if (x.figure == "c_slo_max") f = &x;
    ASSERT_NE(f, nullptr) << c.label;
    ASSERT_TRUE(f->ratio) << c.label;
    EXPECT_DOUBLE_EQ(f->ratio->value, c.ratio) << c.label;
    EXPECT_DOUBLE_EQ(f->ratio->low, c.low) << c.label;
    EXPECT_DOUBLE_EQ(f->ratio->high, c.high) << c.label;
    EXPECT_EQ(f->change, c.change) << c.label;
  }
}

// A run whose repeats spread widely widens the noise threshold to twice
// their coefficient of variation, and a load measured several times takes its
// throughput's interval from those measurements.
TEST(Comparison, RepeatsWidenTheNoiseAndGiveTheThroughputItsInterval) {
  std::vector<RunModel> runs;
  runs.push_back(run_of("ok_power", false));  // repeats spread 4.97 %
  runs.push_back(run_of("ok_power", false));
  const Comparison c = compare_runs(runs)[0];
  EXPECT_DOUBLE_EQ(c.noise, 2 * 0.0497);
  EXPECT_NE(c.noise_source.find("repeats"), std::string::npos) << c.noise_source;
  size_t repeated = 0;
  for (const ComparedFigure& f : c.figures)
    if (f.figure == "tok/s" && f.interval) {
      ++repeated;
      EXPECT_LT(f.ratio->low, 1.0);
      EXPECT_GT(f.ratio->high, 1.0);
      EXPECT_EQ(f.change, Change::none);
    }
  EXPECT_GE(repeated, 1u) << "the repeated load's throughput has an interval without a request log";
}

// Without request logs the ratios still show, but no interval can be given,
// so nothing earns a verdict.
TEST(Comparison, WithoutRequestLogsNoFigureEarnsAVerdict) {
  const Comparison c = compare("compare_same_a", "compare_slow", false);
  ASSERT_FALSE(c.figures.empty());
  for (const ComparedFigure& f : c.figures) {
    if (f.where == "run") continue;
    EXPECT_FALSE(f.interval) << f.where << " " << f.figure;
    EXPECT_EQ(ratio_interval_text(f), "-");
    EXPECT_EQ(f.change, Change::none) << f.where << " " << f.figure;
  }
}

// The terminal's section: its verdict words, the threshold stated, the method
// under the table, and different traffic said before the figures.
TEST(Comparison, TextSaysTheThresholdTheMethodAndDifferentTrafficFirst) {
  std::vector<RunModel> runs;
  runs.push_back(run_of("compare_same_a"));
  runs.push_back(run_of("compare_slow"));
  runs[1].bench_version = "bench-v2:other";
  const std::string text = render_text(runs, false);
  const size_t at = text.find("\nComparison (each run against the first, compare_same_a)\n");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string section = text.substr(at);
  const size_t traffic = section.find("Different traffic: These runs sent different traffic");
  const size_t table = section.find("point  figure");
  ASSERT_NE(traffic, std::string::npos) << section;
  EXPECT_LT(traffic, table);
  EXPECT_NE(section.find("a change counts beyond " + std::to_string(static_cast<int>(kRunNoise * 100)) + " %"),
            std::string::npos);
  EXPECT_NE(section.find(" worse\n"), std::string::npos);
  EXPECT_NE(section.find("ratio = run / first run; 95 % intervals:"), std::string::npos);
}

}  // namespace
}  // namespace corvel::report
