// The distortion decisions as tables of cases, the watch's lines as a person
// reads them, and the load meter on a runtime that is idle or kept busy.
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "distortion/lateness.h"
#include "distortion/watch.h"
#include "records/lag_ticks.h"

namespace corvel {
namespace {

// A request with these gaps, read in `reads` body reads.
RequestRecord request(std::vector<double> gaps, uint32_t reads) {
  RequestRecord r;
  r.sample.ttft_ms = 20;
  r.sample.itl_ms = std::move(gaps);
  r.sample.piece_reads = reads;
  r.sample.ok = true;
  return r;
}

// `n` gaps of which `short_n` are below the burst gap.
std::vector<double> gaps(size_t n, size_t short_n) {
  std::vector<double> g(n, 5.0);
  for (size_t i = 0; i < short_n; ++i) g[i] = 0.01;
  return g;
}

TEST(Burst, FiguresOverEveryRequest) {
  // Two requests, 10 + 5 gaps, 12 of them short; 6 + 2 reads for 11 + 6 pieces.
  std::vector<RequestRecord> rs = {request(gaps(10, 9), 6), request(gaps(5, 3), 2)};
  // A failed request with no first piece adds its gaps but no reads.
  RequestRecord failed = request({0.0, 0.0}, 0);
  failed.sample.ttft_ms.reset();
  rs.push_back(failed);
  BurstFigures f = burst_figures(rs);
  EXPECT_EQ(f.gaps, 17u);
  EXPECT_EQ(f.short_gaps, 14u);
  EXPECT_EQ(f.pieces, 17u);
  EXPECT_EQ(f.piece_reads, 8u);
  EXPECT_DOUBLE_EQ(f.pieces_per_read(), 17.0 / 8);
  // A gap of exactly the threshold is a real gap.
  EXPECT_EQ(burst_figures({request({kBurstGapMs, 0.049}, 2)}).short_gaps, 1u);
}

TEST(Burst, Decision) {
  struct Case {
    const char* label;
    uint64_t gaps, short_gaps;
    bool bursty;
  };
  const Case cases[] = {
      {"no gaps (one-piece answers)", 0, 0, false},
      {"too few gaps to judge, all short", kBurstMinGaps - 1, kBurstMinGaps - 1, false},
      {"just enough gaps, all short", kBurstMinGaps, kBurstMinGaps, true},
      {"healthy stream, a few coalesced reads", 1000, 15, false},
      {"just under the share", 1000, 499, false},
      {"exactly half: not most", 1000, 500, false},
      {"just over half", 1000, 501, true},
      {"buffering proxy", 1000, 996, true},
  };
  for (const Case& c : cases) {
    BurstFigures f{.gaps = c.gaps, .short_gaps = c.short_gaps};
    EXPECT_EQ(is_bursty(f), c.bursty) << c.label;
  }
}

TEST(Load, Decision) {
  struct Case {
    const char* label;
    double cpu_s, wall_s;
    unsigned cpus;
    uint64_t ticks;
    std::optional<double> p99;
    bool busy;
    rules::PointLatencies point = {};  // none known: a lag above the floor is enough
  };
  const Case cases[] = {
      {"idle", 0.1, 10, 2, 1000, 0.08, false},
      {"one of two cores full", 10, 10, 2, 1000, 0.3, false},
      {"both cores at 90 %", 18, 10, 2, 1000, 0.3, true},
      {"at the CPU threshold", 17, 10, 2, 1000, 0.3, true},
      {"one core of one full", 10, 10, 1, 1000, 0.3, true},
      {"late timer", 1, 10, 2, 1000, 1.5, true},
      {"lag exactly 1 ms", 1, 10, 2, 1000, 1.0, false},
      {"late but too few ticks", 0.01, 0.05, 2, kBusyMinTicks - 1, 30.0, false},
      {"no ticks, no wall time", 0, 0, 2, 0, std::nullopt, false},
      // The lag judged against what it distorts: a tenth of the TTFT p50, or the median gap.
      {"slow engine on a quiet host: lag small beside TTFT and gaps", 0.2, 10, 2, 1000, 3.6, false, {80, 60}},
      {"lag over a tenth of TTFT p50", 0.2, 10, 2, 1000, 5.5, true, {40, 60}},
      {"lag longer than the median gap", 0.2, 10, 2, 1000, 2.1, true, {500, 1.5}},
      {"only a TTFT known, lag small beside it", 0.2, 10, 2, 1000, 2.1, false, {80, std::nullopt}},
      {"under the floor beside tiny gaps", 0.2, 10, 2, 1000, 0.9, false, {0.5, 0.2}},
      {"busy CPU whatever the latencies", 18, 10, 2, 1000, 0.3, true, {9000, 60}},
  };
  for (const Case& c : cases) {
    LoadFigures f{.cpu_s = c.cpu_s, .wall_s = c.wall_s, .cpus = c.cpus, .ticks = c.ticks, .lag_p50_ms = c.p99,
                  .lag_p99_ms = c.p99};
    EXPECT_EQ(harness_busy(f, c.point), c.busy) << c.label;
  }
}

// Where the pieces' lateness is measured, the verdict rests on it and the
// loop's lag is not looked at; where most pieces had no stamp, on the lag.
TEST(Load, VerdictFromMeasuredLateness) {
  using rules::LoadVerdict;
  struct Case {
    const char* label;
    uint64_t stamped, unstamped;
    std::optional<double> late_p99, lag_p99;
    rules::PointLatencies point;
    LoadVerdict want;
  };
  const rules::PointLatencies fast{.ttft_p50_ms = 7, .itl_p50_ms = 6, .e2el_p50_ms = 400};
  const Case cases[] = {
      {"stamped, a late loop: its lag no longer infers a delay", 5000, 0, 0.3, 12.0, fast, LoadVerdict::fine},
      {"stamped, late by a few ms beside 400 ms requests", 5000, 0, 6.0, 12.0, fast, LoadVerdict::fine},
      {"stamped, late by a tenth of a request", 5000, 0, 45.0, std::nullopt, fast, LoadVerdict::late},
      {"stamped, late under the floor beside tiny requests", 5000, 0, 0.9, 12.0, {.e2el_p50_ms = 2}, LoadVerdict::fine},
      {"stamped, paced sends (no E2E figure to delay)", 5000, 0, 300.0, 12.0, {.ttft_p50_ms = 7},
       LoadVerdict::fine},
      {"a few first pieces without a stamp", 5000, 50, 0.3, 12.0, fast, LoadVerdict::fine},
      {"too many without a stamp: the lag rule", 5000, 51, 0.3, 12.0, fast, LoadVerdict::delayed},
      {"none stamped (another platform): the lag rule", 0, 5000, std::nullopt, 12.0, fast, LoadVerdict::delayed},
      {"none stamped, lag under the floor", 0, 5000, std::nullopt, 0.8, fast, LoadVerdict::fine},
  };
  for (const Case& c : cases) {
    LoadFigures f{.cpu_s = 0.2, .wall_s = 10, .cpus = 2, .ticks = 1000, .lag_p50_ms = c.lag_p99,
                  .lag_p99_ms = c.lag_p99};
    f.lateness = {.stamped = c.stamped, .unstamped = c.unstamped, .p50_ms = c.late_p99, .p99_ms = c.late_p99};
    EXPECT_EQ(harness_load(f, c.point), c.want) << c.label;
    // A late reading leaves the latencies be: the point is not marked.
    EXPECT_EQ(harness_busy(f, c.point), c.want == LoadVerdict::delayed) << c.label;
  }
  LoadFigures full{.cpu_s = 18, .wall_s = 10, .cpus = 2};
  full.lateness = {.stamped = 5000, .p50_ms = 0.1, .p99_ms = 0.2};
  EXPECT_EQ(harness_load(full, fast), LoadVerdict::busy);
}

TEST(Load, LatenessOverAPointsPieces) {
  // 98 pieces read 10 us late and 2 read 8 ms late, over three requests; one
  // request's 4 pieces came without a stamp, and a failed one had none.
  std::vector<RequestRecord> rs(4);
  for (int i = 0; i < 49; ++i) rs[0].sample.lateness.add(10'000), rs[1].sample.lateness.add(10'000);
  rs[1].sample.lateness.add(8'000'000);
  rs[1].sample.lateness.add(8'000'000);
  rs[0].sample.ttft_ms = rs[1].sample.ttft_ms = rs[2].sample.ttft_ms = 5;
  rs[0].sample.itl_ms.assign(48, 1.0);
  rs[1].sample.itl_ms.assign(50, 1.0);
  rs[2].sample.itl_ms.assign(3, 1.0);
  const rules::MeasuredLateness m = measured_lateness(rs);
  EXPECT_EQ(m.stamped, 100u);
  EXPECT_EQ(m.unstamped, 4u);
  EXPECT_LE(*m.p50_ms, 0.015);
  EXPECT_GE(*m.p99_ms, 8.0);
  EXPECT_LE(*m.p99_ms, 8.0);
  EXPECT_FALSE(measured_lateness(std::vector<RequestRecord>{}).p99_ms);
}

const PointInfo kPoint{.phase = "ladder", .ordinal = 3, .concurrency = 4, .num_prompts = 100};
const LoadFigures kCalm{.cpu_s = 1, .wall_s = 10, .cpus = 2, .ticks = 1000, .lag_p50_ms = 0.1, .lag_p99_ms = 0.4};

TEST(Watch, LinesSayWhatAndWhy) {
  BurstFigures bursty{.gaps = 1000, .short_gaps = 960, .pieces = 1010, .piece_reads = 101};
  BurstFigures smooth{.gaps = 1000, .short_gaps = 3, .pieces = 1010, .piece_reads = 1010};
  LoadFigures busy{.cpu_s = 18.6, .wall_s = 10, .cpus = 2, .ticks = 1000, .lag_p50_ms = 0.8, .lag_p99_ms = 14.2};

  EXPECT_TRUE(distortion_lines(kPoint, smooth, kCalm, true).empty());

  std::vector<std::string> first = distortion_lines(kPoint, bursty, kCalm, true);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0],
            "[bench] warning: pieces arrive in bursts (96% of gaps under 0.05 ms at point 3 (ladder, concurrency 4)): "
            "TTFT and ITL then describe a buffer between the engine and the harness, not the engine. Likely causes: "
            "a reverse proxy that buffers responses (nginx: proxy_buffering off), or an engine or gateway that "
            "batches its writes.");
  EXPECT_EQ(first[1], "[bench] point 3 (ladder, concurrency 4): bursty stream, 96% of 1000 gaps under 0.05 ms, "
                      "10.0 pieces per read");
  EXPECT_EQ(distortion_lines(kPoint, bursty, kCalm, false), std::vector<std::string>{first[1]});

