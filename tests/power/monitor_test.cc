#include <latch>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "power/monitor.h"

namespace corvel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;
using std::nullopt;

const Clock::time_point t0 = Clock::now();

Sample watts_at(int s, std::optional<double> watts) { return Sample{t0 + seconds(s), watts, nullopt, {}}; }

// The window [t0+10s, t0+20s] against samples around it.
TEST(PowerBetweenTest, Window) {
  struct Case {
    const char* label;
    std::vector<Sample> samples;
    std::optional<double> avg;
    std::optional<double> max;
  };
  const Case cases[] = {
      {"average and maximum rounded to 0.1", {watts_at(12, 100.04), watts_at(14, 200.06)}, 150.1, 200.1},
      {"both ends included", {watts_at(9, 900), watts_at(10, 100), watts_at(20, 300), watts_at(21, 900)}, 200.0, 300.0},
      {"0 W and missing readings inside ignored",
       {watts_at(11, 0.0), watts_at(12, nullopt), watts_at(13, 120)}, 120.0, 120.0},
      {"empty window takes the newest reading", {watts_at(2, 250), watts_at(4, 300)}, 300.0, 300.0},
      {"newest reading 0 W gives nothing despite older 250 W", {watts_at(2, 250), watts_at(4, 0.0)}, nullopt, nullopt},
      {"fallback skips samples without watts", {watts_at(2, 300), watts_at(4, nullopt)}, 300.0, 300.0},
      {"fallback may come from after the window", {watts_at(2, 100), watts_at(25, 130)}, 130.0, 130.0},
      {"only 0 W inside falls back", {watts_at(15, 0.0), watts_at(30, 180)}, 180.0, 180.0},
      {"no readings at all", {watts_at(15, nullopt)}, nullopt, nullopt},
      {"no samples", {}, nullopt, nullopt},
  };
  for (const Case& c : cases) {
    PointPower p = power_between(c.samples, t0 + seconds(10), t0 + seconds(20));
    EXPECT_EQ(p.avg_w, c.avg) << c.label;
    EXPECT_EQ(p.max_w, c.max) << c.label;
  }
}

TEST(VramPeakTest, LargestRoundedToHundredths) {
  auto vram = [](std::vector<std::optional<double>> values) {
    std::vector<Sample> samples;
    for (std::optional<double> v : values) samples.push_back(Sample{t0, nullopt, v, {}});
    return vram_peak_gb(samples);
  };
  EXPECT_EQ(vram({12.0, 39.996, 20.0}), 40.0);
  EXPECT_EQ(vram({nullopt, 5.004, nullopt}), 5.0);
  EXPECT_EQ(vram({0.0}), 0.0);
  EXPECT_EQ(vram({nullopt}), nullopt);
  EXPECT_EQ(vram({}), nullopt);
}

TEST(ThrottleSamplesTest, SampleOrderThenGpuOrder) {
  std::vector<Sample> samples = {
      Sample{t0, nullopt, nullopt, {{0x4, 1400, 1}, {0x0, 1500, 0}}},
      Sample{t0, nullopt, nullopt, {}},
      Sample{t0, nullopt, nullopt, {{0x20, 900, 1}}},
  };
  std::vector<ThrottleReading> all = throttle_samples(samples);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].gpu, 1u);
  EXPECT_EQ(all[0].reasons, 0x4u);
  EXPECT_EQ(all[1].gpu, 0u);
  EXPECT_EQ(all[1].sm_clock_mhz, 1500.0);
  EXPECT_EQ(all[2].reasons, 0x20u);
  EXPECT_TRUE(throttle_samples({}).empty());
}

// Ticks stay on the grid of the start; a late one is taken once, the ones it
// overlapped are skipped, not made up.
TEST(TickAfterTest, LateTicksAreTakenOnceMissedOnesSkipped) {
  const Clock::duration p = seconds(2);
  using std::chrono::milliseconds;
  struct Case { Clock::duration due, taken, next; };
  const Case cases[] = {
      {seconds(0), seconds(0), seconds(2)},          // the first tick, due at once
      {seconds(2), milliseconds(2001), seconds(4)},  // on time
      {seconds(4), milliseconds(5999), seconds(6)},  // late, but before the next one
      {seconds(6), seconds(8), seconds(10)},         // taken exactly on the next: skipped
      {seconds(4), seconds(11), seconds(12)},        // overran three ticks
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tick_after(t0, t0 + c.due, t0 + c.taken, p) - t0, c.next) << c.due.count() << " " << c.taken.count();
  }
}

