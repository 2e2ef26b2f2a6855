#include "phases/network_engine.h"

#include "generator/open_loop.h"
#include "generator/point.h"
#include "generator/probe.h"
#include "generator/stream.h"
#include "jsonval/jsonval.h"
#include "ladder/capacity.h"

namespace corvel {
namespace {

// The capacity reads have no limit of their own on an engine; a stalled one must
// not hang the run, so they get the request limit, and a body cap.
constexpr Clock::duration kCapacityLimit = kRequestLimit;
constexpr size_t kCapacityMaxBody = 16u << 20;

}  // namespace

boost::asio::awaitable<std::vector<RequestRecord>> NetworkEngine::warmup() {
  co_return co_await corvel::warmup(client_, job_.base_url, job_.model, corpus_);
}

boost::asio::awaitable<ProbeRun> NetworkEngine::probe(double budget_ms, uint32_t max_tokens) {
  co_return co_await run_probe_record(client_, job_.base_url, job_.model, corpus_, budget_ms, max_tokens,
                                      kRequestLimit);
}

boost::asio::awaitable<PointRun> NetworkEngine::point(uint32_t concurrency, uint32_t num_prompts,
                                                      PointProgress* progress, const ClockStarted& clock_started) {
  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
  const PointOptions options{.progress = progress, .clock_started = clock_started};
  co_return co_await run_point_records(client_, job_.base_url, job_.model, corpus_, concurrency, num_prompts,
                                       options);
}

boost::asio::awaitable<CapacityInputs> NetworkEngine::capacity() {
  co_return co_await read_capacity_inputs(client_, job_.base_url);
}

boost::asio::awaitable<OpenLoopRun> NetworkEngine::open_loop_point(std::vector<double> offsets_s,
                                                                   std::optional<uint32_t> max_concurrency,
                                                                   PointProgress* progress,
                                                                   const ClockStarted& clock_started) {
  co_return co_await run_open_loop(client_, job_.base_url, job_.model, corpus_, offsets_s, max_concurrency,
                                   kRequestLimit, progress, clock_started);
}

boost::asio::awaitable<OpenLoopRun> NetworkEngine::trace_point(const TraceReplay& replay,
                                                               std::optional<uint32_t> max_concurrency,
                                                               PointProgress* progress,
                                                               const ClockStarted& clock_started) {
  // Every body is built before the clock starts; each prompt is dropped once
  // its body holds it, so the replay keeps one copy of its text.
  std::vector<ScheduledRequest> requests;
  requests.reserve(replay.trace.lines.size());
  for (uint32_t i = 0; i < replay.trace.lines.size(); ++i) {
    const std::string prompt = replay.prompts.prompt(i);
    Result<PreparedRequest> r =
        prepare_request(corpus_, job_.base_url, job_.model, prompt, replay.trace.lines[i].output_length);
    if (r.ok()) requests.push_back({std::move(r).value(), i, replay.offsets_s[i]});
  }
  co_return co_await run_open_loop_prepared(client_, std::move(requests), max_concurrency, kRequestLimit, progress,
                                            clock_started);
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

}  // namespace corvel
