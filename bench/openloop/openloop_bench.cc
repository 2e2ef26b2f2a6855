// How punctual the open-loop sender is under load: 256 long streams kept open
// by a closed loop, and beside them an open loop of short requests at RATE per
// second for each distribution. Reports the harness's own send lag (actual −
// intended send, from the records) and, from the simulated engine's
// ground-truth log, when the requests really arrived: the gaps' mean and
// coefficient of variation against the schedule's, and each arrival's
// lateness against its intended instant (both on CLOCK_MONOTONIC).
//
// usage: openloop_bench SIM_BINARY RATE REQUESTS BACKGROUND_STREAMS
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "generator/open_loop.h"
#include "generator/reactor.h"
#include "generator/request.h"
#include "generator/stream.h"
#include "suite/v2/arrivals.h"
#include "util/fd_limit.h"

#include "../common/sim_child.h"

namespace {

namespace asio = boost::asio;
using corvel::Clock;

double pct(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  double rank = p / 100 * (v.size() - 1);
  size_t lo = static_cast<size_t>(std::floor(rank)), hi = static_cast<size_t>(std::ceil(rank));
  return v[lo] + (v[hi] - v[lo]) * (rank - lo);
}

struct MeanCv {
  double mean = NAN, cv = NAN;
};
MeanCv gaps_of(const std::vector<double>& sorted_instants) {
  std::vector<double> g;
  for (size_t i = 1; i < sorted_instants.size(); ++i) g.push_back(sorted_instants[i] - sorted_instants[i - 1]);
  if (g.size() < 2) return {};
  double sum = 0, sq = 0;
  for (double x : g) sum += x;
  double m = sum / g.size();
  for (double x : g) sq += (x - m) * (x - m);
  return {m, std::sqrt(sq / (g.size() - 1)) / m};
}

constexpr uint32_t kOpenTokens = 16;
constexpr uint32_t kBackgroundTokens = 256;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SIM RATE REQUESTS BACKGROUND_STREAMS\n", argv[0]);
    return 2;
  }
  const std::string sim = argv[1];
  const double rate = std::stod(argv[2]);
  const uint32_t requests = std::stoul(argv[3]), background = std::stoul(argv[4]);
  corvel::util::raise_open_file_limit();

  // 20 ms steps: a background stream lasts ~5 s, an open-loop request ~0.3 s.
  corvel::bench::SimChild engine(sim, {"--step-base-ms", "20", "--step-per-seq-ms", "0", "--prefill-ms-per-token", "0",
                                       "--jitter", "0", "--max-running", "100000", "--kv-blocks", "100000000"});
  if (!engine.ok()) return 1;
  const std::string base = engine.url();

  asio::io_context ioc(2);
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
  auto client = corvel::HttpClient::create(ioc.get_executor()).value();
  corvel::Corpus corpus;

  // The background: `background` streams, each restarted as soon as it ends.
  std::atomic<bool> stop{false};
  auto bg = corvel::prepare_request(corpus, base, "m", "background", kBackgroundTokens).value();
  // On the harness's own loops, as a closed-loop point's workers are.
  struct Background : corvel::reactor::StreamFeed {
    std::atomic<bool>* stop = nullptr;
    const corvel::PreparedRequest* request = nullptr;
    bool next(corvel::reactor::StreamJob& job) override {
      if (stop->load()) return false;
      job = corvel::reactor::StreamJob{.url = request->url, .body = request->body, .max_tokens = request->max_tokens};
      return true;
    }
    void finished(const corvel::reactor::StreamJob&, corvel::RequestSample) override {}
  } feed;
  feed.stop = &stop;
  feed.request = &bg;
  auto opened = corvel::reactor::Session::open(*client, std::max<uint32_t>(background, 1)).value();
  corvel::reactor::Session& session = *opened;
  for (uint32_t w = 0; w < background; ++w) session.add_worker(feed);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // all background streams under way

  struct Dist {
    const char* name;
    corvel::ArrivalDistribution d;
    double k, cv;
  };
  const Dist dists[] = {{"poisson", corvel::ArrivalDistribution::poisson, 1, 1.0},
                        {"constant", corvel::ArrivalDistribution::constant, 1, 0.0},
                        {"gamma k=4", corvel::ArrivalDistribution::gamma, 4, 0.5}};
  struct Window {
    Clock::time_point t0;
    std::vector<double> intended_ns;  // absolute, CLOCK_MONOTONIC
    corvel::OpenLoopRun run;
  };
  std::vector<Window> windows;
  for (uint32_t p = 0; p < 3; ++p) {
    const Dist& dist = dists[p];
    std::vector<double> offsets = corvel::suite::v2::arrival_offsets(dist.d, rate, dist.k, requests,
                                                                     corvel::suite::v2::arrival_seed(p));
    std::vector<corvel::ScheduledRequest> reqs;
    for (uint32_t i = 0; i < requests; ++i) {
      reqs.push_back({corvel::prepare_request(corpus, base, "m", "open " + std::to_string(i), kOpenTokens).value(),
                      i, offsets[i]});
    }
    Window w;
    w.run = asio::co_spawn(ioc, corvel::run_open_loop_prepared(*client, std::move(reqs), std::nullopt),
                           asio::use_future)
                .get();
    const double t0_ns = std::chrono::duration<double, std::nano>(w.run.started.time_since_epoch()).count();
    for (double o : offsets) w.intended_ns.push_back(t0_ns + o * 1e9);
    windows.push_back(std::move(w));
  }
  stop = true;
  asio::co_spawn(ioc, session.finish(), asio::use_future).get();
  engine.stop();

  // The engine's arrivals of short requests (16 pieces, or none on failure
  // but with arrival inside a window).
  std::vector<double> arrivals;
  std::ifstream tf(engine.truth_path());
  for (std::string l; std::getline(tf, l);) {
    nlohmann::json g = nlohmann::json::parse(l);
    if (g["piece_ns"].is_array() && g["piece_ns"].size() == kOpenTokens) arrivals.push_back(g["arrival_ns"]);
  }
  std::sort(arrivals.begin(), arrivals.end());

  std::printf("rate=%g/s requests=%u per distribution, background streams=%u\n", rate, requests, background);
  for (size_t p = 0; p < windows.size(); ++p) {
    const Window& w = windows[p];
    std::vector<double> lag, wake, handoff, late;
    uint64_t failed = 0, by_pacer = 0;
    for (const corvel::OpenLoopRecord& r : w.run.records) {
      if (r.sent_by_pacer) ++by_pacer;
      lag.push_back((r.sent_s - r.intended_s) * 1000);
      wake.push_back((r.released_s - r.intended_s) * 1000);
      handoff.push_back((r.sent_s - r.released_s) * 1000);
      if (!r.sample.ok) ++failed;
    }
    // This window's arrivals (every one lies before its last answer ended),
    // matched to the schedule in order.
    const double lo = w.intended_ns.front() - 1e6, hi = w.intended_ns.front() + w.run.duration_s * 1e9;
    std::vector<double> mine;
    for (double a : arrivals)
      if (a >= lo && a <= hi) mine.push_back(a);
    for (size_t i = 0; i < mine.size() && i < w.intended_ns.size(); ++i)
      late.push_back((mine[i] - w.intended_ns[i]) / 1e6);
    MeanCv engine = gaps_of(mine), planned = gaps_of(w.intended_ns);
    std::printf("%-10s send_lag_ms p50=%.4f p99=%.4f max=%.3f (pacer wake p50=%.4f p99=%.4f, pacer to sent"
                " p50=%.4f p99=%.4f; written by the pacer %lu/%zu) | failed=%lu arrivals=%zu\n",
                dists[p].name, pct(lag, 50), pct(lag, 99), pct(lag, 100), pct(wake, 50), pct(wake, 99),
                pct(handoff, 50), pct(handoff, 99), by_pacer, w.run.records.size(), failed, mine.size());
    std::printf("%-10s engine gaps mean=%.4f ms (schedule %.4f, target %.4f) cv=%.3f (schedule %.3f, shape %.3f)"
                " | arrival after intended ms p50=%.3f p99=%.3f\n",
                "", engine.mean / 1e6, planned.mean / 1e6, 1000 / rate, engine.cv, planned.cv, dists[p].cv,
                pct(late, 50), pct(late, 99));
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // The whole process: the closed-loop background, the open-loop points and the pacer.
  const double cpu_s = u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  std::printf("peak_rss_mb=%.1f cpu_s=%.2f\n", u.ru_maxrss / 1024.0, cpu_s);
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  return 0;
}