// A runtime like the program's: several threads on one io_context.
struct Runtime {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ctx.get_executor()};
  std::vector<std::thread> threads;

  void run(int n = 2) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  // Runs an awaitable to its end from a thread outside the runtime.
  void wait(boost::asio::awaitable<void> a) { boost::asio::co_spawn(ctx, std::move(a), boost::asio::use_future).get(); }
  ~Runtime() {
    work.reset();
    ctx.stop();
    for (std::thread& t : threads) t.join();
  }
};

// Wraps a sampler: records the order of calls and lets a test wait for a
// number of samples to have been read.
class RecordingSampler : public GpuSampler {
 public:
  RecordingSampler(std::shared_ptr<GpuSampler> inner, int samples_to_await)
      : inner_(std::move(inner)), awaited_(samples_to_await), sampled_(samples_to_await) {}

  std::optional<double> total_watts() override { record('w'); return inner_->total_watts(); }
  std::optional<double> vram_used_gb() override { record('v'); return inner_->vram_used_gb(); }
  std::optional<std::vector<ThrottleReading>> throttle() override {
    record('t');
    auto readings = inner_->throttle();
    if (seen_++ < awaited_) sampled_.count_down();
    return readings;
  }

  // Blocks until the awaited number of samples has been read.
  void await_samples() { sampled_.wait(); }
  std::string calls() const { std::lock_guard lock(mu_); return calls_; }

 private:
  void record(char c) { std::lock_guard lock(mu_); calls_ += c; }

  std::shared_ptr<GpuSampler> inner_;
  const int awaited_;
  std::latch sampled_;
  int seen_ = 0;  // touched by the sampling task only
  mutable std::mutex mu_;
  std::string calls_;
};

class FixedSampler : public GpuSampler {
 public:
  std::optional<double> total_watts() override { return 300.0; }
  std::optional<double> vram_used_gb() override { return 39.996; }
  std::optional<std::vector<ThrottleReading>> throttle() override {
    return std::vector<ThrottleReading>{{0x4, 1410, 0}, {0x0, 1395, 1}};
  }
};

// A NullSampler run samples on and on, and every answer is null.
TEST(RunMonitorTest, NullSamplerGivesNullResults) {
  Runtime rt;
  auto sampler = std::make_shared<RecordingSampler>(std::make_shared<NullSampler>(), 3);
  const Clock::time_point before = Clock::now();
  auto monitor = RunMonitor::start(rt.ctx.get_executor(), sampler, std::chrono::milliseconds(1));
  rt.run();
  sampler->await_samples();
  rt.wait(monitor->stop());

  std::vector<Sample> samples = monitor->snapshot();
  ASSERT_GE(samples.size(), 3u);
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].watts, nullopt);
    EXPECT_EQ(samples[i].vram_gb, nullopt);
    EXPECT_TRUE(samples[i].throttle.empty());
    if (i > 0) {
      EXPECT_GT(samples[i].at, samples[i - 1].at);
    }
  }
  EXPECT_TRUE(sampler->calls().starts_with("wvtwvtwvt")) << sampler->calls();
  PointPower power = monitor->power_between(before, Clock::now());
  EXPECT_EQ(power.avg_w, nullopt);
  EXPECT_EQ(power.max_w, nullopt);
  EXPECT_EQ(monitor->vram_peak_gb(), nullopt);
  EXPECT_TRUE(monitor->throttle_samples().empty());
}

// With a period of an hour only the first tick, due at once, can come; stop
// ends the wait for the second one, and a second stop has nothing left to wait for.
TEST(RunMonitorTest, FirstTickAtOnceAndStopEndsTheWait) {
  Runtime rt;
  auto sampler = std::make_shared<RecordingSampler>(std::make_shared<FixedSampler>(), 1);
  const Clock::time_point before = Clock::now();
  auto monitor = RunMonitor::start(rt.ctx.get_executor(), sampler, std::chrono::hours(1));
  rt.run();
  sampler->await_samples();
  rt.wait(monitor->stop());
  rt.wait(monitor->stop());

  std::vector<Sample> samples = monitor->snapshot();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_GE(samples[0].at, before);
  PointPower power = monitor->power_between(before, Clock::now());
  EXPECT_EQ(power.avg_w, 300.0);
  EXPECT_EQ(power.max_w, 300.0);
  EXPECT_EQ(monitor->vram_peak_gb(), 40.0);
  std::vector<ThrottleReading> throttle = monitor->throttle_samples();
  ASSERT_EQ(throttle.size(), 2u);
  EXPECT_EQ(throttle[1].sm_clock_mhz, 1395.0);
}

