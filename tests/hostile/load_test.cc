// One point at concurrency 2048 against the simulated engine: every request
// completes, and the process's descriptors and memory come back to where they
// were once the point (and then the client) is gone.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "../e2e/process.h"
#include "generator/point.h"
#include "ladder/point_metrics.h"
#include "process_stats.h"
#include "runtime.h"
#include "util/arenas.h"
#include "util/fd_limit.h"

namespace corvel::hostile {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kConcurrency = 2048;
constexpr uint32_t kPrompts = 2 * kConcurrency;
// Memory allowed to stay resident after the heap is trimmed. The allocator
// keeps partly used pages of every arena it touched and Asio keeps the state
// of every descriptor it ever registered on a free list for reuse, both bounded
// by the peak number of connections, not by the number of requests. The
// repeated cycle below is the sharper check: a leak per request or per
// connection grows with every cycle, a cache does not.
constexpr int64_t kResidentSlackKb = 16 * 1024;
// A second cycle reuses what the first left cached; a little room for
// allocator noise.
constexpr int64_t kRepeatSlackKb = 4 * 1024;

struct Reading {
  int fds;
  int64_t rss_kb;
};

Reading now_trimmed() {
  trim_heap();
  return {open_descriptors(), rss_kb()};
}

TEST(Load, Concurrency2048CompletesAndGivesBackItsResources) {
  std::vector<int64_t> ends;  // resident size after each client is gone
  // As the program does at start-up: the loops of a wide point share a few
  // arenas instead of each leaving one of its own resident.
  util::bound_allocator_arenas();
  util::raise_open_file_limit();
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2 * kConcurrency + 256) {
    GTEST_SKIP() << "open file limit " << files.rlim_cur << " is too low for " << kConcurrency << " connections";
  }
  // Short answers, every request admitted at once, no prefill cost: the point is
  // about connections and bookkeeping, not engine speed.
  e2e::SimEngine sim({"--threads", "2", "--max-running", "4096", "--kv-blocks", "1000000", "--step-base-ms", "1",
                      "--step-per-seq-ms", "0.001", "--prefill-ms-per-token", "0"});
  ASSERT_TRUE(sim.ok());
  auto corpus = small_corpus(4);
  Runtime rt;
  const Reading start = now_trimmed();
  // A small point first, so one-time costs (threads, parsers, TLS context) are
  // in the baseline.
  {
    auto client = rt.client();
    ASSERT_EQ(point_metrics(rt.run(run_point_records(*client, sim.url(), "sim-model", *corpus, 8, 16,
        PointOptions{.limit = 120s})), 16)["completed"], 16u);
  }
  ASSERT_LE(descriptors_settled_at(start.fds), start.fds);
  const Reading baseline = now_trimmed();

  // One client through two identical points, then gone. Run twice: what the
  // first cycle leaves resident must be reused by the second, not added to.
  auto cycle = [&](int n) {
    auto client = rt.client();
    auto point = [&] {
      return point_metrics(
          rt.run(run_point_records(*client, sim.url(), "sim-model", *corpus, kConcurrency, kPrompts,
              PointOptions{.limit = 120s})),
          kPrompts);
    };
    ASSERT_TRUE(reset_peak_rss());
    auto t0 = std::chrono::steady_clock::now();
    Json m = point();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int64_t peak = peak_rss_kb();
    EXPECT_EQ(m["completed"], kPrompts);
    EXPECT_EQ(m["failure_counts"], Json::object());
    const Reading after = now_trimmed();
    // The pool may keep every connection of the point idle, never more. A
    // second point may open some the first did not need (early finishers hand
    // theirs to late starters), but still no more than ran at once.
    EXPECT_LE(after.fds - baseline.fds, static_cast<int>(kConcurrency));

    Json again = point();
    EXPECT_EQ(again["completed"], kPrompts);
    const Reading repeat = now_trimmed();
    EXPECT_LE(repeat.fds - baseline.fds, static_cast<int>(kConcurrency));

    client.reset();
    const int fds_end = descriptors_settled_at(start.fds);
    const Reading end = now_trimmed();
    EXPECT_LE(fds_end, start.fds);
    ends.push_back(end.rss_kb);

    std::printf("[figures] cycle %d: %u requests at concurrency %u in %.2f s (%.0f requests/s)\n", n, kPrompts,
                kConcurrency, seconds, kPrompts / seconds);
    std::printf("[figures] cycle %d: RSS kB baseline %lld, peak %lld, after point %lld, after second point %lld, "
                "after client %lld\n",
                n, static_cast<long long>(baseline.rss_kb), static_cast<long long>(peak),
                static_cast<long long>(after.rss_kb), static_cast<long long>(repeat.rss_kb),
                static_cast<long long>(end.rss_kb));
    std::printf("[figures] cycle %d: descriptors start %d, baseline %d, after point %d, after second point %d, "
                "after client %d\n",
                n, start.fds, baseline.fds, after.fds, repeat.fds, fds_end);
  };
  cycle(1);
  cycle(2);
  ASSERT_EQ(ends.size(), 2u);
  if (kResidentFiguresMeaningful) {
    EXPECT_LE(ends[0], baseline.rss_kb + kResidentSlackKb);
    EXPECT_LE(ends[1], ends[0] + kRepeatSlackKb);
  }
}

}  // namespace
}  // namespace corvel::hostile
