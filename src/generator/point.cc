#include "generator/point.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "generator/request.h"
#include "generator/stream.h"
#include "suite/v2.h"
#include "rules/slo.h"

namespace corvel {

namespace asio = boost::asio;

namespace {

struct PointState {
  std::vector<PreparedRequest> prepared;
  std::atomic<uint64_t> next{0};
  uint64_t total = 0;
  Clock::time_point t0{};
  PointProgress* progress = nullptr;
  const StreamTap* tap = nullptr;
  std::mutex mu;
  std::vector<RequestRecord> records;
  std::exception_ptr fault;  // the first harness fault of a worker
};

awaitable<void> worker(HttpClient& client, PointState& state, Clock::duration limit) {
  for (;;) {
    uint64_t i = state.next.fetch_add(1);
    if (i >= state.total || i >= state.prepared.size()) co_return;
    const PreparedRequest& r = state.prepared[i];
    if (state.progress) state.progress->started.fetch_add(1, std::memory_order_relaxed);
    const double sent_s = corvel::duration_s(Clock::now() - state.t0);
    RequestSample sample = co_await stream_on_strand(client, r.url, r.body, r.max_tokens, limit, std::nullopt, state.tap);
    if (state.progress) state.progress->count_end(sample);
    std::lock_guard lock(state.mu);
    state.records.push_back(RequestRecord{.index = i, .sent_s = sent_s, .sample = std::move(sample)});
  }
}

}  // namespace

awaitable<PointRun> run_point_records(HttpClient& client, std::string_view base_url, std::string_view model,
                                      const Corpus& corpus, uint32_t concurrency, uint32_t num_prompts,
                                      const PointOptions& options) {
  PointState state;
  state.total = num_prompts;
  state.prepared = prepare_point(corpus, base_url, model, num_prompts);
  state.records.reserve(state.prepared.size());
  state.progress = options.progress;
  state.tap = options.tap;
  if (state.progress) state.progress->reset(state.prepared.size());

  // Surplus workers would end at once without sending anything; not starting
  // them keeps a very large concurrency from costing memory.
  const size_t workers = std::min<size_t>(std::max<uint32_t>(concurrency, 1), state.prepared.size());
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Done done(client.executor(), std::max<size_t>(workers, 1));
  const auto on_end = [&state, &done](std::exception_ptr ep) {
    if (ep) {
      std::lock_guard lock(state.mu);
      if (!state.fault) state.fault = ep;
    }
    done.try_send(boost::system::error_code{});
  };

  state.t0 = Clock::now();
  // Workers borrow this frame, so it must outlive every one that started, even
  // when starting the next one fails.
  size_t started = 0;
  std::exception_ptr start_fault;
  try {
    for (; started < workers; ++started) {
      if (options.before_worker_start) options.before_worker_start(started);
      asio::co_spawn(asio::make_strand(client.executor()), worker(client, state, options.limit), on_end);
    }
  } catch (...) {
    start_fault = std::current_exception();
    state.next.store(state.total);  // the running workers take nothing more
  }
  for (size_t w = 0; w < started; ++w) {
    co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  const double duration_s = std::max(corvel::duration_s(Clock::now() - state.t0), 1e-9);
  if (start_fault) std::rethrow_exception(start_fault);

  PointRun run;
  {
    std::lock_guard lock(state.mu);
    if (state.fault) std::rethrow_exception(state.fault);
    run.requests = std::move(state.records);
  }
  std::vector<RequestSample> samples;
  samples.reserve(run.requests.size());
  for (const RequestRecord& r : run.requests) samples.push_back(r.sample);
  run.metrics = reduce_point(samples, num_prompts, duration_s);
  run.duration_s = duration_s;
  co_return run;
}

awaitable<Json> run_point_with_limit(HttpClient& client, std::string_view base_url, std::string_view model,
                                     const Corpus& corpus, uint32_t concurrency, uint32_t num_prompts,
                                     Clock::duration limit) {
  PointRun run = co_await run_point_records(client, base_url, model, corpus, concurrency, num_prompts,
                                            PointOptions{.limit = limit});
  co_return std::move(run.metrics);
}

awaitable<Json> run_point(HttpClient& client, std::string_view base_url, std::string_view model,
                          const Corpus& corpus, uint32_t concurrency, uint32_t num_prompts) {
  return run_point_with_limit(client, base_url, model, corpus, concurrency, num_prompts, kRequestLimit);
}

Json reduce_point(const std::vector<RequestSample>& samples, uint32_t num_prompts, double duration_s) {
  std::vector<double> ttft, tpot, e2el, itl;
  uint64_t completed = 0, tokens = 0, good = 0, short_stops = 0;
  std::map<std::string, uint64_t> failures, statuses;
  for (const RequestSample& s : samples) {
    if (s.failure_reason) {
      ++failures[std::string(failure_reason_name(*s.failure_reason))];
      if (*s.failure_reason == RequestFailureReason::http_error && s.http_status) {
        ++statuses[std::to_string(*s.http_status)];
      }
    }
    if (!s.ok) continue;
    ++completed;
    if (s.ttft_ms) ttft.push_back(*s.ttft_ms);
    if (s.tpot_ms) tpot.push_back(*s.tpot_ms);
    if (s.e2el_ms) e2el.push_back(*s.e2el_ms);
    itl.insert(itl.end(), s.itl_ms.begin(), s.itl_ms.end());
    tokens += s.output_tokens;
    if (s.short_stop) ++short_stops;
    // Comparisons with NaN are false, so a NaN latency is never good.
    if (rules::request_good(s.ttft_ms, s.tpot_ms)) ++good;
  }
  Json failure_counts = Json::object(), status_counts = Json::object();
  for (auto& [k, v] : failures) failure_counts[k] = v;
  for (auto& [k, v] : statuses) status_counts[k] = v;

  const double output_throughput = static_cast<double>(tokens) / duration_s;
  Json m = Json::object();
  m["completed"] = completed;
  m["duration_s"] = float_or_null(round_to(duration_s, 2));
  m["failure_counts"] = std::move(failure_counts);
  m["good"] = good;
  m["http_status_counts"] = std::move(status_counts);
  m["mean_e2el_ms"] = float_or_null(mean(e2el));
  m["mean_itl_ms"] = float_or_null(mean(itl));
  m["mean_tpot_ms"] = float_or_null(mean(tpot));
  m["mean_ttft_ms"] = float_or_null(mean(ttft));
  m["median_e2el_ms"] = float_or_null(percentile(e2el, 50));
  m["median_itl_ms"] = float_or_null(percentile(itl, 50));
  m["median_tpot_ms"] = float_or_null(percentile(tpot, 50));
  m["median_ttft_ms"] = float_or_null(percentile(ttft, 50));
  m["num_prompts"] = num_prompts;
  m["output_throughput"] = float_or_null(output_throughput);
  m["p99_e2el_ms"] = float_or_null(percentile(e2el, 99));
  m["p99_itl_ms"] = float_or_null(percentile(itl, 99));
  m["p99_tpot_ms"] = float_or_null(percentile(tpot, 99));
  m["p99_ttft_ms"] = float_or_null(percentile(ttft, 99));
  m["request_goodput"] = float_or_null(static_cast<double>(good) / duration_s);
  m["request_throughput"] = float_or_null(static_cast<double>(completed) / duration_s);
  m["short_stops"] = short_stops;
  m["total_output_tokens"] = tokens;
  // Prompt tokens are not counted, so this key holds the output throughput
  // too; it stays because readers of the metrics expect it.
  m["total_token_throughput"] = float_or_null(output_throughput);
  return m;
}

}  // namespace corvel