// Blocks inside total_watts until released, to stop the monitor mid-sample.
class BlockingSampler : public GpuSampler {
 public:
  std::optional<double> total_watts() override {
    ++watts_calls;
    entered.count_down();
    release.wait();
    return 250.0;
  }
  std::optional<double> vram_used_gb() override { return 12.5; }
  std::optional<std::vector<ThrottleReading>> throttle() override {
    return std::vector<ThrottleReading>{{0x40, 1005, 3}};
  }

  std::latch entered{1};
  std::latch release{1};
  std::atomic<int> watts_calls{0};
};

// A library call that does not return: a bounded stop gives up after its bound
// and says so, instead of holding the caller until the call returns; a monitor
// whose task ends in time reports that it did.
TEST(RunMonitorTest, BoundedStopGivesUpOnAHungSample) {
  Runtime rt;
  auto sampler = std::make_shared<BlockingSampler>();
  auto monitor = RunMonitor::start(rt.ctx.get_executor(), sampler, std::chrono::milliseconds(1));
  rt.run();
  sampler->entered.wait();
  auto start = Clock::now();
  bool ended = boost::asio::co_spawn(rt.ctx, monitor->stop_within(std::chrono::milliseconds(200)),
                                     boost::asio::use_future)
                   .get();
  EXPECT_FALSE(ended);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(boost::asio::co_spawn(rt.ctx, monitor->stop_within(std::chrono::hours(1)), boost::asio::use_future)
                  .get())
      << "a second stop does not wait again";
  sampler->release.count_down();  // lets the runtime's thread go, so it can be joined
  EXPECT_EQ(sampler->watts_calls, 1);

  Runtime quick;
  auto fixed = std::make_shared<RecordingSampler>(std::make_shared<FixedSampler>(), 1);
  auto calm = RunMonitor::start(quick.ctx.get_executor(), fixed, std::chrono::milliseconds(1));
  quick.run();
  fixed->await_samples();
  EXPECT_TRUE(
      boost::asio::co_spawn(quick.ctx, calm->stop_within(std::chrono::seconds(30)), boost::asio::use_future).get());
}

// Stop while a sample is being taken: the sample is finished and stored whole,
// and no further one is started.
TEST(RunMonitorTest, StopDuringSampleKeepsItWhole) {
  Runtime rt;
  auto sampler = std::make_shared<BlockingSampler>();
  auto monitor = RunMonitor::start(rt.ctx.get_executor(), sampler, std::chrono::milliseconds(1));
  rt.run();
  sampler->entered.wait();
  boost::asio::awaitable<void> stopping = monitor->stop();  // the stop request is made here
  sampler->release.count_down();
  rt.wait(std::move(stopping));

  std::vector<Sample> samples = monitor->snapshot();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].watts, 250.0);
  EXPECT_EQ(samples[0].vram_gb, 12.5);
  ASSERT_EQ(samples[0].throttle.size(), 1u);
  EXPECT_EQ(samples[0].throttle[0].gpu, 3u);
  EXPECT_EQ(sampler->watts_calls, 1);
}

// Stopped before its task first ran: no sample is ever taken.
TEST(RunMonitorTest, StopBeforeTheTaskRuns) {
  Runtime rt;
  auto sampler = std::make_shared<RecordingSampler>(std::make_shared<FixedSampler>(), 0);
  auto monitor = RunMonitor::start(rt.ctx.get_executor(), sampler, std::chrono::milliseconds(1));
  boost::asio::awaitable<void> stopping = monitor->stop();
  rt.run();
  rt.wait(std::move(stopping));
  EXPECT_TRUE(monitor->snapshot().empty());
  EXPECT_EQ(sampler->calls(), "");
}

// A monitor dropped without stop still ends its task, so the runtime can run dry.
TEST(RunMonitorTest, DroppingTheMonitorEndsTheTask) {
  boost::asio::io_context ctx;
  auto sampler = std::make_shared<RecordingSampler>(std::make_shared<FixedSampler>(), 1);
  auto monitor = RunMonitor::start(ctx.get_executor(), sampler, std::chrono::hours(1));
  std::thread runner([&] { ctx.run(); });  // returns once no task is left
  sampler->await_samples();
  monitor.reset();
  runner.join();
  EXPECT_EQ(sampler->calls(), "wvt");
}

}  // namespace
}  // namespace corvel
