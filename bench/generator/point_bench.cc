// One closed-loop point against the simulated engine, measuring the instrument
// itself: harness CPU per streamed piece, peak RSS, failures, and how far the
// measured first-piece times and gaps are from the engine's own send times.
//
// usage: generator_point_bench SIM_BINARY CONCURRENCY NUM_PROMPTS MAX_TOKENS GAP_MS [IO_THREADS]
// (CORVEL_BENCH_TLS=DIR: over https, see main)
//
// IO_THREADS (default 2, the program's runtime on this 2-CPU machine) runs the
// shared io_context on that many threads; the streams run on the harness's own
// reactor, as a point's do (one loop per 64 streams up to one per usable core,
// CORVEL_IO_THREADS to override).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "distortion/load.h"
#include "generator/http_client.h"
#include "generator/reactor.h"
#include "generator/request.h"
#include "generator/stream.h"
#include "live/live_view.h"
#include "util/fd_limit.h"

#include "../common/sim_child.h"

namespace {

namespace asio = boost::asio;
using corvel::Clock;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(std::min<double>(v.size() - 1, std::floor(p / 100 * (v.size() - 1) + 0.5)))];
}

struct Timed {
  Clock::time_point start;
  int64_t id = -1;  // the engine's request number, from the response's "cmpl-N" id
  corvel::RequestSample sample;
};

