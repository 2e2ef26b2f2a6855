// The phase sequence against a scripted engine: every stop of the ladder, the
// bisection, repeats and capacity, without a network. Each case is an engine
// model (what a point at concurrency c measures) and the run it must produce.
#include <algorithm>
#include <functional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "generator/probe.h"
#include "ladder/point_metrics.h"
#include "phases/phases.h"
#include "power/sampler.h"

namespace corvel {
namespace {

// What one point at a concurrency measures: every request alike.
struct Shape {
  bool completes = true;
  double tokens_per_s = 100;
  double ttft_ms = 50;
  double tpot_ms = 10;
  bool out_of_descriptors = false;  // every connection fails on this machine (EMFILE), not at the engine
  bool no_loops = false;            // the point's event loops get no descriptors: nothing is sent
};
using Model = std::function<Shape(uint32_t concurrency)>;

// The order in which the engine prepared each point and observers heard it start.
std::vector<std::string> start_trace;

class ScriptedEngine final : public Engine {
 public:
  ScriptedEngine(Model model, std::optional<CapacityInputs> capacity, const Corpus& corpus)
      : model_(std::move(model)), capacity_(capacity), corpus_(corpus) {}

  // The warm-up is the model at concurrency 0.
  boost::asio::awaitable<std::vector<RequestRecord>> warmup() override {
    co_return std::vector<RequestRecord>{RequestRecord{.sample = sample(model_(0), 100)}};
  }

  boost::asio::awaitable<ProbeRun> probe(double, uint32_t max_tokens) override {
    RequestSample s = sample(model_(1), max_tokens);
    Result<ProbeOutcome> outcome = probe_outcome(corpus_, s);
    co_return ProbeRun{RequestRecord{.sample = s}, std::move(outcome)};
  }

  boost::asio::awaitable<PointRun> point(uint32_t concurrency, uint32_t num_prompts, PointProgress*,
                                         const ClockStarted& clock_started) override {
    start_trace.push_back("prepared c=" + std::to_string(concurrency));
    clock_started();
    Shape shape = model_(concurrency);
    PointRun run;
    if (shape.no_loops) {
      run.harness_error = BenchError::usage("the harness ran short of its own resources: reactor epoll: Too many "
                                            "open files. Raise the open-file limit (`ulimit -n`) or lower the "
                                            "concurrency (maxParallel, arrival.maxConcurrency)");
      co_return run;
    }
    for (uint32_t i = 0; i < num_prompts; ++i)
      run.requests.push_back(RequestRecord{.index = i, .sample = sample(shape, 100)});
    double tokens = shape.completes ? 100.0 * num_prompts : 0;
    run.duration_s = shape.completes ? tokens / shape.tokens_per_s : 1.0;
    co_return run;
  }

  boost::asio::awaitable<CapacityInputs> capacity() override { co_return capacity_.value_or(CapacityInputs{}); }

  boost::asio::awaitable<OpenLoopRun> open_loop_point(std::vector<double>, std::optional<uint32_t>, PointProgress*,
                                                      const ClockStarted&) override {
    co_return OpenLoopRun{};
  }

 private:
  static RequestSample sample(const Shape& shape, uint32_t tokens) {
    RequestSample s;
    if (shape.out_of_descriptors) {
      s.failure_reason = RequestFailureReason::connection_failed;
      s.os_error = "Too many open files";
      s.local_shortage = true;
      return s;
    }
    if (!shape.completes) {
      s.failure_reason = RequestFailureReason::connection_failed;
      return s;
    }
    s.ok = true;
    s.ttft_ms = shape.ttft_ms;
    s.tpot_ms = shape.tpot_ms;
    s.e2el_ms = shape.ttft_ms + shape.tpot_ms * (tokens - 1);
    s.itl_ms.assign(tokens - 1, shape.tpot_ms);
    s.output_tokens = tokens;
    return s;
  }

