#include "phases/network_engine.h"

#include <algorithm>
#include <iostream>
#include <type_traits>

#include "generator/open_loop.h"

#include "generator/conversation.h"
#include "generator/point.h"
#include "generator/probe.h"
#include "generator/request.h"
#include "generator/session_point.h"
#include "generator/stream.h"
#include "jsonval/jsonval.h"
#include "ladder/capacity.h"
#include "suite/v2.h"
#include "trace/prompts.h"
#include "util/work_pool.h"

namespace corvel {
namespace {

// The capacity reads have no limit of their own on an engine; a stalled one must
// not hang the run, so they get the request limit, and a body cap.
constexpr Clock::duration kCapacityLimit = kRequestLimit;
constexpr size_t kCapacityMaxBody = 16u << 20;

}  // namespace

boost::asio::awaitable<std::vector<RequestRecord>> NetworkEngine::warmup() {
  std::vector<RequestRecord> sent = co_await corvel::warmup(client_, job_.base_url, job_.model, corpus_, api());
  if (job_.workload || replays_trace()) {
    for (const RequestRecord& r : sent)
      known_.push_back({warmup_prompt(static_cast<int>(r.index)).size(), r.sample.prompt_tokens});
  }
  co_return sent;
}

boost::asio::awaitable<ProbeRun> NetworkEngine::probe(double budget_ms, uint32_t max_tokens) {
  ProbeRun run = co_await run_probe_record(client_, job_.base_url, job_.model, corpus_, budget_ms, max_tokens,
                                           kRequestLimit, api());
  // A probe error ends the run before any point: nothing to build.
  if ((job_.workload || replays_trace()) && run.outcome.ok()) {
    if (run.request) known_.push_back({corpus_.probe_prompt.size(), run.request->sample.prompt_tokens});
    if (replays_trace() || Workload::needs_sizes(*job_.workload)) ratio_ = learn_chars_per_token(known_, std::cerr);
  }
  if (job_.workload && run.outcome.ok()) {
    workload_ = Workload::build(corpus_, *job_.workload, ratio_);
    corpus_.id = workload_->id;
  }
  co_return run;
}

std::vector<PreparedRequest> NetworkEngine::workload_requests(uint32_t count) const {
  std::vector<PreparedRequest> prepared;
  prepared.reserve(count);
  const std::string url = request_url(job_.base_url, workload_->spec.api);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t budget = workload_->max_tokens_at(corpus_, i);
    prepared.push_back(PreparedRequest{
        url, text_request_body(job_.model, workload_->text_at(corpus_, i), budget, workload_->spec.api), budget});
  }
  return prepared;
}

std::vector<Conversation> NetworkEngine::workload_conversations(uint32_t count) const {
  const uint32_t turns = workload_->turns();
  std::vector<Conversation> conversations;
  conversations.reserve(count);
  std::vector<std::string> texts(turns);
  std::vector<Conversation::Turn> plan(turns);
  for (uint64_t c = 0; c < count; ++c) {
    for (uint32_t k = 0; k < turns; ++k) {
      texts[k] = workload_->text_at(corpus_, c * turns + k);
      plan[k] = {texts[k], workload_->max_tokens_at(corpus_, c * turns + k)};
    }
    conversations.emplace_back(job_.model, workload_->spec.api, plan);
  }
  return conversations;
}

namespace {

template <typename Record>
void add_unsent(std::vector<Record>& records, uint64_t planned) {
  std::vector<bool> present(planned, false);
  for (const Record& r : records)
    if (r.index < planned) present[r.index] = true;
  const size_t sent = records.size();
  for (uint64_t i = 0; i < planned; ++i) {
    if (present[i]) continue;
    Record unsent{};
    unsent.index = static_cast<decltype(unsent.index)>(i);
    unsent.sample.not_sent = true;
    records.push_back(std::move(unsent));
  }
  if (records.size() == sent) return;
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.index < b.index; });
  // Not sent, so placed at the instant the turn before it was sent.
  for (size_t i = 1; i < records.size(); ++i) {
    if (!records[i].sample.not_sent) continue;
    records[i].sent_s = records[i - 1].sent_s;
    if constexpr (std::is_same_v<Record, OpenLoopRecord>) {
      records[i].intended_s = records[i].released_s = records[i].ended_s = records[i - 1].sent_s;
    }
  }
}

}  // namespace

void add_unsent_turns(std::vector<RequestRecord>& records, uint64_t planned) { add_unsent(records, planned); }
void add_unsent_turns(std::vector<OpenLoopRecord>& records, uint64_t planned) { add_unsent(records, planned); }