  EXPECT_EQ(distortion_lines(kPoint, smooth, busy, true),
            std::vector<std::string>{"[bench] point 3 (ladder, concurrency 4): harness busy (CPU 93% of 2 cores, "
                                     "event-loop lag p50 0.80 ms, p99 14.20 ms): its latencies include the "
                                     "harness's own queueing and overstate the engine's"});
  LoadFigures late{.cpu_s = 0.1, .wall_s = 10, .cpus = 2, .ticks = 1000, .lag_p50_ms = 0.11, .lag_p99_ms = 5.5};
  EXPECT_EQ(distortion_lines(kPoint, smooth, late, true),
            std::vector<std::string>{"[bench] point 3 (ladder, concurrency 4): harness delayed (event-loop lag p50 "
                                     "0.11 ms, p99 5.50 ms, CPU 1% of 2 cores): its latencies include the "
                                     "harness's own queueing and overstate the engine's"});
  // The same lag beside a point whose TTFT and gaps dwarf it distorts nothing worth a line.
  EXPECT_TRUE(distortion_lines(kPoint, smooth, late, true, {.ttft_p50_ms = 200, .itl_p50_ms = 20}).empty());

  // Measured: the lateness is told, the lag is not.
  LoadFigures read_late = late;
  read_late.lateness = {.stamped = 1010, .p50_ms = 0.4, .p99_ms = 60};
  EXPECT_EQ(distortion_lines(kPoint, smooth, read_late, true, {.ttft_p50_ms = 9, .e2el_p50_ms = 300}),
            std::vector<std::string>{"[bench] point 3 (ladder, concurrency 4): harness late reading (reading lateness "
                                     "p50 0.40 ms, p99 60.00 ms over 1010 pieces, CPU 1% of 2 cores): pieces are "
                                     "timed by their arrival, so its latencies stand, but each worker's next request "
                                     "left as late: the engine saw less load than the concurrency asks"});
  read_late.lateness.p99_ms = 2.0;
  EXPECT_TRUE(distortion_lines(kPoint, smooth, read_late, true, {.ttft_p50_ms = 9, .e2el_p50_ms = 300}).empty());
  LoadFigures busy_read = busy;
  busy_read.lateness = {.stamped = 1010, .p50_ms = 0.4, .p99_ms = 2.0};
  EXPECT_EQ(distortion_lines(kPoint, smooth, busy_read, true),
            std::vector<std::string>{"[bench] point 3 (ladder, concurrency 4): harness busy (CPU 93% of 2 cores, "
                                     "reading lateness p50 0.40 ms, p99 2.00 ms over 1010 pieces): its latencies "
                                     "include the harness's own queueing and overstate the engine's"});
}

