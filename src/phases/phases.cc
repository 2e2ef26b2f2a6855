#include "phases/phases.h"

#include <cstdio>
#include <iostream>

#include "generator/point.h"
#include "generator/probe.h"
#include "generator/stream.h"
#include "jsonval/write.h"
#include "ladder/capacity.h"
#include "ladder/search.h"
#include "ladder/slo.h"
#include "ladder/summary.h"
#include "phases/emit.h"
#include "phases/open_loop.h"
#include "phases/pruning.h"
#include "phases/qualify.h"
#include "power/nvml.h"
#include "suite/v2.h"

namespace corvel {
namespace {

namespace v2 = suite::v2;
using Clock = std::chrono::steady_clock;

// The capacity reads have no limit of their own on an engine; a stalled one must
// not hang the run, so they get the request limit, and a body cap.
constexpr Clock::duration kCapacityLimit = std::chrono::seconds(180);
constexpr size_t kCapacityMaxBody = 16u << 20;

bool point_failed(const LadderPoint& p) {
  std::optional<double> completed = num(p.metrics, "completed");
  return !completed || *completed <= 0;
}

// The state the phases share; owned by run_inner for one call.
struct Driver {
  const Job& job;
  const Corpus& corpus;
  const RunMonitor& monitor;
  Emitter& emitter;
  HttpClient& client;
  std::ostream& err;

  ProbeOutcome probe;
  std::vector<LadderPoint> ladder;
  V4Measures measures;
  std::optional<std::string> stop_reason;
  double request_seconds = 10.0;

  uint32_t prompts(uint32_t concurrency) const {
    return prompts_for_point(concurrency, static_cast<uint32_t>(corpus.conversations.size()), request_seconds,
                             v2::kLadderPointTargetSeconds);
  }

  boost::asio::awaitable<LadderPoint> measure(uint32_t concurrency, bool bisection) {
    co_return co_await measure_point(client, job, corpus, monitor, concurrency, prompts(concurrency), bisection);
  }

  void say(const std::string& line) {
    err << line << '\n';
    err.flush();
  }

  // The ladder walk. Returns a result outcome when the walk ended the run
  // (dominated), an error when the first point completed nothing, or nothing
  // when the run goes on.
  boost::asio::awaitable<std::optional<Result<RunOutcome>>> walk_ladder(bool search) {
    std::vector<uint32_t> order = v2::progressive_order(job.max_parallel);
    size_t opening = job.max_parallel < 2 ? 1 : 2;
    for (size_t k = 0; k < order.size(); ++k) {
      uint32_t c = order[k];
      bool is_opening = k < opening;
      if (!is_opening && !search) break;
      LadderPoint point = co_await measure(c, false);
      emit_point(emitter, "ladder", point);
      if (point_failed(point)) {
        FailedPoint failed = failed_point(point);
        measures.failed_points.push_back(failed);
        if (ladder.empty()) {
          co_return Result<RunOutcome>(BenchError::engine(
              "first ladder point completed no requests; failure_counts=" + to_json(failed.failure_counts) +
              "; http_status_counts=" + to_json(failed.http_status_counts)));
        }
        stop_reason = "engine_failed";
        break;
      }
      std::optional<double> t = point_throughput(point.metrics);
      ladder.push_back(std::move(point));
      if (std::optional<PruneDecision> d = pruning_check(job, ladder, job.max_parallel)) {
        co_return Result<RunOutcome>(
            emit_dominated(emitter, job, corpus, monitor, probe, ladder, measures, *d));
      }
      if (!is_opening) {
        std::optional<double> t_max = throughput_at(ladder, job.max_parallel);
        if (t && t_max && *t_max > 0 && *t >= (1.0 - v2::kLadderPlateauGain) * *t_max) {
          stop_reason = "plateau";
          break;
        }
      }
    }
    co_return std::nullopt;
  }

  boost::asio::awaitable<void> bisection_phase() {
    emitter.phase("bisection");
    for (uint32_t step = 0; step < v2::kSloBisectionMaxSteps; ++step) {
      std::optional<uint32_t> c = next_bisection_concurrency(slo_points(ladder));
      if (!c) break;
      LadderPoint point = co_await measure(*c, true);
      emit_point(emitter, "bisection", point);
      if (point_failed(point)) {
        measures.failed_points.push_back(failed_point(point));
        break;
      }
      ladder.push_back(std::move(point));
    }
  }

  boost::asio::awaitable<void> repeats_phase(Objective objective) {
    LadderSummary summary = summarize_ladder(ladder, measures, std::nullopt);
    std::optional<uint32_t> c = repeat_concurrency(objective, ladder, summary.goodput_concurrency);
    if (!c) co_return;
    emitter.phase("repeats");
    std::vector<double> values;
    for (const LadderPoint& p : ladder) {
      if (p.concurrency != *c) continue;
      if (std::optional<double> v = primary_metric_value(objective, p.metrics, p.power)) values.push_back(*v);
      break;
    }
    // The ladder's own measurement counts as the first of the repeats.
    for (uint32_t i = 1; i < v2::kBenchRepeats; ++i) {
      LadderPoint point = co_await measure(*c, false);
      emit_point(emitter, "repeat", point);
      if (std::optional<double> v = primary_metric_value(objective, point.metrics, point.power))
        values.push_back(*v);
      measures.repeat_points.push_back(std::move(point));
    }
    if (values.size() >= 2) measures.repeat_values = std::move(values);
  }

