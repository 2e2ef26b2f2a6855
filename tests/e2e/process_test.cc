// The child-process helpers themselves: a child that outlives its limit is a
// short test failure that carries its standard error and its thread stacks.
#include <chrono>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "process.h"

namespace corvel::e2e {
namespace {

// The simulated engine never ends on its own: given 2 s, it is killed after
// them, and the one failure says so and shows where its threads were.
TEST(Process, ChildOutlivingItsLimitIsKilledWithItsStacks) {
  auto start = std::chrono::steady_clock::now();
  ::testing::TestPartResultArray failures;
  RunResult r;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    r = run_program({sim_path(), "--port", "0"}, {}, std::chrono::seconds(2));
  }
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.out.find("\"event\":\"listening\""), std::string::npos);
  ASSERT_EQ(failures.size(), 1);
  std::string message = failures.GetTestPartResult(0).message();
  EXPECT_NE(message.find("did not end within 2 s"), std::string::npos) << message;
  EXPECT_NE(message.find("--- its standard error ---"), std::string::npos) << message;
  // gdb numbers every thread and every frame.
  EXPECT_NE(message.find("Thread 1 "), std::string::npos) << message;
  EXPECT_NE(message.find("#0 "), std::string::npos) << message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(70));
}

}  // namespace
}  // namespace corvel::e2e
