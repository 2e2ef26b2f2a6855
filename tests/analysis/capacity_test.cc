/*
 * Checks three pieces of logic: reading two labels out of a metrics page, turning block counts
 * into a capacity estimate, and turning a probe result into a disqualification message. The tests
 * feed literal inputs and compare exact results, with nullopt standing for "no usable figure" or
 * "no objection". No state passes between the tests, so their order does not matter. Numbers and
 * message texts are compared exactly, so a change of rounding or wording in the tested code fails
 * here.
 */
#include "ladder/capacity.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

// The two labels are judged independently: an unusable num_gpu_blocks leaves block_size intact. A
// value counts only if the whole quoted text is a finite number above zero, so 12x, inf, nan, 0
// and -4 give nullopt, while 2.5e3 gives 2500 and +16 gives 16.
TEST(ParseCacheConfigInfo, ReadsLabelsOfTheFirstMatchingLine) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<double> blocks;
    std::optional<double> block_size;
  };
  // Both comment lines contain the metric name but no labels. A parser that stopped at the first
  // mention of the name would find neither value.
  const std::string head = "# HELP vllm:cache_config_info x\n# TYPE vllm:cache_config_info gauge\n";
  const Case cases[] = {
      {"labels after brace and comma",
       head + "vllm:cache_config_info{block_size=\"16\",cache_dtype=\"auto\",num_gpu_blocks=\"2048\"} 1.0\n", 2048.0,
       16.0},
      {"carriage returns", "vllm:cache_config_info{num_gpu_blocks=\"10\",block_size=\"32\"} 1.0\r\nx 1\r\n", 10.0,
       32.0},
      {"only the first line counts",
       "vllm:cache_config_info{block_size=\"16\"} 1\nvllm:cache_config_info{num_gpu_blocks=\"9\"} 1\n", std::nullopt,
       16.0},
      {"other metrics ignored", "vllm:num_requests{num_gpu_blocks=\"5\"} 1\n", std::nullopt, std::nullopt},
      {"empty page", "", std::nullopt, std::nullopt},
      {"line without labels", "vllm:cache_config_info 1\n", std::nullopt, std::nullopt},
      {"zero", "vllm:cache_config_info{num_gpu_blocks=\"0\",block_size=\"16\"} 1", std::nullopt, 16.0},
      {"negative", "vllm:cache_config_info{num_gpu_blocks=\"-4\",block_size=\"16\"} 1", std::nullopt, 16.0},
      {"text", "vllm:cache_config_info{num_gpu_blocks=\"abc\",block_size=\"16\"} 1", std::nullopt, 16.0},
      {"infinite", "vllm:cache_config_info{num_gpu_blocks=\"inf\",block_size=\"16\"} 1", std::nullopt, 16.0},
      {"nan", "vllm:cache_config_info{num_gpu_blocks=\"nan\",block_size=\"16\"} 1", std::nullopt, 16.0},
      {"trailing junk", "vllm:cache_config_info{num_gpu_blocks=\"12x\",block_size=\"16\"} 1", std::nullopt, 16.0},
      {"blank value", "vllm:cache_config_info{num_gpu_blocks=\"\",block_size=\"16\"} 1", std::nullopt, 16.0},
      {"no closing quote", "vllm:cache_config_info{block_size=\"16\",num_gpu_blocks=\"2048} 1", std::nullopt, 16.0},
      {"decimal forms", "vllm:cache_config_info{num_gpu_blocks=\"2.5e3\",block_size=\"+16\"} 1", 2500.0, 16.0},
      // A bad value after the brace does not hide a good one after a comma.
      {"brace value bad, comma value good",
       "vllm:cache_config_info{block_size=\"x\",other=\"1\",block_size=\"8\"} 1", std::nullopt, 8.0},
      // The label name must match whole: "xblock_size" is another label.
      {"prefix of another label", "vllm:cache_config_info{xblock_size=\"8\"} 1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    CacheConfigInfo got = parse_cache_config_info(c.text);
    // Comparing optionals checks presence as well as value, so a rejected "0" must come back as
    // nullopt and not as 0.
    EXPECT_EQ(got.num_gpu_blocks, c.blocks) << c.label;
    EXPECT_EQ(got.block_size, c.block_size) << c.label;
  }
}

TEST(ComputeKvCapacity, WholeSequencesAndSeats) {
  // 2048 blocks of 16 tokens make 32768 tokens. Divided by the model length of 4096 that is 8 full
  // sequences, and divided by the profile's 512 tokens it is 64 seats.
  KvCapacity kv = compute_kv_capacity({2048.0, 16.0, 4096.0}, 512.0);
  EXPECT_EQ(kv.kv_tokens, 32768.0);
  EXPECT_EQ(kv.kv_capacity, 8.0);
  EXPECT_EQ(kv.seats_at_profile, 64.0);
  EXPECT_EQ(kv.basis, "kv_blocks");

  // Both quotients are rounded down, because a partial sequence does not fit: 1600 / 1000 = 1.6
  // gives 1, and 1600 / 300 = 5.33 gives 5.
  kv = compute_kv_capacity({100.0, 16.0, 1000.0}, 300.0);  // 1600 tokens
  EXPECT_EQ(kv.kv_capacity, 1.0);
  EXPECT_EQ(kv.seats_at_profile, 5.0);

  // A zero model length and an absent profile length each remove only the quotient that would
  // divide by them. The token total and its basis survive.
  kv = compute_kv_capacity({100.0, 16.0, 0.0}, std::nullopt);
  EXPECT_EQ(kv.kv_tokens, 1600.0);
  EXPECT_EQ(kv.kv_capacity, std::nullopt);
  EXPECT_EQ(kv.seats_at_profile, std::nullopt);
  EXPECT_EQ(kv.basis, "kv_blocks");
}

