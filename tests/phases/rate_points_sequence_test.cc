// The open-loop run against a scripted engine: the listed rates, a first rate
// that completes nothing, the rate bisection, disqualification, a cap that
// holds requests back, most requests failing fast, the GPUs' draw and the
// machine's warnings, and a fault that ends the run. No network and no
// waiting: the engine answers each rate point at once.
#include <functional>
#include <sstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "generator/probe.h"
#include "phases/rate_points.h"
#include "power/sampler.h"

namespace corvel {
namespace {

// What every request of a rate point meets.
struct RateShape {
  double failing_share = 0;  // the first of this share of requests fail at once with 503
  double ttft_ms = 100;
  double tpot_ms = 10;
  bool cap_holds = false;  // a cap keeps each request waiting 0.5 s more than the one before
  bool fault = false;      // the engine's machinery breaks
};
using RateModel = std::function<RateShape(double rate)>;

// The order in which the engine prepared each rate point and observers heard it start.
std::vector<std::string> start_trace;

class ScriptedRates final : public Engine {
 public:
  ScriptedRates(RateModel model, double probe_ttft_ms, const Corpus& corpus)
      : model_(std::move(model)), probe_ttft_ms_(probe_ttft_ms), corpus_(corpus) {}

  boost::asio::awaitable<std::vector<RequestRecord>> warmup() override { co_return std::vector<RequestRecord>{}; }

  boost::asio::awaitable<ProbeRun> probe(double, uint32_t max_tokens) override {
    RequestSample s = completed(probe_ttft_ms_, 10, max_tokens);
    co_return ProbeRun{RequestRecord{.sample = s}, probe_outcome(corpus_, s, null_err_)};
  }

  boost::asio::awaitable<PointRun> point(uint32_t, uint32_t, PointProgress*, const ClockStarted&) override {
    co_return PointRun{};
  }

  boost::asio::awaitable<CapacityInputs> capacity() override { co_return CapacityInputs{}; }

  // The schedule is constant, so its span gives the rate.
  boost::asio::awaitable<OpenLoopRun> open_loop_point(std::vector<double> offsets, std::optional<uint32_t> cap,
                                                      PointProgress*, const ClockStarted& clock_started) override {
    const size_t n = offsets.size();
    const double rate = n > 1 ? static_cast<double>(n - 1) / offsets.back() : 1.0;
    const RateShape shape = model_(rate);
    if (shape.fault) throw std::runtime_error("pacer broke");
    start_trace.push_back("prepared");
    clock_started();
    OpenLoopRun run;
    run.started = std::chrono::steady_clock::now();
    const auto failing = static_cast<size_t>(shape.failing_share * static_cast<double>(n));
    for (size_t i = 0; i < n; ++i) {
      OpenLoopRecord r;
      r.index = static_cast<uint32_t>(i);
      r.intended_s = r.released_s = r.sent_s = offsets[i];
      if (cap && shape.cap_holds && i > 0) {
        r.held = true;
        r.released_s = r.sent_s = offsets[i] + 0.5 * static_cast<double>(i);
      }
      r.finished = true;
      if (i < failing) {
        r.sample.failure_reason = RequestFailureReason::http_error;
        r.sample.http_status = 503;
      } else {
        r.sample = completed(shape.ttft_ms, shape.tpot_ms, 20);
      }
      r.ended_s = r.sent_s + r.sample.e2el_ms.value_or(1) / 1000.0;
      run.duration_s = std::max(run.duration_s, r.ended_s);
      run.records.push_back(std::move(r));
    }
    co_return run;
  }

 private:
  static RequestSample completed(double ttft_ms, double tpot_ms, uint32_t tokens) {
    RequestSample s;
    s.ok = true;
    s.ttft_ms = ttft_ms;
    s.tpot_ms = tpot_ms;
    s.e2el_ms = ttft_ms + tpot_ms * (tokens - 1);
    s.itl_ms.assign(tokens - 1, tpot_ms);
    s.output_tokens = tokens;
    s.max_tokens = tokens;
    return s;
  }