// Reads the response id from the first piece that carries one; costs a search
// of that piece only.
void capture_id(void* context, std::string_view bytes) {
  auto& id = *static_cast<int64_t*>(context);
  if (id >= 0) return;
  static constexpr std::string_view kKey = "\"id\":\"cmpl-";
  size_t at = bytes.find(kKey);
  if (at == std::string_view::npos) return;
  int64_t v = 0;
  bool any = false;
  for (size_t k = at + kKey.size(); k < bytes.size() && bytes[k] >= '0' && bytes[k] <= '9'; ++k) {
    v = v * 10 + (bytes[k] - '0');
    any = true;
  }
  if (any) id = v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s SIM CONCURRENCY NUM_PROMPTS MAX_TOKENS GAP_MS [IO_THREADS]\n", argv[0]);
    return 2;
  }
  const std::string sim = argv[1];
  const uint32_t concurrency = std::stoul(argv[2]), prompts = std::stoul(argv[3]), max_tokens = std::stoul(argv[4]);
  const std::string gap = argv[5];
  const int io_threads = argc == 7 ? std::max(1, std::stoi(argv[6])) : 2;
  corvel::util::raise_open_file_limit();

  std::vector<std::string> sim_args = {"--step-base-ms", gap, "--step-per-seq-ms", "0", "--prefill-ms-per-token", "0",
                                       "--jitter", "0", "--max-running", std::to_string(concurrency + 16),
                                       "--kv-blocks", "10000000"};
  // CORVEL_BENCH_TLS=DIR: the engine serves https with DIR/server.pem and
  // DIR/server.key (a certificate for 127.0.0.1), the client trusts DIR/ca.pem.
  std::string tls_dir;
  if (const char* v = std::getenv("CORVEL_BENCH_TLS"); v && *v) tls_dir = v;
  if (!tls_dir.empty()) {
    sim_args.insert(sim_args.end(), {"--tls-cert", tls_dir + "/server.pem", "--tls-key", tls_dir + "/server.key"});
  }
  corvel::bench::SimChild engine(sim, sim_args);
  if (!engine.ok()) return 1;
  const std::string base = engine.url();

  asio::io_context ioc(io_threads);
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < io_threads; ++i) threads.emplace_back([&] { ioc.run(); });
  auto client =
      corvel::HttpClient::create(ioc.get_executor(),
                                 corvel::HttpClientOptions{.extra_ca_file = tls_dir.empty() ? "" : tls_dir + "/ca.pem",
                                                           .api_key = {}})
          .value();

  std::vector<corvel::PreparedRequest> prepared;
  corvel::Corpus corpus;
  for (uint32_t i = 0; i < prompts; ++i) {
    prepared.push_back(corvel::prepare_request(corpus, base, "m", "prompt " + std::to_string(i), max_tokens).value());
  }
  std::atomic<uint64_t> next{0};
  std::mutex mu;
  std::vector<Timed> timed;
  // CORVEL_BENCH_LIVE=1: the live view redraws its status line on standard
  // error from the point's counters, as in a run on a terminal.
  corvel::PointProgress progress;
  std::optional<corvel::live::LiveView> live;
  if (const char* v = std::getenv("CORVEL_BENCH_LIVE"); v && *v == '1') {
    live.emplace(ioc.get_executor(), corvel::live::LiveOptions{.terminal = true, .colour = true});
    progress.reset(prompts);
    live->on_point_start(corvel::PointInfo{.phase = "ladder", .concurrency = concurrency, .num_prompts = prompts},
                         progress);
  }
  // The point's workers on the reactor, as the point runner starts them: each
  // takes the next request; its tap reads the engine's request number.
  struct Feed : corvel::reactor::StreamFeed {
    std::function<bool(corvel::reactor::StreamJob&)> take;
    std::function<void(const corvel::reactor::StreamJob&, corvel::RequestSample)> done;
    bool next(corvel::reactor::StreamJob& job) override { return take(job); }
    void finished(const corvel::reactor::StreamJob& job, corvel::RequestSample s) override { done(job, std::move(s)); }
  } feed;
  std::vector<Timed> slots(prepared.size());
  std::vector<corvel::StreamTap> taps(prepared.size());
  feed.take = [&](corvel::reactor::StreamJob& job) {
    const uint64_t i = next.fetch_add(1);
    if (i >= prepared.size()) return false;
    if (live) progress.started.fetch_add(1, std::memory_order_relaxed);
    slots[i].start = Clock::now();
    taps[i] = corvel::StreamTap{capture_id, &slots[i].id};
    job = corvel::reactor::StreamJob{.url = prepared[i].url, .body = prepared[i].body, .max_tokens = max_tokens,
                                     .tap = &taps[i], .tag = i};
    return true;
  };
  feed.done = [&](const corvel::reactor::StreamJob& job, corvel::RequestSample sample) {
    Timed& t = slots[job.tag];
    t.sample = std::move(sample);
    if (live) progress.count_end(t.sample);
    std::lock_guard lock(mu);
    timed.push_back(std::move(t));
  };

  // The harness's own saturation check, as a run reports it per point.
  std::unique_ptr<corvel::LoadMeter> meter = corvel::LoadMeter::start(ioc.get_executor());
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  {
    auto run = [&]() -> corvel::awaitable<void> {
      auto opened = corvel::reactor::Session::open(*client, concurrency).value();
      corvel::reactor::Session& session = *opened;
      for (uint32_t w = 0; w < concurrency; ++w) session.add_worker(feed);
      std::exception_ptr fault = co_await session.finish();
      if (fault) std::rethrow_exception(fault);
    };
    asio::co_spawn(ioc, run(), asio::use_future).get();
  }
  corvel::LoadFigures load = meter->stop();
  double wall = corvel::duration_s(Clock::now() - t0);
  double cpu = cpu_seconds() - cpu0;
  live.reset();
  engine.stop();

  uint64_t pieces = 0, failed = 0, conn_failed = 0;
  for (auto& t : timed) {
    if (!t.sample.ok) ++failed;
    if (t.sample.failure_reason == corvel::RequestFailureReason::connection_failed) ++conn_failed;
    if (t.sample.ttft_ms) pieces += t.sample.itl_ms.size() + 1;
  }

  // Pair each request with the engine's record of the same request number.
  std::map<int64_t, nlohmann::json> truth;
  std::ifstream tf(engine.truth_path());
  for (std::string l; std::getline(tf, l);) {
    nlohmann::json g = nlohmann::json::parse(l);
    const int64_t req = g["req"].get<int64_t>();
    truth[req] = std::move(g);
  }
  std::vector<double> ttft_excess, gap_err;
  size_t unpaired = 0;
  for (size_t k = 0; k < timed.size(); ++k) {
    const auto& s = timed[k].sample;
    auto it = truth.find(timed[k].id);
    if (it == truth.end()) {
      ++unpaired;
      continue;
    }
    const auto& g = it->second;
    if (!s.ttft_ms || !g["first_piece_ns"].is_number() || !g["piece_ns"].is_array()) continue;
    double start_ns = std::chrono::duration<double, std::nano>(timed[k].start.time_since_epoch()).count();
    ttft_excess.push_back((start_ns + *s.ttft_ms * 1e6 - g["first_piece_ns"].get<double>()) / 1e6);
    const auto& p = g["piece_ns"];
    for (size_t j = 0; j + 1 < p.size() && j < s.itl_ms.size(); ++j) {
      double engine_gap = (p[j + 1].get<double>() - p[j].get<double>()) / 1e6;
      gap_err.push_back(std::fabs(s.itl_ms[j] - engine_gap));
    }
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("concurrency=%u prompts=%u max_tokens=%u gap_ms=%s client=%s\n", concurrency, prompts, max_tokens,
              gap.c_str(), "reactor");
  std::printf("wall_s=%.2f failed=%lu connection_failed=%lu pieces=%lu unpaired=%zu\n", wall, failed, conn_failed,
              pieces, unpaired);
  std::printf("harness_cpu_us_per_piece=%.3f peak_rss_mb=%.1f\n", cpu / pieces * 1e6, u.ru_maxrss / 1024.0);
  std::printf("ttft_excess_ms median=%.4f p99=%.4f (n=%zu)\n", pct(ttft_excess, 50), pct(ttft_excess, 99),
              ttft_excess.size());
  std::printf("gap_abs_error_ms median=%.4f p99=%.4f (n=%zu)\n", pct(gap_err, 50), pct(gap_err, 99), gap_err.size());
  corvel::LatenessTotal late;
  for (auto& t : timed) late.add(t.sample.lateness);
  std::printf("stamped_pieces=%lu reading_lateness_ms p50=%.4f p99=%.4f\n", late.pieces,
              late.quantile_ms(0.5).value_or(NAN), late.quantile_ms(0.99).value_or(NAN));
  std::printf("harness_cpu_share=%.2f lag_p50_ms=%.2f lag_p99_ms=%.2f busy=%s\n", load.cpu_share(),
              load.lag_p50_ms.value_or(NAN), load.lag_p99_ms.value_or(NAN), corvel::harness_busy(load) ? "yes" : "no");
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  return 0;
}