// Through the observer calls: one warning per run, a mark per bursty point,
// nothing for a smooth one.
TEST(Watch, WarnsOncePerRun) {
  boost::asio::io_context ioc;
  std::ostringstream err;
  DistortionWatch watch(ioc.get_executor(), err);
  PointProgress progress;
  const std::vector<RequestRecord> bursty(3, request(gaps(40, 38), 4));
  const std::vector<RequestRecord> smooth(3, request(gaps(40, 0), 41));
  const std::vector<std::vector<RequestRecord>> points = {smooth, bursty, smooth, bursty};
  for (uint64_t i = 0; i < points.size(); ++i) {
    PointInfo p{.phase = "ladder", .ordinal = i, .concurrency = 1, .num_prompts = 3};
    watch.on_point_start(p, progress);
    ioc.run_for(std::chrono::milliseconds(1));  // the runtime is idle: no lag worth a line
    watch.on_point_end(p, LadderPoint{}, points[i], 1.0);
  }
  std::string text = err.str();
  // (A busy line is the host's business here; only bursts are asserted.)
  EXPECT_EQ(text.find("point 0 (ladder, concurrency 1): bursty"), std::string::npos) << text;
  EXPECT_EQ(text.find("point 2 (ladder, concurrency 1): bursty"), std::string::npos) << text;
  size_t warning = text.find("[bench] warning: pieces arrive in bursts");
  ASSERT_NE(warning, std::string::npos) << text;
  EXPECT_EQ(text.find("[bench] warning", warning + 1), std::string::npos) << text;
  EXPECT_NE(text.find("[bench] point 1 (ladder, concurrency 1): bursty stream, 95% of 120 gaps"), std::string::npos);
  EXPECT_NE(text.find("[bench] point 3 (ladder, concurrency 1): bursty stream"), std::string::npos);
  EXPECT_EQ(watch.distorted().measured, 4u);
  EXPECT_EQ(watch.distorted().bursty, (std::vector<uint64_t>{1, 3}));
}