  boost::asio::awaitable<void> capacity_phase() {
    emitter.phase("capacity");
    int p = static_cast<int>(job.profile);
    double tokens = static_cast<double>(v2::kPromptTokens[p]) + static_cast<double>(v2::kFixedOutputLen[p]);
    CapacityInputs inputs = co_await read_capacity_inputs(client, job.base_url);
    measures.capacity = compute_kv_capacity(inputs, tokens);
  }

  boost::asio::awaitable<Result<RunOutcome>> run() {
    std::optional<Objective> objective = job.objective;
    bool search = objective == Objective::serving || objective == Objective::efficiency;

    Result<Qualification> qualified = co_await qualify(job, corpus, emitter, client, err);
    if (!qualified.ok()) co_return qualified.error();
    probe = std::move(qualified->probe);
    const ProbeResult* result = probe.result ? &*probe.result : nullptr;
    if (qualified->disqualified_reason) {
      emit_disqualified(emitter, job, corpus, monitor, probe, *qualified->disqualified_reason);
      co_return RunOutcome::disqualified;
    }

    emitter.phase("ladder");
    request_seconds = estimate_request_seconds(job.profile, result);
    measures.objective = objective;
    if (std::optional<Result<RunOutcome>> ended = co_await walk_ladder(search)) co_return std::move(*ended);

    if (search) {
      co_await bisection_phase();
      co_await repeats_phase(*objective);
      co_await capacity_phase();
    }
    emit_ok(emitter, RunState{job, corpus, monitor, probe, ladder, measures, stop_reason});
    co_return RunOutcome::ok;
  }
};

}  // namespace

boost::asio::awaitable<LadderPoint> measure_point(HttpClient& client, const Job& job, const Corpus& corpus,
                                                  const RunMonitor& monitor, uint32_t concurrency,
                                                  uint32_t num_prompts, bool bisection) {
  Clock::time_point t_point = Clock::now();
  Json metrics = co_await run_point(client, job.base_url, job.model, corpus, concurrency, num_prompts);
  PointPower power = monitor.power_between(t_point, Clock::now());
  co_return LadderPoint{.power = power,
                        .metrics = std::move(metrics),
                        .concurrency = concurrency,
                        .num_prompts = num_prompts,
                        .bisection = bisection};
}

boost::asio::awaitable<Result<RunOutcome>> run_inner(const Job& job, const Corpus& corpus, const RunMonitor& monitor,
                                                     Emitter& emitter, HttpClient& client, std::ostream& err) {
  Driver d{job, corpus, monitor, emitter, client, err, {}, {}, {}, {}, 10.0};
  co_return co_await d.run();
}

std::optional<double> parse_models_answer(std::string_view body) {
  // Bound the nesting before parsing, so a hostile answer cannot make the
  // parser build an enormous tree.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : body) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > 64) return std::nullopt;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  Json answer = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) return std::nullopt;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array() || data->empty()) return std::nullopt;
  std::optional<double> len = num((*data)[0], "max_model_len");
  if (!len || *len <= 0) return std::nullopt;
  return len;
}

boost::asio::awaitable<CapacityInputs> read_capacity_inputs(HttpClient& client, std::string_view base_url) {
  CapacityInputs inputs;
  std::string base(base_url);
  if (std::optional<HttpBody> metrics = co_await client.get(base + "/metrics", kCapacityLimit, kCapacityMaxBody)) {
    CacheConfigInfo info = parse_cache_config_info(utf8_lossy(metrics->body));
    inputs.num_gpu_blocks = info.num_gpu_blocks;
    inputs.block_size = info.block_size;
  }
  if (std::optional<HttpBody> models = co_await client.get(base + "/v1/models", kCapacityLimit, kCapacityMaxBody))
    inputs.max_model_len = parse_models_answer(models->body);
  co_return inputs;
}

namespace phases {

boost::asio::awaitable<Result<void>> run(const Job& job, const Corpus& corpus, HttpClient& client,
                                         boost::asio::any_io_executor executor) {
  std::shared_ptr<GpuSampler> sampler = choose_sampler(job.gpu_ids, std::cerr);
  StdoutSink out;
  Emitter emitter(out);
  std::shared_ptr<RunMonitor> monitor = RunMonitor::start(executor, sampler, std::chrono::seconds(2));
  // The monitor is stopped on every path, an unexpected exception included.
  std::optional<Result<RunOutcome>> outcome;
  std::exception_ptr failure;
  try {
    // An if, not ?:, around co_await: g++ 12 evaluates both arms of a ?: that awaits.
    if (job.arrival) outcome.emplace(co_await run_open_loop_phases(job, corpus, *monitor, emitter, client, std::cerr));
    else outcome.emplace(co_await run_inner(job, corpus, *monitor, emitter, client, std::cerr));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await monitor->stop();
  if (failure) std::rethrow_exception(failure);
  if (!outcome->ok()) co_return outcome->error();
  co_return Ok{};
}

}  // namespace phases
}  // namespace corvel