  Model model_;
  std::optional<CapacityInputs> capacity_;
  const Corpus& corpus_;
};

// Counts what the driver tells an observer.
struct Watcher final : RunObserver {
  std::vector<std::string> seen;
  std::vector<Json> environments;  // what on_result_written carried
  void on_result_written(const Json& environment) override { environments.push_back(environment); }
  void on_point_start(const PointInfo& p, const PointProgress&) override {
    start_trace.push_back("start c=" + std::to_string(p.concurrency));
    seen.push_back(std::string(p.phase) + "#" + std::to_string(p.ordinal) + "@" + std::to_string(p.concurrency));
  }
  void on_bisection_step(uint32_t step, uint32_t holds, uint32_t fails, uint32_t c) override {
    seen.push_back("step" + std::to_string(step) + ":" + std::to_string(holds) + "<" + std::to_string(c) + "<" +
                   std::to_string(fails));
  }
};

struct CaptureSink final : LineSink {
  std::vector<nlohmann::json> lines;
  void write_line(std::string_view line) override { lines.push_back(nlohmann::json::parse(line)); }
};

struct Outcome {
  std::vector<std::string> points;  // "phase@c" of every point event
  std::string status;               // of the result event; "" when none
  nlohmann::json metrics;           // of the result event
  nlohmann::json columns;
  std::string error;                // the run's error, when it failed
  std::vector<std::string> observed;
  std::vector<Json> environments;
};

const Corpus& test_corpus() {
  static Corpus corpus;
  if (corpus.conversations.empty()) {
    corpus.id = "bench-v2:balanced@0000000000000000";
    corpus.conversations.assign(1000, "Say something.");
    corpus.probe_prompt = "Probe.";
  }
  return corpus;
}

Outcome run_case(const std::string& job_text, Model model, std::optional<CapacityInputs> capacity) {
  Result<Job> job = Job::parse_json(job_text);
  EXPECT_TRUE(job.ok()) << (job.ok() ? "" : job.error().display());
  boost::asio::io_context ioc;
  ScriptedEngine engine(std::move(model), capacity, test_corpus());
  CaptureSink sink;
  Emitter emitter(sink);
  Watcher watcher;
  std::ostringstream err;
  std::optional<Result<RunOutcome>> r;
  PointProgress progress;
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto monitor = RunMonitor::start(ioc.get_executor(), std::make_shared<NullSampler>(), std::chrono::seconds(2));
    r.emplace(co_await run_closed_loop_phases(*job, test_corpus(), *monitor, emitter, engine, err, watcher, progress));
    co_await monitor->stop();
  };
  boost::asio::co_spawn(ioc, task(), [](std::exception_ptr ep) {
    if (ep) std::rethrow_exception(ep);
  });
  ioc.run();
  Outcome out;
  EXPECT_TRUE(r.has_value());
  if (r && !r->ok()) out.error = r->error().display();
  for (const auto& line : sink.lines) {
    if (line["event"] == "point")
      out.points.push_back(line["phase"].get<std::string>() + "@" + std::to_string(line["concurrency"].get<int>()));
    if (line["event"] == "result") {
      out.status = line["status"];
      out.metrics = line["metrics"];
      out.columns = line["columns"];
    }
  }
  out.observed = std::move(watcher.seen);
  out.environments = std::move(watcher.environments);
  return out;
}

std::string job(const std::string& objective, int max_parallel, const std::string& extra = "") {
  return R"({"baseUrl":"http://127.0.0.1:9","model":"m","profile":"balanced","objective":")" + objective +
         R"(","maxParallel":)" + std::to_string(max_parallel) + extra + "}";
}

// Sixteen streams saturate the engine; the SLO holds up to `slo_limit`.
Model saturating(uint32_t slo_limit) {
  return [slo_limit](uint32_t c) {
    return Shape{.tokens_per_s = 100.0 * std::min(c, 16u), .ttft_ms = c <= slo_limit ? 200.0 : 3000.0};
  };
}

// `base`, except that every connection at the concurrencies `at` fails for
// want of this machine's descriptors.
Model short_at(std::vector<uint32_t> at, Model base = saturating(1000)) {
  return [at, base](uint32_t c) {
    if (std::find(at.begin(), at.end(), c) != at.end()) return Shape{.out_of_descriptors = true};
    return base(c);
  };
}

using Points = std::vector<std::string>;