// An open-loop rate point is watched as a closed-loop point is, named by its rate.
TEST(Watch, RatePoints) {
  boost::asio::io_context ioc;
  std::ostringstream err;
  DistortionWatch watch(ioc.get_executor(), err);
  PointProgress progress;
  OpenLoopRun run;
  for (int i = 0; i < 3; ++i) run.records.push_back(OpenLoopRecord{.sample = request(gaps(40, 38), 4).sample});
  const RatePointInfo p{.phase = "rate_bisection", .ordinal = 2, .rate = 12.5, .requests = 3};
  watch.on_rate_point_start(p, progress);
  ioc.run_for(std::chrono::milliseconds(1));
  watch.on_rate_point_end(p, RatePoint{}, run);
  EXPECT_NE(err.str().find("[bench] point 2 (rate_bisection, rate 12.5/s): bursty stream, 95% of 120 gaps"),
            std::string::npos)
      << err.str();
  EXPECT_EQ(watch.distorted().bursty, std::vector<uint64_t>{2});
}

// The meter counts ticks on an idle runtime and sees the lag when a handler
// keeps the runtime's only thread for 50 ms.
// By default the ticks run only while pieces without a kernel stamp are
// read: a loop whose pieces are all stamped, or that reads nothing, is never
// woken for them.
TEST(LagTicks, TickOnlyWhilePiecesComeWithoutAStamp) {
  using namespace std::chrono_literals;
  using C = LagTicks::Clock;
  const C::time_point t = C::now();
  LagTicks ticks(10ms);
  EXPECT_EQ(ticks.poll(t), LagTicks::kNoTick);
  EXPECT_EQ(ticks.poll(t + 1s), LagTicks::kNoTick);  // nothing read: no tick ever came due
  note_unstamped_piece();
  EXPECT_EQ(ticks.poll(t + 1s), t + 1s + 10ms);  // one came: ticking starts, counting nothing yet
  EXPECT_EQ(ticks.ticks(), 0u);
  note_unstamped_piece();
  EXPECT_EQ(ticks.poll(t + 1s + 12ms), t + 1s + 22ms);  // 2 ms late; more came meanwhile: on
  EXPECT_EQ(ticks.poll(t + 1s + 30ms), LagTicks::kNoTick);  // 8 ms late; none since: the last tick
  EXPECT_EQ(ticks.poll(t + 5s), LagTicks::kNoTick);
  EXPECT_EQ(ticks.ticks(), 2u);
  EXPECT_NEAR(*ticks.lag_ms().quantile(1.0), 8.0, 0.5);
  // When::always ticks whatever is read.
  LagTicks always(10ms, LagTicks::When::always);
  const C::time_point due = always.due();
  EXPECT_EQ(always.poll(due), due + 10ms);
  EXPECT_EQ(always.poll(due + 10ms), due + 20ms);
  EXPECT_EQ(always.ticks(), 2u);
}