  RateModel model_;
  double probe_ttft_ms_;
  const Corpus& corpus_;
  std::ostringstream null_err_;
};

// A GPU that draws 200 W throughout.
struct SteadyGpu final : GpuSampler {
  std::optional<double> total_watts() override { return 200.0; }
  std::optional<std::vector<ThrottleReading>> throttle() override { return std::nullopt; }
  std::optional<double> vram_used_gb() override { return std::nullopt; }
};

struct Environments final : RunObserver {
  std::vector<Json> heard;
  void on_result_written(const Json& environment) override { heard.push_back(environment); }
  void on_rate_point_start(const RatePointInfo& p, const PointProgress&) override {
    start_trace.push_back("start " + std::to_string(p.offsets_s.size()));
  }
};

struct CaptureSink final : LineSink {
  std::vector<nlohmann::json> lines;
  void write_line(std::string_view line) override { lines.push_back(nlohmann::json::parse(line)); }
};

struct Outcome {
  std::vector<std::string> points;  // "phase@rate" of every rate_point event
  std::vector<nlohmann::json> summaries;
  std::optional<nlohmann::json> result;  // the open_loop_result line
  std::string error;                     // the run's error or fault, when it failed
  std::string err;                       // standard error's lines
  std::vector<Json> environments;
};

const Corpus& test_corpus() {
  static Corpus corpus;
  if (corpus.conversations.empty()) {
    corpus.id = "bench-v2:balanced@0000000000000000";
    corpus.conversations.assign(10, "Say something.");
    corpus.probe_prompt = "Probe.";
  }
  return corpus;
}

std::string rate_name(double r) {
  std::ostringstream o;
  o << r;
  return o.str();
}

Outcome run_case(const std::string& arrival, const RateModel& model, double probe_ttft_ms) {
  const std::string text = R"({"baseUrl":"http://127.0.0.1:9","model":"m","profile":"balanced","arrival":)" + arrival +
                           "}";
  Result<Job> job = Job::parse_json(text);
  EXPECT_TRUE(job.ok()) << (job.ok() ? "" : job.error().display());
  boost::asio::io_context ioc;
  ScriptedRates engine(model, probe_ttft_ms, test_corpus());
  CaptureSink sink;
  Emitter emitter(sink);
  Environments watcher;
  PointProgress progress;
  std::ostringstream err;
  Outcome out;
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto monitor = RunMonitor::start(ioc.get_executor(), std::make_shared<SteadyGpu>(), std::chrono::seconds(2));
    // The monitor's first reading, taken at once, is the draw of every point.
    for (int i = 0; i < 1000 && monitor->snapshot().empty(); ++i) {
      boost::asio::steady_timer t(ioc, std::chrono::milliseconds(1));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    try {
      Result<RunOutcome> r =
          co_await run_open_loop_phases(*job, test_corpus(), *monitor, emitter, engine, err, watcher, progress);
      if (!r.ok()) out.error = r.error().display();
    } catch (const std::exception& e) {
      out.error = std::string("fault: ") + e.what();
    }
    co_await monitor->stop();
  };
  boost::asio::co_spawn(ioc, task(), [](std::exception_ptr ep) {
    if (ep) std::rethrow_exception(ep);
  });
  ioc.run();
  for (const auto& line : sink.lines) {
    if (line["event"] == "rate_point") {
      out.points.push_back(line["phase"].get<std::string>() + "@" + rate_name(line["rate"].get<double>()));
      out.summaries.push_back(line["summary"]);
    }
    if (line["event"] == "open_loop_result") out.result = line;
  }
  out.err = err.str();
  out.environments = std::move(watcher.heard);
  return out;
}

// The SLO holds up to `limit` requests/s; every request completes.
RateModel edge_at(double limit) {
  return [limit](double rate) { return RateShape{.ttft_ms = rate <= limit + 1e-9 ? 100.0 : 3000.0}; };
}

TEST(OpenLoopSequence, Table) {
  struct Case {
    std::string name;
    std::string arrival;
    RateModel model;
    std::vector<std::string> points;
    std::string status;  // of open_loop_result; "" when the run ends without one
    std::optional<double> max_rate_slo;
    std::string error;   // part of the run's error, "" when none
    std::string err;     // part of standard error, "" when nothing in particular
    double probe_ttft_ms = 50;
  };
  const std::string four = R"({"rates":[1,2,4,8],"requests":10,"distribution":"constant")";
  const std::vector<Case> cases = {
      {"the listed rates, then the bisection narrows the edge between 4 and 8", four + R"(,"search":true})",
       edge_at(5), {"open_loop@1", "open_loop@2", "open_loop@4", "open_loop@8", "rate_bisection@6",
                    "rate_bisection@5", "rate_bisection@5.5"},
       "ok", 5.0, "", ""},
      {"without search, the listed rates only", four + "}", edge_at(5),
       {"open_loop@1", "open_loop@2", "open_loop@4", "open_loop@8"}, "ok", 4.0, "", ""},
      {"every rate holding leaves nothing to bisect", four + R"(,"search":true})", edge_at(100),
       {"open_loop@1", "open_loop@2", "open_loop@4", "open_loop@8"}, "ok", 8.0, "", ""},
      {"a first rate completing nothing ends the run as the engine's", four + "}",
       [](double) { return RateShape{.failing_share = 1}; }, {"open_loop@1"}, "", std::nullopt,
       "first rate point completed no requests", ""},
      {"a later rate completing nothing is a failing rate", four + "}",
       [](double r) { return RateShape{.failing_share = r >= 4 ? 1.0 : 0.0}; },
       {"open_loop@1", "open_loop@2", "open_loop@4", "open_loop@8"}, "ok", 2.0, "", ""},
      {"most requests answered with a fast 503 never hold", four + "}",
       [](double r) { return RateShape{.failing_share = r >= 2 ? 0.9 : 0.0, .ttft_ms = 5}; },
       {"open_loop@1", "open_loop@2", "open_loop@4", "open_loop@8"}, "ok", 1.0, "", ""},
      {"a probe slower than the profile's cap disqualifies before any rate", four + "}", edge_at(5), {},
       "disqualified", std::nullopt, "", "recipe disqualified", 1e6},
      {"a cap that holds requests back says so", R"({"rates":[4],"requests":10,"distribution":"constant",)"
                                                 R"("maxConcurrency":2})",
       [](double) { return RateShape{.cap_holds = true}; }, {"open_loop@4"}, "ok", std::nullopt, "",
       "the maxConcurrency cap of 2 kept requests waiting"},
      {"a fault of the engine's machinery ends the run with it", four + "}",
       [](double r) { return RateShape{.fault = r >= 2}; }, {"open_loop@1"}, "", std::nullopt,
       "fault: pacer broke", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = run_case(c.arrival, c.model, c.probe_ttft_ms);
    EXPECT_EQ(out.points, c.points);
    if (c.error.empty()) {
      EXPECT_EQ(out.error, "");
    } else {
      EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
    }
    if (!c.err.empty()) {
      EXPECT_NE(out.err.find(c.err), std::string::npos) << out.err;
    }
    // Every rate point carries the GPUs' draw over it and what it bought.
    for (const nlohmann::json& s : out.summaries) {
      EXPECT_EQ(s["avg_power_w"], 200.0) << s.dump();
      EXPECT_DOUBLE_EQ(s["tps_per_watt"].get<double>(), s["output_throughput"].get<double>() / 200.0);
    }
    if (c.status.empty()) {
      EXPECT_FALSE(out.result.has_value());
      EXPECT_TRUE(out.environments.empty());
      continue;
    }
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ((*out.result)["status"], c.status);
    const nlohmann::json& max = (*out.result)["max_rate_slo"];
    EXPECT_EQ(max.is_null() ? std::nullopt : std::optional<double>(max.get<double>()), c.max_rate_slo);
    // The machine's warnings are judged and told as for a closed-loop result.
    EXPECT_EQ((*out.result)["env_warnings"], nlohmann::json::array());
    ASSERT_EQ(out.environments.size(), 1u);
    EXPECT_TRUE(out.environments[0]["warnings"].is_array());
  }
}

// Observers hear of a rate point as its clock starts, once its requests are
// prepared, with the whole schedule.
TEST(OpenLoopSequence, RatePointStartsWithItsClock) {
  start_trace.clear();
  run_case(R"({"rates":[1,2],"requests":10,"distribution":"constant"})", edge_at(5), 50);
  EXPECT_EQ(start_trace, (std::vector<std::string>{"prepared", "start 10", "prepared", "start 10"}));
}

}  // namespace
}  // namespace corvel