TEST(ComputeKvCapacity, NoEstimateWithoutPositiveBlocks) {
  // Each row spoils one factor: blocks missing, block size zero, blocks negative. Plain
  // multiplication would turn the last two into 0 and -16 tokens, which must not pass for
  // estimates.
  const CapacityInputs cases[] = {{std::nullopt, 16.0, 4096.0}, {2048.0, 0.0, 4096.0}, {-1.0, 16.0, 4096.0}};
  for (const auto& in : cases) {
    KvCapacity kv = compute_kv_capacity(in, 512.0);
    EXPECT_EQ(kv.kv_tokens, std::nullopt);
    EXPECT_EQ(kv.kv_capacity, std::nullopt);
    EXPECT_EQ(kv.seats_at_profile, std::nullopt);
    EXPECT_EQ(kv.basis, std::nullopt);
    EXPECT_EQ(kv.inputs.max_model_len, 4096.0);  // inputs are still reported
  }
}

// The caps are exclusive: 10000.0 ms TTFT and 500 ms ITL pass, 10000.6 and 501 do not. The TTFT
// cap depends on the profile. Messages round halves up, so 30000.5 prints as 30001 and 1234.5 as
// 1235, where rounding halves to even would print 30000 and 1234. The token rate is 1000 / ITL, so
// 640 ms gives 1.5625, shown as 1.6.
TEST(CheckDisqualification, Reasons) {
  struct Case {
    LoadProfile profile;
    // Without a value there was no probe to judge, which differs from an empty ProbeResult: that
    // one is disqualified for producing no first token.
    std::optional<ProbeResult> probe;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {LoadProfile::balanced, std::nullopt, std::nullopt},
      {LoadProfile::context_max, ProbeResult{.timed_out = true},
       "TTFT > 60000 ms exceeds the 60000 ms cap for profile context_max"},
      {LoadProfile::balanced, ProbeResult{.ttft_ms = 10000.0, .output_tokens = 3}, std::nullopt},
      {LoadProfile::balanced, ProbeResult{.ttft_ms = 10000.6, .output_tokens = 3},
       "TTFT 10001 ms exceeds the 10000 ms cap for profile balanced"},
      {LoadProfile::prefill_heavy, ProbeResult{.ttft_ms = 30000.5},
       "TTFT 30001 ms exceeds the 30000 ms cap for profile prefill_heavy"},
      {LoadProfile::vision, ProbeResult{}, "probe stream ended without producing a first token"},
      {LoadProfile::vision, ProbeResult{.profile_unavailable = true}, std::nullopt},
      {LoadProfile::decode_heavy, ProbeResult{.ttft_ms = 100.0, .itl_ms = 640.0, .output_tokens = 32},
       "mean ITL 640 ms exceeds the 500 ms cap (\u2248 1.6 tok/s)"},
      {LoadProfile::decode_heavy, ProbeResult{.ttft_ms = 100.0, .itl_ms = 1234.5, .output_tokens = 32},
       "mean ITL 1235 ms exceeds the 500 ms cap (\u2248 0.8 tok/s)"},
      {LoadProfile::balanced, ProbeResult{.ttft_ms = 100.0, .itl_ms = 500.0, .output_tokens = 32}, std::nullopt},
      {LoadProfile::balanced, ProbeResult{.ttft_ms = 100.0, .output_tokens = 5}, std::nullopt},
      // Tokens without a first-token time are judged on ITL only.
      {LoadProfile::balanced, ProbeResult{.itl_ms = 501.0, .output_tokens = 8},
       "mean ITL 501 ms exceeds the 500 ms cap (\u2248 2.0 tok/s)"},
      // A timed-out probe is reported on its TTFT even with a slow ITL.
      {LoadProfile::balanced, ProbeResult{.itl_ms = 900.0, .timed_out = true},
       "TTFT > 10000 ms exceeds the 10000 ms cap for profile balanced"},
  };
  for (const auto& c : cases) {
    // An absent probe is passed as a null pointer. Otherwise the pointer refers into the table
    // row, which outlives the call.
    auto got = check_disqualification(c.profile, c.probe ? &*c.probe : nullptr);
    EXPECT_EQ(got, c.want) << profile_name(c.profile);
  }
}

}  // namespace
}  // namespace corvel