TEST(Load, MeterSeesABlockedRuntime) {
  using namespace std::chrono_literals;
  boost::asio::io_context ioc(1);
  auto guard = boost::asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });

  std::unique_ptr<LoadMeter> idle = LoadMeter::start(ioc.get_executor(), 2ms, LagTicks::When::always);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  LoadFigures calm = idle->stop();
  EXPECT_GE(calm.ticks, 3u);
  EXPECT_GE(calm.cpus, 1u);
  EXPECT_GT(calm.wall_s, 0.05);
  ASSERT_TRUE(calm.lag_p50_ms);

  std::unique_ptr<LoadMeter> meter = LoadMeter::start(ioc.get_executor(), 2ms, LagTicks::When::always);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  boost::asio::post(ioc, [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  LoadFigures blocked = meter->stop();
  ASSERT_TRUE(blocked.lag_p99_ms);
  EXPECT_GE(*blocked.lag_p99_ms, 20.0);
  meter.reset();  // the cancelled wait outlives the meter safely

  // While another loop hosts the ticks the runtime's timer counts none, and
  // when it takes them back it starts afresh: the unwatched time is no lag.
  std::unique_ptr<LoadMeter> standing = LoadMeter::start(ioc.get_executor(), 2ms, LagTicks::When::always);
  std::shared_ptr<LagTicks> ticks = metered();
  ASSERT_TRUE(ticks);
  ticks->hold();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(ticks->ticks(), 0u);
  ticks->release();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  LoadFigures resumed = standing->stop();
  EXPECT_GE(resumed.ticks, 3u);
  ASSERT_TRUE(resumed.lag_p99_ms);
  EXPECT_LT(*resumed.lag_p99_ms, 20.0);
  EXPECT_FALSE(metered());

  // By default the runtime's timer sleeps while no tick is due, and the first
  // piece without a stamp wakes it. A loop that hosted the ticks for a while
  // and gave them back with a tick long overdue left no lag of the runtime's.
  std::unique_ptr<LoadMeter> woken = LoadMeter::start(ioc.get_executor(), 2ms);
  std::shared_ptr<LagTicks> unstamped = metered();
  ASSERT_TRUE(unstamped);
  auto note_for = [](int ms) {
    for (int i = 0; i < ms / 2; ++i) {
      note_unstamped_piece();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  note_for(40);
  EXPECT_GE(unstamped->ticks(), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // none since: asleep again
  unstamped->hold();
  note_unstamped_piece();
  unstamped->poll(LagTicks::Clock::now());  // the loop starts the ticks, then stops looking
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  unstamped->release();
  note_for(80);
  LoadFigures late = woken->stop();
  EXPECT_GE(late.ticks, 3u);
  ASSERT_TRUE(late.lag_p99_ms);
  EXPECT_LT(*late.lag_p99_ms, 20.0);

  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace corvel
