// The engine-neutral figures over sequences of scrapes: counters read over
// intervals, resets, missing families, replicas, and a window's totals.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gauges/line.h"
#include "gauges/window.h"

namespace corvel::gauges {
namespace {

using Opt = std::optional<double>;

// The derived figures of each page in turn, in one window.
std::vector<Derived> scrape(const std::vector<std::string>& pages) {
  // A window remembers the counters of the scrape before, so the order of the pages matters and
  // each result depends on the earlier ones. Each call starts a new window, and its first page is
  // again only a baseline.
  Window w;
  std::vector<Derived> out;
  // The result of parse_page is dereferenced unchecked, so the pages passed in must be ones it
  // accepts, which means within its size limit.
  for (const std::string& p : pages) out.push_back(w.add(*parse_page(p)));
  return out;
}

std::string vllm(double running, double waiting, double kv, double queries, double hits, double preempted,
                 const std::string& labels = "") {
  // The labels go in with their braces, so one string serves all six families and two calls with
  // different labels can be joined into one page for two replicas. std::to_string writes six
  // decimals: 0.5 becomes 0.500000, and anything finer is lost.
  auto line = [&](const char* name, double v) { return std::string(name) + labels + " " + std::to_string(v) + "\n"; };
  return line("vllm:num_requests_running", running) + line("vllm:num_requests_waiting", waiting) +
         line("vllm:kv_cache_usage_perc", kv) + line("vllm:prefix_cache_queries_total", queries) +
         line("vllm:prefix_cache_hits_total", hits) + line("vllm:num_preemptions_total", preempted);
}

TEST(Window, CountersAreReadOverTheIntervalSinceTheLastScrape) {
  std::vector<Derived> d = scrape({vllm(4, 0, 0.5, 100, 50, 7), vllm(8, 2, 0.75, 300, 200, 9)});
  // The first scrape of a window has no interval: its counters are only a baseline.
  EXPECT_EQ(d[0].running, 4);
  EXPECT_EQ(d[0].waiting, 0);
  EXPECT_EQ(d[0].kv_usage, 0.5);
  EXPECT_EQ(d[0].prefix_hit_rate, std::nullopt);
  EXPECT_EQ(d[0].preemptions, std::nullopt);
  // Lookups rose from 100 to 300 and hits from 50 to 200, so the interval holds 200 and 150, a
  // rate of 0.75. Totals since the engine started would give 200 / 300 instead.
  EXPECT_EQ(d[1].prefix_queries, 200);
  EXPECT_EQ(d[1].prefix_hits, 150);
  EXPECT_EQ(d[1].prefix_hit_rate, 0.75);
  EXPECT_EQ(d[1].preemptions, 2);
  EXPECT_FALSE(d[1].restarted);
}

TEST(Window, ACounterThatGoesBackwardsRestartsItsInterval) {
  // An engine restart between the second and third scrape: its counters start over.
  std::vector<Derived> d = scrape({vllm(1, 0, 0.1, 1000, 900, 50), vllm(1, 0, 0.1, 1100, 950, 52),
                                   vllm(1, 0, 0.1, 10, 1, 0), vllm(1, 0, 0.1, 30, 11, 3)});
  EXPECT_EQ(d[1].prefix_hit_rate, 0.5);
  EXPECT_EQ(d[1].preemptions, 2);
  // Lookups fall from 1100 to 10, so the difference would be negative. The interval is dropped,
  // but the low values become the new baseline: the next scrape reads 30 - 10 = 20 lookups and 11
  // - 1 = 10 hits, a rate of 0.5.
  EXPECT_TRUE(d[2].restarted);
  EXPECT_EQ(d[2].prefix_hit_rate, std::nullopt) << "never a negative or wrong rate";
  EXPECT_EQ(d[2].prefix_queries, std::nullopt);
  EXPECT_EQ(d[2].preemptions, std::nullopt);
  EXPECT_EQ(d[2].running, 1) << "gauges are unaffected";
  EXPECT_FALSE(d[3].restarted);
  EXPECT_EQ(d[3].prefix_hit_rate, 0.5);
  EXPECT_EQ(d[3].preemptions, 3);
}

TEST(Window, FamiliesAnEngineDoesNotPublishStayAbsent) {
  struct Case {
    const char* label;
    std::string first, second;
    // Expected figures of the second page. An empty entry means the figure is absent, which is not
    // the same as 0: a queue size of 0 was published, and a preemption counter that stays at 1
    // gives an interval of 0.
    Opt running, waiting, kv, hit_rate, preemptions;
  };
  // In the row with more hits than lookups the interval has 2 lookups and 4 hits, which would be a
  // rate of 2, so none is given. SGLang's hit rate is a gauge and is taken as it stands, without
  // an interval.
  const Case cases[] = {
      {"TGI: queue and batch only", "tgi_queue_size 3\ntgi_batch_current_size 9\n",
       "tgi_queue_size 0\ntgi_batch_current_size 12\n", 12, 0, {}, {}, {}},
      {"llama.cpp", "llamacpp:requests_processing 1\nllamacpp:requests_deferred 0\nllamacpp:kv_cache_usage_ratio 0.2\n",
       "llamacpp:requests_processing 2\nllamacpp:requests_deferred 1\nllamacpp:kv_cache_usage_ratio 0.4\n", 2, 1, 0.4,
       {}, {}},
      {"SGLang's own hit-rate gauge", "sglang:cache_hit_rate 0.3\nsglang:token_usage 0.9\n",
       "sglang:cache_hit_rate 0.6\nsglang:num_queue_reqs 4\nsglang:token_usage 0.95\n", {}, 4, 0.95, 0.6, {}},
      {"hits counted without lookups give no rate",
       "vllm:prefix_cache_hits_total 5\nvllm:num_preemptions_total 1\n",
       "vllm:prefix_cache_hits_total 9\nvllm:num_preemptions_total 1\n", {}, {}, {}, {}, 0},
      {"more hits than lookups give no rate",
       "vllm:prefix_cache_queries_total 10\nvllm:prefix_cache_hits_total 5\n",
       "vllm:prefix_cache_queries_total 12\nvllm:prefix_cache_hits_total 9\n", {}, {}, {}, {}, {}},
      {"both spellings of KV usage: the newer one is read",
       "", "vllm:gpu_cache_usage_perc 0.5\nvllm:kv_cache_usage_perc 0.25\n", {}, {}, 0.25, {}, {}},
      {"an empty page", "", "", {}, {}, {}, {}, {}},
      {"only another engine's families", "", "other:queue 5\n", {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    Derived d = scrape({c.first, c.second})[1];
    EXPECT_EQ(d.running, c.running) << c.label;
    EXPECT_EQ(d.waiting, c.waiting) << c.label;
    EXPECT_EQ(d.kv_usage, c.kv) << c.label;
    EXPECT_EQ(d.prefix_hit_rate, c.hit_rate) << c.label;
    EXPECT_EQ(d.preemptions, c.preemptions) << c.label;
  }
}

TEST(Window, ReplicasBehindAGatewayAreSummedAndCounted) {
  const std::string r0 = "{engine=\"0\",model_name=\"m\"}", r1 = "{engine=\"1\",model_name=\"m\"}";
  std::vector<Derived> d = scrape({vllm(4, 1, 0.5, 100, 10, 0, r0) + vllm(6, 3, 0.9, 100, 90, 0, r1),
                                   vllm(5, 0, 0.7, 200, 60, 2, r0) + vllm(7, 5, 1.0, 300, 190, 1, r1)});
  EXPECT_EQ(d[1].replicas, 2u);
  EXPECT_EQ(d[1].running, 12);
  EXPECT_EQ(d[1].waiting, 5);
  EXPECT_DOUBLE_EQ(*d[1].kv_usage, 0.85) << "a share is averaged, not summed";
  // Each replica's counter is differenced against its own last value before summing: (200 - 100) +
  // (300 - 100) = 300 lookups, and (60 - 10) + (190 - 90) = 150 hits.
  EXPECT_EQ(d[1].prefix_queries, 300);
  EXPECT_EQ(d[1].prefix_hits, 150);
  EXPECT_EQ(d[1].prefix_hit_rate, 0.5);
  EXPECT_EQ(d[1].preemptions, 3);
  // One replica restarting spoils the interval of that family, not the other's.
  std::vector<Derived> r = scrape({vllm(1, 0, 0, 100, 10, 5, r0) + vllm(1, 0, 0, 100, 10, 5, r1),
                                   vllm(1, 0, 0, 110, 20, 6, r0) + vllm(1, 0, 0, 120, 20, 2, r1)});
  EXPECT_TRUE(r[1].restarted);
  // The second replica's preemptions fell from 5 to 2. The 1 counted by the first replica is not
  // reported alone, since a partial sum would look like a total. Lookups and hits rose on both, so
  // their rate stands: 20 hits over 30 lookups.
  EXPECT_EQ(r[1].preemptions, std::nullopt);
  EXPECT_EQ(r[1].prefix_hit_rate, 20.0 / 30.0);
}

TEST(Window, AWindowsFiguresComeFromAllItsScrapes) {
  std::vector<Derived> d = scrape({vllm(2, 0, 0.2, 0, 0, 0), vllm(4, 3, 0.6, 100, 20, 1), vllm(6, 5, 0.99, 300, 180, 4),
                                   vllm(8, 0, 0.5, 300, 180, 4)});
  // The first scrape adds its gauges to the sum but no counter interval, as it is the baseline.
  FigureSum sum;
  for (const Derived& x : d) sum.add(x);
  rules::EngineFigures f = sum.figures();
  EXPECT_EQ(f.scrapes, 4u);
  EXPECT_EQ(f.max_waiting, 5);
  EXPECT_EQ(f.max_running, 8);
  EXPECT_EQ(f.mean_running, 5);
  EXPECT_EQ(f.max_kv_usage, 0.99);
  // Two of the four scrapes, with 3 and 5 waiting, had a queue.
  EXPECT_EQ(f.waiting_share, 0.5);
  // The intervals give 20 / 100, 160 / 200 and 0 / 0. Summed, that is 180 / 300 = 0.6, while the
  // mean of the two defined rates would be 0.5.
  EXPECT_EQ(f.prefix_hit_rate, 0.6) << "hits over lookups across the window, not a mean of rates";
  EXPECT_EQ(f.preemptions, 4);
  EXPECT_EQ(f.replicas, 1u);
  // Nothing published: nothing to say.
  rules::EngineFigures none = FigureSum().figures();
  EXPECT_EQ(none.max_waiting, std::nullopt);
  EXPECT_EQ(none.preemptions, std::nullopt);
  EXPECT_EQ(none.waiting_share, std::nullopt);
}

TEST(Line, ScrapeLinesCarryTheirPlaceAndReadBack) {
  Window w;
  // This scrape only sets the baseline. Without it the line below would have no prefix or
  // preemption figures to write.
  w.add(*parse_page(vllm(1, 0, 0.5, 10, 5, 0, "{engine=\"0\"}") + vllm(1, 0, 0.5, 10, 5, 0, "{engine=\"1\"}")));
  const Page page = *parse_page(vllm(2, 1, 0.5, 20, 10, 1, "{engine=\"0\"}") + vllm(1, 0, 0.5, 10, 5, 0, "{engine=\"1\"}"));
  const Derived d = w.add(page);
  std::string line;
  append_scrape_line(line, {"ladder", 3}, 1.5, d, page);
  // Keys come out in alphabetical order, and figures held as doubles keep a decimal part, while
  // replicas and point are integers. The second replica did not move, so the 10 lookups, 5 hits
  // and 1 preemption all come from the first.
  const std::string head =
      "{\"derived\":{\"kv_usage\":0.5,\"preemptions\":1.0,\"prefix_hit_rate\":0.5,\"prefix_hits\":5.0,"
            "\"prefix_queries\":10.0,\"replicas\":2,\"running\":3.0,\"waiting\":1.0},\"phase\":\"ladder\",\"point\":3,";
  EXPECT_EQ(line.substr(0, head.size()), head);
  EXPECT_NE(line.find("\"samples\":{\"vllm:kv_cache_usage_perc{engine=\\\"0\\\"}\":0.5,"), std::string::npos);
  EXPECT_TRUE(line.ends_with(",\"t_s\":1.5}\n"));
  // Reading the object back must restore the figures that were written, so a change to a key has
  // to be made in both the writer and derived_from_json.
  const Derived back = derived_from_json(Json::parse(line)["derived"]);
  EXPECT_EQ(back.running, d.running);
  EXPECT_EQ(back.prefix_queries, d.prefix_queries);
  EXPECT_EQ(back.preemptions, d.preemptions);
  EXPECT_EQ(back.replicas, 2u);
  std::string warmup;
  // Absent figures are left out of the object instead of being written as null, while a missing
  // point is written as null.
  append_scrape_line(warmup, {"warmup", std::nullopt}, 0, Derived{}, Page{});
  EXPECT_EQ(warmup, "{\"derived\":{},\"phase\":\"warmup\",\"point\":null,\"samples\":{},\"t_s\":0.0}\n");
}

}  // namespace
}  // namespace corvel::gauges
