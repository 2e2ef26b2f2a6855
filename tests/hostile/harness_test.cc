// The real program against an engine that fails a share of every point's
// requests: the run still ends normally, with one result line whose failure
// tallies are exactly what the engine did, and no event line lost or broken.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../e2e/process.h"

namespace corvel::hostile {
namespace {

using nlohmann::json;
using namespace corvel::e2e;

std::string corpus_dir() {
  static const std::string dir = [] {
    std::string lines;
    for (int i = 0; i < 20; ++i) {
      lines += R"({"prompt":"Describe item )" + std::to_string(i) + R"( of the inventory in two short sentences."})";
      lines += "\n";
    }
    std::string path = write_temp_file("balanced.jsonl", lines);
    return path.substr(0, path.rfind('/'));
  }();
  return dir;
}

// A fast engine: a few hundred tokens take tens of milliseconds.
std::vector<std::string> fast_engine(std::vector<std::string> faults) {
  std::vector<std::string> options = {"--step-base-ms", "0.05", "--step-per-seq-ms", "0.01"};
  for (std::string& f : faults) options.insert(options.end(), {"--fault", std::move(f)});
  return options;
}

// The event stream of one run, checked line by line as a controller reads it.
struct Events {
  std::vector<json> all;
  std::vector<json> points;
  std::vector<std::string> phases;
  std::optional<json> result;
};

Events read_events(const RunResult& r) {
  Events ev;
  EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << "the last line is unfinished";
  int results = 0;
  for (const std::string& line : lines_of(r.out)) {
    json e = json::parse(line, nullptr, false);
    EXPECT_TRUE(e.is_object() && e.contains("event")) << "not an event line: " << line;
    if (!e.is_object()) continue;
    ev.all.push_back(e);
  }
  for (const json& e : ev.all) {
    if (e["event"] == "point") ev.points.push_back(e);
    if (e["event"] == "phase") ev.phases.push_back(e["phase"]);
    if (e["event"] == "result") {
      ++results;
      ev.result = e;
    }
  }
  EXPECT_EQ(results, 1);
  if (!ev.all.empty()) {
    EXPECT_EQ(ev.all.back()["event"], "result") << "the result is not the last line";
  }
  return ev;
}

RunResult run_harness(const std::string& url, json job) {
  job["baseUrl"] = url;
  job["model"] = "sim-model";
  job["profile"] = "balanced";
  std::string path = write_temp_file("job.json", job.dump());
  return run_program({harness_path(), "--job", path, "--corpus-dir", corpus_dir()});
}

int64_t sum_counts(const json& counts) {
  int64_t n = 0;
  for (const auto& [k, v] : counts.items()) n += v.get<int64_t>();
  return n;
}

// Request numbers from the first point's first request on, picked by `pick`,
// as one fault selector (warm-up takes 0-4, the probe 5).
std::string on_requests(const std::string& fault, bool (*pick)(int)) {
  std::string sel = fault + "@req:";
  for (int r = 6; r < 3000; ++r) {
    if (pick(r)) sel += std::to_string(r) + ",";
  }
  sel.pop_back();
  return sel;
}
bool refused(int r) { return r % 5 == 0; }
bool cut(int r) { return r % 7 == 3; }
bool undone(int r) { return r % 11 == 4; }
bool float_usage(int r) { return r % 13 == 2; }

// Faults placed on known request numbers: every point's tallies in its event
// and in the result are exactly what the engine did to its range of requests.
// Lines without [DONE] or with usage as a float still count as completed, and
// an invalid UTF-8 line before every answer changes nothing.
TEST(HostileRun, ExactFailureTalliesReachEveryPointAndTheResult) {
  SimEngine sim(fast_engine({on_requests("http_error=500,64", refused), on_requests("cut_after=3", cut),
                             on_requests("no_done", undone), on_requests("usage_float", float_usage), "non_utf8"}));
  ASSERT_TRUE(sim.ok());
  RunResult r = run_harness(sim.url(), {{"objective", "interactive"}, {"maxParallel", 4}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("harness failure"), std::string::npos) << r.err;
  Events ev = read_events(r);
  EXPECT_EQ(ev.phases, (std::vector<std::string>{"warmup", "probe", "ladder"}));
  ASSERT_EQ(ev.points.size(), 2u);
  ASSERT_TRUE(ev.result.has_value());
  EXPECT_EQ((*ev.result)["status"], "ok");
  const json& ladder = (*ev.result)["metrics"]["ladder"];
  ASSERT_EQ(ladder.size(), 2u);

  int first = 6;
  for (size_t i = 0; i < ev.points.size(); ++i) {
    const json& p = ev.points[i];
    const int n = p["num_prompts"].get<int>();
    int64_t http = 0, interrupted = 0;
    for (int q = first; q < first + n; ++q) {
      if (refused(q)) ++http;
      else if (cut(q)) ++interrupted;
    }
    first += n;
    json failures = {{"connection_interrupted", interrupted}, {"http_error", http}};
    json statuses = {{"500", http}};
    SCOPED_TRACE("point at concurrency " + p["concurrency"].dump());
    EXPECT_EQ(p["summary"]["failure_counts"], failures);
    EXPECT_EQ(p["summary"]["http_status_counts"], statuses);
    EXPECT_EQ(p["summary"]["completed"].get<double>(), static_cast<double>(n - http - interrupted));
    EXPECT_EQ(ladder[i]["result"]["failure_counts"], failures);
    EXPECT_EQ(ladder[i]["result"]["http_status_counts"], statuses);
    EXPECT_EQ(ladder[i]["result"]["num_prompts"], n);
    EXPECT_EQ(ladder[i]["result"]["completed"], n - http - interrupted);
  }
  EXPECT_EQ(ev.points[0]["concurrency"], 1);
  EXPECT_EQ(ev.points[1]["concurrency"], 4);
}

// Faults drawn by share on every request of a searching run (ladder, bisection,
// repeats): each point accounts for all its requests, every point event has its
// record in the result, and the run ends ok.
TEST(HostileRun, SharedFaultsOnEveryPointOfASearchingRun) {
  // The seed fixes which requests are hit; with seed 1 the probe (request 5)
  // is spared, so the run gets past it.
  std::vector<std::string> options = fast_engine({"cut_after=2@share:0.2", "http_error=500,128@share:0.1",
                                                  "no_done@share:0.1", "non_utf8"});
  options.insert(options.end(), {"--seed", "1"});
  SimEngine sim(options);
  ASSERT_TRUE(sim.ok());
  RunResult r = run_harness(sim.url(), {{"objective", "serving"}, {"maxParallel", 8}});
  EXPECT_EQ(r.status, 0) << r.err;
  Events ev = read_events(r);
  ASSERT_TRUE(ev.result.has_value());
  EXPECT_EQ((*ev.result)["status"], "ok");
  EXPECT_EQ(ev.phases, (std::vector<std::string>{"warmup", "probe", "ladder", "bisection", "repeats", "capacity"}));
  const json& m = (*ev.result)["metrics"];

  std::vector<json> measured;  // ladder and bisection points, in order
  size_t repeats = 0;
  int64_t failed_requests = 0;
  for (const json& p : ev.points) {
    SCOPED_TRACE(p.dump());
    const json& s = p["summary"];
    const int64_t failures = sum_counts(s["failure_counts"]);
    failed_requests += failures;
    EXPECT_EQ(static_cast<int64_t>(s["completed"].get<double>()) + failures, p["num_prompts"].get<int64_t>());
    for (const auto& [reason, count] : s["failure_counts"].items()) {
      EXPECT_TRUE(reason == "connection_interrupted" || reason == "http_error") << reason;
    }
    EXPECT_EQ(s["http_status_counts"].value("500", 0), s["failure_counts"].value("http_error", 0));
    if (p["phase"] == "repeat") ++repeats;
    else measured.push_back(p);
  }
  EXPECT_GT(failed_requests, 0);
  ASSERT_EQ(m["ladder"].size(), measured.size());
  for (size_t i = 0; i < measured.size(); ++i) {
    EXPECT_EQ(m["ladder"][i]["concurrency"], measured[i]["concurrency"]);
    EXPECT_EQ(m["ladder"][i]["result"]["failure_counts"], measured[i]["summary"]["failure_counts"]);
    EXPECT_EQ(m["ladder"][i]["result"]["num_prompts"], measured[i]["num_prompts"]);
  }
  EXPECT_TRUE(m["failed_points"].empty());
  EXPECT_EQ(m["repeats"]["attempts"].size(), repeats);
}

}  // namespace
}  // namespace corvel::hostile
