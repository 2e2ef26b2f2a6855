// The real NvmlSampler against the fake NVML library. Each fake variant is a
// separate library under the same file name, so each suite needs its own
// process whose LD_LIBRARY_PATH points at that variant; ctest starts them so.
// A suite whose variant is not the one on the search path skips.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "power/nvml.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnavailable = "[bench] NVML unavailable — power/throttle/VRAM columns will be null\n";

std::string show(const std::optional<std::vector<ThrottleReading>>& readings) {
  if (!readings) return "absent";
  std::ostringstream out;
  out << std::setprecision(12);
  for (const ThrottleReading& r : *readings) {
    out << "gpu" << r.gpu << ":0x" << std::hex << r.reasons << std::dec << "@" << r.sm_clock_mhz << " ";
  }
  return out.str();
}

// Which library "libnvidia-ml.so.1" resolves to in this process: a fake
// variant's name, "absent" when none is found, "real" for a driver's own.
std::string library_on_search_path() {
  void* library = dlopen("libnvidia-ml.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return "absent";
  std::string variant = "real";
  if (void* fn = dlsym(library, "fake_nvml_variant")) {
    const char* (*name)();
    std::memcpy(&name, &fn, sizeof(name));
    variant = name();
  }
  dlclose(library);
  return variant;
}

// Gives each test its own script and call log, and skips unless this process
// was started with the fake library the suite is written for.
class FakeNvmlTest : public testing::Test {
 protected:
  explicit FakeNvmlTest(std::string_view variant = "normal") : variant_(variant) {}

  void SetUp() override {
    std::string found = library_on_search_path();
    if (found != variant_) {
      GTEST_SKIP() << "needs NVML '" << variant_ << "' on the search path, found '" << found << "'; run through ctest";
    }
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("corvel_power_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    fs::create_directories(dir_);
    setenv("FAKE_NVML_SCRIPT", (dir_ / "script").c_str(), 1);
    setenv("FAKE_NVML_LOG", (dir_ / "log").c_str(), 1);
  }

  void TearDown() override {
    unsetenv("FAKE_NVML_SCRIPT");
    unsetenv("FAKE_NVML_LOG");
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void script(std::string_view text) { std::ofstream(dir_ / "script", std::ios::trunc) << text; }

  std::string call_log() const {
    std::ifstream in(dir_ / "log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string variant_;
  fs::path dir_;
};

using NvmlSamplerTest = FakeNvmlTest;

// Every read's summing, failure and mask rule, one scripted host per row.
TEST_F(NvmlSamplerTest, Readings) {
  constexpr double kHostileWatts = 4294967295 / 1000.0;
  struct Case {
    const char* label;
    const char* script;
    std::vector<uint32_t> ids;
    std::optional<double> watts;
    std::optional<double> vram_gb;
    std::string throttle;
  };
  const Case cases[] = {
      {"two GPUs are summed",
       "gpu 0 power_mw=250500 used_bytes=0x400000000 reasons=0x4 sm_mhz=1410\n"
       "gpu 1 power_mw=180250 used_bytes=0x200000000 reasons=0 sm_mhz=1980  # comment\n",
       {0, 1}, 430.75, 24.0, "gpu0:0x4@1410 gpu1:0x0@1980 "},
      {"throttle readings follow the job's order",
       "gpu 0 power_mw=1000 reasons=0x1 sm_mhz=300\ngpu 1 power_mw=2000 reasons=0x2 sm_mhz=600\n",
       {1, 0}, 3.0, 0.0, "gpu1:0x2@600 gpu0:0x1@300 "},
      {"one of two indices invalid",
       "gpu 0 power_mw=250500 used_bytes=1073741824 reasons=0x20 sm_mhz=1200\n",
       {0, 7}, std::nullopt, std::nullopt, "gpu0:0x20@1200 "},
      {"failed throttle read keeps the clock",
       "gpu 0 power_mw=100000 used_bytes=0 reasons=fail sm_mhz=1500\n",
       {0}, 100.0, 0.0, "gpu0:0x0@1500 "},
      {"failed clock read keeps the reasons",
       "gpu 0 power_mw=100000 reasons=0x8 sm_mhz=fail\n",
       {0}, 100.0, 0.0, "gpu0:0x8@0 "},
      {"mask bits above 0x1FF dropped",
       "gpu 0 power_mw=100000 reasons=0x3A04 sm_mhz=900\n",
       {0}, 100.0, 0.0, "gpu0:0x4@900 "},
      {"no GPU indices",
       "gpu 0 power_mw=250500 used_bytes=1073741824\n",
       {}, std::nullopt, std::nullopt, "absent"},
      {"all GPUs at 0 mW",
       "gpu 0 power_mw=0 used_bytes=0\ngpu 1 power_mw=0 used_bytes=0\n",
       {0, 1}, std::nullopt, 0.0, "gpu0:0x0@0 gpu1:0x0@0 "},
      {"one failed power read discards the sum",
       "gpu 0 power_mw=250500 used_bytes=1073741824\ngpu 1 power_mw=fail used_bytes=1073741824\n",
       {0, 1}, std::nullopt, 2.0, "gpu0:0x0@0 gpu1:0x0@0 "},
      {"one failed memory read discards the sum",
       "gpu 0 power_mw=250500 used_bytes=1073741824\ngpu 1 power_mw=1000 used_bytes=fail\n",
       {0, 1}, 251.5, std::nullopt, "gpu0:0x0@0 gpu1:0x0@0 "},
      {"no GPUs on the host", "", {0}, std::nullopt, std::nullopt, "absent"},
      {"hostile values are large, not fatal",
       "gpu 0 power_mw=4294967295 used_bytes=18446744073709551615 reasons=0xFFFFFFFFFFFFFFFF sm_mhz=4294967295\n"
       "gpu 1 power_mw=4294967295 used_bytes=0\n",
       {0, 1}, kHostileWatts + kHostileWatts, 17179869184.0, "gpu0:0x1ff@4294967295 gpu1:0x0@0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    script(c.script);
    std::unique_ptr<NvmlSampler> sampler = NvmlSampler::try_new(c.ids);
    ASSERT_NE(sampler, nullptr);
    EXPECT_EQ(sampler->total_watts(), c.watts);
    EXPECT_EQ(sampler->vram_used_gb(), c.vram_gb);
    EXPECT_EQ(show(sampler->throttle()), c.throttle);
  }
}

// Initialised once when created, no device touched until a read, shut down when destroyed;
// every read sees the library's current state.
TEST_F(NvmlSamplerTest, Lifecycle) {
  script("gpu 0 power_mw=50000\n");
  std::unique_ptr<NvmlSampler> sampler = NvmlSampler::try_new({0});
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(call_log(), "nvmlInit_v2\n");
  EXPECT_EQ(sampler->total_watts(), 50.0);
  script("gpu 0 power_mw=75000\n");
  EXPECT_EQ(sampler->total_watts(), 75.0);
  sampler.reset();
  std::string log = call_log();
  EXPECT_TRUE(log.ends_with("nvmlShutdown\n")) << log;
}

TEST_F(NvmlSamplerTest, ChooseSamplerPrefersNvml) {
  script("gpu 0 power_mw=50000\n");
  std::ostringstream err;
  std::shared_ptr<GpuSampler> sampler = choose_sampler({0}, err);
  EXPECT_NE(dynamic_cast<NvmlSampler*>(sampler.get()), nullptr);
  EXPECT_EQ(sampler->total_watts(), 50.0);
  EXPECT_EQ(err.str(), "");
}

// Checks the fallback a run takes without NVML: the one message, then no readings.
void expect_null_fallback() {
  std::ostringstream err;
  std::shared_ptr<GpuSampler> sampler = choose_sampler({0, 1}, err);
  EXPECT_NE(dynamic_cast<NullSampler*>(sampler.get()), nullptr);
  EXPECT_EQ(err.str(), kUnavailable);
  EXPECT_EQ(sampler->total_watts(), std::nullopt);
  EXPECT_EQ(sampler->vram_used_gb(), std::nullopt);
  EXPECT_EQ(sampler->throttle(), std::nullopt);
}

class NvmlInitFailsTest : public FakeNvmlTest {
 protected:
  NvmlInitFailsTest() : FakeNvmlTest("init_fails") {}
};

// A library that loads but will not initialise is no sampler, and is never shut down.
TEST_F(NvmlInitFailsTest, GivesNothing) {
  script("gpu 0 power_mw=250500\n");
  EXPECT_EQ(NvmlSampler::try_new({0}), nullptr);
  EXPECT_EQ(call_log(), "nvmlInit_v2\n");
  expect_null_fallback();
}

class NvmlMissingClockTest : public FakeNvmlTest {
 protected:
  NvmlMissingClockTest() : FakeNvmlTest("no_clock_info") {}
};

// An older library without the clock query: the clock reads as failed, all else works.
TEST_F(NvmlMissingClockTest, ClockReadsAsFailed) {
  script("gpu 0 power_mw=250500 used_bytes=0x80000000 reasons=0x4 sm_mhz=1410\n");
  std::unique_ptr<NvmlSampler> sampler = NvmlSampler::try_new({0});
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(sampler->total_watts(), 250.5);
  EXPECT_EQ(sampler->vram_used_gb(), 2.0);
  EXPECT_EQ(show(sampler->throttle()), "gpu0:0x4@0 ");
}

class NvmlAbsentTest : public FakeNvmlTest {
 protected:
  NvmlAbsentTest() : FakeNvmlTest("absent") {}
};

// No library on the search path: the run goes on with the null sampler.
TEST_F(NvmlAbsentTest, FallsBackToNullSampler) {
  EXPECT_EQ(NvmlSampler::try_new({0}), nullptr);
  expect_null_fallback();
}

}  // namespace
}  // namespace corvel