boost::asio::awaitable<PointRun> NetworkEngine::point(uint32_t concurrency, uint32_t num_prompts,
                                                      PointProgress* progress, const ClockStarted& clock_started) {
  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
  const PointOptions options{.progress = progress, .clock_started = clock_started};
  if (!workload_) {
    co_return co_await run_point_records(client_, job_.base_url, job_.model, corpus_, concurrency, num_prompts,
                                         options);
  }
  PointRun run;
  if (const std::optional<SessionSpec>& sessions = workload_->spec.sessions) {
    std::vector<Conversation> conversations = workload_conversations(num_prompts / sessions->turns);
    std::string url = request_url(job_.base_url, workload_->spec.api);
    const std::chrono::milliseconds think(sessions->think_ms);
    run = co_await run_session_point(client_, std::move(url), std::move(conversations), concurrency, think, options);
    add_unsent_turns(run.requests, num_prompts / sessions->turns * sessions->turns);
  } else {
    std::vector<PreparedRequest> prepared = workload_requests(num_prompts);
    run = co_await run_point_prepared(client_, std::move(prepared), concurrency, options);
  }
  for (RequestRecord& r : run.requests) r.workload = workload_->tag_at(r.index);
  co_return run;
}

boost::asio::awaitable<CapacityInputs> NetworkEngine::capacity() {
  co_return co_await read_capacity_inputs(client_, job_.base_url);
}

boost::asio::awaitable<OpenLoopRun> NetworkEngine::open_loop_point(std::vector<double> offsets_s,
                                                                   std::optional<uint32_t> max_concurrency,
                                                                   PointProgress* progress,
                                                                   const ClockStarted& clock_started) {
  if (!workload_) {
    co_return co_await run_open_loop(client_, job_.base_url, job_.model, corpus_, offsets_s, max_concurrency,
                                     kRequestLimit, progress, clock_started);
  }
  if (const std::optional<SessionSpec>& sessions = workload_->spec.sessions) {
    // One conversation per instant of the schedule.
    const uint32_t conversation_count = static_cast<uint32_t>(offsets_s.size());
    std::vector<Conversation> conversations = workload_conversations(conversation_count);
    std::string url = request_url(job_.base_url, workload_->spec.api);
    const std::chrono::milliseconds think(sessions->think_ms);
    std::function<void()> started = clock_started;
    OpenLoopRun run = co_await run_session_open_loop(client_, std::move(url), std::move(conversations),
                                                     std::move(offsets_s), max_concurrency, think, kRequestLimit,
                                                     progress, std::move(started));
    add_unsent_turns(run.records, uint64_t{conversation_count} * sessions->turns);
    for (OpenLoopRecord& r : run.records) r.workload = workload_->tag_at(r.index);
    co_return run;
  }
  std::vector<PreparedRequest> prepared = workload_requests(static_cast<uint32_t>(offsets_s.size()));
  std::vector<ScheduledRequest> scheduled;
  scheduled.reserve(prepared.size());
  for (uint32_t i = 0; i < prepared.size(); ++i) scheduled.push_back({std::move(prepared[i]), i, offsets_s[i]});
  OpenLoopRun run = co_await run_open_loop_prepared(client_, std::move(scheduled), max_concurrency, kRequestLimit,
                                                    progress, clock_started);
  for (OpenLoopRecord& r : run.records) r.workload = workload_->tag_at(r.index);
  co_return run;
}

boost::asio::awaitable<OpenLoopRun> NetworkEngine::trace_point(const TraceReplay& replay,
                                                               std::optional<uint32_t> max_concurrency,
                                                               PointProgress* progress,
                                                               const ClockStarted& clock_started) {
  const TracePrompts prompts(replay.trace, corpus_.conversations, suite::v2::kSuiteSeed, replay.block_tokens,
                             ratio_.value_or(TokenRatio{}).chars_per_token);
  std::vector<ScheduledRequest> requests =
      prepare_trace_requests(replay, prompts, corpus_, job_.base_url, job_.model, api());
  co_return co_await run_open_loop_prepared(client_, std::move(requests), max_concurrency, kRequestLimit, progress,
                                            clock_started);
}

std::vector<ScheduledRequest> prepare_trace_requests(const TraceReplay& replay, const TracePrompts& prompts,
                                                     const Corpus& corpus, std::string_view base_url,
                                                     std::string_view model, RequestApi api) {
  const size_t n = replay.trace.lines.size();
  std::vector<ScheduledRequest> requests;
  requests.reserve(n);
  if (corpus.image) {
    // One by one: each takes the next image number, in the trace's order.
    for (uint32_t i = 0; i < n; ++i) {
      Result<PreparedRequest> r =
          prepare_request(corpus, base_url, model, prompts.prompt(i), replay.trace.lines[i].output_length, api);
      if (r.ok()) requests.push_back({std::move(r).value(), i, replay.offsets_s[i]});
    }
    return requests;
  }
  // Text requests cannot fail: built on every core, each prompt dropped once
  // its body holds it, so the replay keeps one copy of its text.
  requests.resize(n);
  const std::string url = request_url(base_url, api);
  util::WorkPool::shared().run(n, [&](size_t i) {
    const uint32_t budget = replay.trace.lines[i].output_length;
    requests[i] = {PreparedRequest{url, text_request_body(model, prompts.prompt(i), budget, api), budget},
                   static_cast<uint32_t>(i), replay.offsets_s[i]};
  });
  return requests;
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
