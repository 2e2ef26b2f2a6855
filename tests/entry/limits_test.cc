// What a job can need of the open-file limit before anything is sent.
#include <algorithm>

#include <gtest/gtest.h>

#include "main/limits.h"

namespace corvel {
namespace {

Job job_of(const std::string& members) {
  Result<Job> j = Job::parse_json(R"({"baseUrl":"http://h","model":"m","profile":"balanced")" + members + "}");
  EXPECT_TRUE(j.ok()) << (j.ok() ? "" : j.error().display());
  return j.ok() ? *j : Job{};
}

// The streams a job can hold at once: bounded by the prompts a point sends,
// except for conversations; an open loop's cap; nothing to judge without one.
TEST(DescriptorNeed, ConnectionsAJobCanHold) {
  struct Case {
    const char* members;
    uint64_t corpus_prompts;
    std::optional<uint64_t> connections;
  };
  const Case cases[] = {
      {R"(,"maxParallel":1024)", 1000, 1000},
      {R"(,"maxParallel":1024)", 50000, 1024},
      {R"(,"maxParallel":16384)", 50000, 2000},  // a point never sends more than 2000 prompts
      {R"(,"maxParallel":64,"workload":{"sessions":{"turns":3}})", 10, 64},
      {R"(,"arrival":{"rates":[5],"maxConcurrency":300})", 1000, 300},
      {R"(,"arrival":{"rates":[5]})", 1000, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(job_connections(job_of(c.members), c.corpus_prompts), c.connections) << c.members;

  // Sixteen cores, one event loop per 64 streams: 1,000 streams take 16 loops.
  const LoopCount sixteen_cores = [](size_t streams) { return std::min<size_t>(16, streams / 64 + (streams % 64 != 0)); };
  const Job wide = job_of(R"(,"maxParallel":1024)");
  EXPECT_TRUE(check_descriptor_limit(wide, 1000, 1074, 10, sixteen_cores).ok());  // 1000 + 10 open + 32 spare + 32
  Result<void> short_by_one = check_descriptor_limit(wide, 1000, 1073, 10, sixteen_cores);
  ASSERT_FALSE(short_by_one.ok());
  EXPECT_EQ(short_by_one.error().display(),
            "usage error: the open-file limit is 1073 descriptors, below the 1074 this job can need (1000 connections "
            "at maxParallel 1024 and the harness's own 74, 32 of them for its 16 event loops); raise it first, e.g. "
            "`ulimit -n 1074`");
  // Few streams share one loop; an open loop's requests outnumber its streams,
  // so it may take a loop on every core whatever its cap.
  EXPECT_TRUE(check_descriptor_limit(job_of(R"(,"maxParallel":4)"), 1000, 48, 10, sixteen_cores).ok());
  Result<void> capped = check_descriptor_limit(job_of(R"(,"arrival":{"rates":[5],"maxConcurrency":8})"), 1000, 60, 10,
                                               sixteen_cores);
  ASSERT_FALSE(capped.ok());
  EXPECT_NE(capped.error().display().find("below the 82 this job can need (8 connections at arrival.maxConcurrency 8 "
                                          "and the harness's own 74, 32 of them for its 16 event loops)"),
            std::string::npos)
      << capped.error().display();
  EXPECT_TRUE(check_descriptor_limit(job_of(R"(,"arrival":{"rates":[5]})"), 1000, 16, 10, sixteen_cores).ok());
}

}  // namespace
}  // namespace corvel