TEST(PhaseSequence, Table) {
  const CapacityInputs cache{.num_gpu_blocks = 1000, .block_size = 16, .max_model_len = 4096};
  struct Case {
    std::string name;
    std::string job;
    Model model;
    std::optional<CapacityInputs> capacity;
    Points points;
    std::string status;     // "" when the run fails without a result
    std::string truncated;  // metrics.truncated, "" for null
    std::string error;      // part of the run's error
  };
  const std::vector<Case> cases = {
      {"serving plateaus at 16, bisects towards the SLO edge at 40, repeats the goodput point, reads capacity",
       job("serving", 128), saturating(40), cache,
       {"ladder@1", "ladder@128", "ladder@2", "ladder@4", "ladder@8", "ladder@16", "bisection@72", "bisection@44",
        "bisection@30", "repeat@16", "repeat@16"},
       "ok", "plateau", ""},
      {"throughput measures the opening points only", job("throughput", 64), saturating(1000), cache,
       {"ladder@1", "ladder@64"}, "ok", "", ""},
      {"a ceiling of 1 has one opening point", job("interactive", 1), saturating(1000), cache, {"ladder@1"}, "ok", "",
       ""},
      {"first point completing nothing fails the run with no result", job("serving", 8),
       [](uint32_t) { return Shape{.completes = false}; }, cache, {"ladder@1"}, "", "",
       "first ladder point completed no requests"},
      {"a later point completing nothing truncates the ladder", job("serving", 8),
       [](uint32_t c) { return c >= 8 ? Shape{.completes = false} : Shape{.tokens_per_s = 100.0 * c}; }, cache,
       {"ladder@1", "ladder@8", "repeat@1", "repeat@1"}, "ok", "engine_failed", ""},
      {"capacity the engine does not report stays absent", job("serving", 4), saturating(1000), std::nullopt,
       {"ladder@1", "ladder@4", "ladder@2", "repeat@4", "repeat@4"}, "ok", "", ""},
      {"an incumbent far ahead prunes the run to dominated", job("throughput", 64,
       R"(,"pruning":{"margin":0.1,"bars":{"tokens_per_sec_multi":1000000},"incumbents":{"tokens_per_sec_multi":7}})"),
       saturating(1000), cache, {"ladder@1", "ladder@64"}, "dominated", "dominated", ""},
      {"a probe slower than the profile's cap disqualifies", job("serving", 8),
       [](uint32_t) { return Shape{.ttft_ms = 1e6}; }, cache, {}, "disqualified", "", ""},
      // This machine running out of descriptors ends the run as the harness's
      // failure wherever it happens: the point is never written as the
      // engine's, and no result follows.
      {"the warm-up short of descriptors", job("serving", 8), short_at({0}), cache, {}, "", "",
       "the harness ran short of its own resources at the warm-up: 1 of 1 requests could not open a connection "
       "(Too many open files)"},
      {"the probe short of descriptors", job("serving", 8), short_at({1}), cache, {}, "", "",
       "ran short of its own resources at the probe"},
      {"a later ladder point short of descriptors", job("serving", 8), short_at({8}), cache,
       {"ladder@1"}, "", "", "ran short of its own resources at c=8"},
      {"a bisection point short of descriptors", job("serving", 128), short_at({72}, saturating(40)), cache,
       {"ladder@1", "ladder@128", "ladder@2", "ladder@4", "ladder@8", "ladder@16"}, "", "",
       "ran short of its own resources at c=72"},
      {"a point whose loops get no descriptors ends the run in their words", job("serving", 8),
       [](uint32_t c) { return c == 8 ? Shape{.no_loops = true} : saturating(1000)(c); }, cache, {"ladder@1"}, "", "",
       "usage error: the harness ran short of its own resources: reactor epoll: Too many open files. Raise the "
       "open-file limit (`ulimit -n`) or lower the concurrency (maxParallel, arrival.maxConcurrency)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = run_case(c.job, c.model, c.capacity);
    EXPECT_EQ(out.points, c.points);
    EXPECT_EQ(out.status, c.status);
    if (!c.error.empty()) {
      EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
    }
    if (!c.status.empty() && c.status != "disqualified") {
      const nlohmann::json& t = out.metrics["truncated"];
      EXPECT_EQ(t.is_null() ? "" : t.get<std::string>(), c.truncated) << out.metrics.dump();
    }
    // Whoever explains the machine's warnings hears of them once per result
    // line, with what that line carries; a run without a result tells nothing.
    if (c.status.empty()) {
      EXPECT_TRUE(out.environments.empty());
    } else {
      ASSERT_EQ(out.environments.size(), 1u);
      EXPECT_EQ(out.environments[0], out.metrics["env_quality"]);
      EXPECT_TRUE(out.environments[0]["warnings"].is_array());
    }
  }
}

// The figures of the result come from the scripted points: the SLO edge and
// the capacity the engine reported.
TEST(PhaseSequence, ServingResultFigures) {
  const CapacityInputs cache{.num_gpu_blocks = 1000, .block_size = 16, .max_model_len = 4096};
  Outcome out = run_case(job("serving", 128), saturating(40), cache);
  ASSERT_EQ(out.status, "ok");
  EXPECT_EQ(out.columns["c_slo_max"], 30);
  EXPECT_EQ(out.metrics["capacity"]["kv_capacity"], 3.0);
  // The observer hears every point with its ordinal and the interval each
  // bisection step narrows.
  EXPECT_EQ(out.observed[5], "ladder#5@16");
  EXPECT_EQ(out.observed[6], "step1:16<72<128");
  EXPECT_EQ(out.observed[8], "step2:16<44<72");
  EXPECT_EQ(out.observed[10], "step3:16<30<44");
}

// Observers hear of a point as its clock starts, once its requests are
// prepared: preparing them (images encoded on every core) is not the point's
// load, and must not be metered as a busy harness.
TEST(PhaseSequence, PointStartsWithItsClock) {
  start_trace.clear();
  run_case(job("throughput", 4), saturating(1000), std::nullopt);
  EXPECT_EQ(start_trace, (std::vector<std::string>{"prepared c=1", "start c=1", "prepared c=4", "start c=4"}));
}

}  // namespace
}  // namespace corvel
