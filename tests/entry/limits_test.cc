// What a job can need of the open-file limit before anything is sent.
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

  const Job wide = job_of(R"(,"maxParallel":1024)");
  EXPECT_TRUE(check_descriptor_limit(wide, 1000, 1042, 10).ok());  // 1000 + 10 open + 32 spare
  Result<void> short_by_one = check_descriptor_limit(wide, 1000, 1041, 10);
  ASSERT_FALSE(short_by_one.ok());
  EXPECT_EQ(short_by_one.error().display(),
            "usage error: the open-file limit is 1041 descriptors, below the 1042 this job can need (1000 connections "
            "at maxParallel 1024 and the harness's own 42); raise it first, e.g. `ulimit -n 1042`");
  EXPECT_TRUE(check_descriptor_limit(job_of(R"(,"arrival":{"rates":[5]})"), 1000, 16, 10).ok());
}

}  // namespace
}  // namespace corvel
