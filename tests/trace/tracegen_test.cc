// The synthetic trace generator: seeded, readable by the harness, and its
// conversations reuse their earlier blocks as a prefix cache would see them.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "job/job.h"
#include "trace/reader.h"
#include "trace_of.h"
#include "tracegen/tracegen.h"

namespace corvel {
namespace {

TEST(TraceGen, SeededReadableAndReusing) {
  tracegen::Options o;
  o.lines = 400;
  o.rate = 50;
  o.block_tokens = 64;
  o.input_median = 200;
  // Answers over at once: any open conversation may go on at any line.
  o.answer_tokens_per_s = 1e9;
  o.think_ms = 0;
  const std::string text = tracegen::generate(o);
  EXPECT_EQ(text, tracegen::generate(o));
  tracegen::Options other = o;
  other.seed = 2;
  EXPECT_NE(text, tracegen::generate(other));

  const Trace t = trace_of(text);
  ASSERT_EQ(t.lines.size(), 400u);
  EXPECT_EQ(t.lines.front().timestamp_ms, 0.0);
  // The last instant is exactly (lines - 1) / rate.
  EXPECT_NEAR(t.lines.back().timestamp_ms, 399.0 / 50 * 1000, 0.5);
  uint64_t reused = 0, blocks = 0;
  std::set<int64_t> seen;
  for (const TraceLine& l : t.lines) {
    const auto ids = t.blocks_of(l);
    // Every prompt's tokens are covered by its blocks, the last one partial.
    EXPECT_EQ(ids.size(), (l.input_length + 63) / 64) << l.line;
    for (int64_t id : ids) reused += !seen.insert(id).second;
    blocks += ids.size();
  }
  // Half the lines follow up a conversation: a good share of the blocks recur.
  EXPECT_GT(static_cast<double>(reused) / static_cast<double>(blocks), 0.3);

  o.follow_up = 0;
  const Trace single = trace_of(tracegen::generate(o));
  std::set<int64_t> ids(single.hash_ids.begin(), single.hash_ids.end());
  EXPECT_EQ(ids.size(), single.hash_ids.size());
  o.hash_ids = false;
  EXPECT_TRUE(trace_of(tracegen::generate(o)).hash_ids.empty());
}

// Bursty arrivals bunch: the gaps vary far more than a Poisson process's.
// A follow-up repeats its parent's prompt and answer, and comes only once
// that answer could have been written and read.
TEST(TraceGen, FollowUpsComeAfterTheirParentsAnswer) {
  tracegen::Options o;
  o.lines = 600;
  o.rate = 40;
  o.block_tokens = 16;
  o.input_median = 100;
  o.output_median = 60;
  o.follow_up = 0.9;
  o.answer_tokens_per_s = 100;
  o.think_ms = 300;
  const Trace t = trace_of(tracegen::generate(o));
  std::map<int64_t, const TraceLine*> last;  // by the conversation's first block
  size_t follow_ups = 0;
  for (const TraceLine& l : t.lines) {
    const auto ids = t.blocks_of(l);
    auto at = last.find(ids.front());
    if (at != last.end()) {
      const TraceLine& parent = *at->second;
      ++follow_ups;
      EXPECT_GE(l.timestamp_ms, parent.timestamp_ms + parent.output_length * 10.0 + 300 - 1) << l.line;
      EXPECT_GT(l.input_length, parent.input_length + parent.output_length) << l.line;
      const auto before = t.blocks_of(parent).first(parent.input_length / 16);
      EXPECT_TRUE(std::equal(before.begin(), before.end(), ids.begin())) << l.line;
    }
    last[ids.front()] = &l;
  }
  EXPECT_GT(follow_ups, 100u);
}

TEST(TraceGen, BurstyArrivalsBunch) {
  auto gap_cv = [](ArrivalDistribution d) {
    tracegen::Options o;
    o.lines = 2000;
    o.rate = 1;  // gaps of about a second: millisecond rounding does not matter
    o.arrivals = d;
    const Trace t = trace_of(tracegen::generate(o));
    double sum = 0, sq = 0;
    for (size_t i = 1; i < t.lines.size(); ++i) {
      const double g = t.lines[i].timestamp_ms - t.lines[i - 1].timestamp_ms;
      sum += g;
      sq += g * g;
    }
    const double n = static_cast<double>(t.lines.size() - 1), mean = sum / n;
    return std::sqrt(sq / n - mean * mean) / mean;
  };
  EXPECT_NEAR(gap_cv(ArrivalDistribution::poisson), 1.0, 0.1);
  EXPECT_GT(gap_cv(ArrivalDistribution::gamma), 1.6);
}

// The example job's trace is this generator's, byte for byte, and the job
// loads it from beside itself.
TEST(TraceGen, TheExampleIsMadeHere) {
  tracegen::Options o;
  o.lines = 300;
  o.rate = 2;
  o.input_median = 1200;
  o.input_max = 3500;
  o.output_median = 96;
  o.output_max = 512;
  o.block_tokens = 512;
  o.seed = 2026;
  const std::string dir = std::string(CORVEL_REPO_DIR) + "/examples/";
  std::ifstream in(dir + "trace-conversations.jsonl");
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str(), tracegen::generate(o));

  std::ifstream job_in(dir + "trace-job.json");
  std::stringstream job_text;
  job_text << job_in.rdbuf();
  Result<Job> job = Job::parse_json(job_text.str());
  ASSERT_TRUE(job.ok()) << job.error().display();
  Result<void> loaded = load_trace(*job->arrival->trace, dir + "trace-job.json");
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(job->arrival->trace->lines->lines.size(), 300u);
}

TEST(TraceGen, BadOptions) {
  tracegen::Options o;
  EXPECT_FALSE(tracegen::check(o));
  o.follow_up = 1.5;
  EXPECT_EQ(tracegen::check(o), "--follow-up must be between 0 and 1");
  o.follow_up = 0.5;
  o.think_ms = -1;
  EXPECT_EQ(tracegen::check(o), "--think-ms must be at least 0");
  o = {};
  o.rate = 0;
  EXPECT_EQ(tracegen::check(o), "--rate must be a number above 0");
}

}  // namespace
}  // namespace corvel
