// Reading /metrics pages: the recognised samples of well-formed pages, and
// every kind of bad input skipped and counted without a crash.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "gauges/page.h"

namespace corvel::gauges {
namespace {

// Keyed by the series text, so a second sample with the same series would overwrite the first. The
// duplicate row further down relies on this: if the parser kept both samples, the map would hold 6
// and the check for 5 would fail.
std::map<std::string, double> samples_of(const Page& page) {
  std::map<std::string, double> out;
  for (const Sample& s : page.samples) out[s.series] = s.value;
  return out;
}

// Shared by the well-formed table and the truncation test. The last two lines belong to families
// the parser passes over, so six samples are expected from eight value lines. It ends in a
// newline, which makes the longest prefix a page of complete lines.
constexpr std::string_view kVllmPage =
    "# HELP vllm:num_requests_running Number of requests in model execution batches.\n"
    "# TYPE vllm:num_requests_running gauge\n"
    "vllm:num_requests_running{engine=\"0\",model_name=\"m\"} 64.0\n"
    "vllm:num_requests_waiting{engine=\"0\",model_name=\"m\"} 96.0\n"
    "vllm:kv_cache_usage_perc{engine=\"0\",model_name=\"m\"} 0.97\n"
    "vllm:prefix_cache_queries_total{engine=\"0\",model_name=\"m\"} 1.2e4\n"
    "vllm:prefix_cache_hits_total{engine=\"0\",model_name=\"m\"} 9000\n"
    "vllm:num_preemptions_total{engine=\"0\",model_name=\"m\"} 41\n"
    "vllm:time_to_first_token_seconds_bucket{le=\"0.001\",model_name=\"m\"} 0.0\n"
    "vllm:cache_config_info{block_size=\"16\",num_gpu_blocks=\"2048\"} 1.0\n";

TEST(Page, ReadsTheRecognisedSamplesOfEachEngine) {
  struct Case {
    const char* label;
    std::string_view page;
    std::map<std::string, double> samples;
  };
  const Case cases[] = {
      {"vLLM, other families passed over",
       kVllmPage,
       {{"vllm:num_requests_running{engine=\"0\",model_name=\"m\"}", 64},
        {"vllm:num_requests_waiting{engine=\"0\",model_name=\"m\"}", 96},
        {"vllm:kv_cache_usage_perc{engine=\"0\",model_name=\"m\"}", 0.97},
        {"vllm:prefix_cache_queries_total{engine=\"0\",model_name=\"m\"}", 12000},
        {"vllm:prefix_cache_hits_total{engine=\"0\",model_name=\"m\"}", 9000},
        {"vllm:num_preemptions_total{engine=\"0\",model_name=\"m\"}", 41}}},
      {"SGLang with a timestamp", "sglang:num_running_reqs{tp_rank=\"0\"} 3 1712000000000\nsglang:token_usage 0.5\n",
       {{"sglang:num_running_reqs{tp_rank=\"0\"}", 3}, {"sglang:token_usage", 0.5}}},
      {"TGI without labels, CRLF lines", "tgi_queue_size 7\r\ntgi_batch_current_size 12\r\n",
       {{"tgi_queue_size", 7}, {"tgi_batch_current_size", 12}}},
      {"llama.cpp, no final newline", "llamacpp:requests_processing 2\nllamacpp:kv_cache_usage_ratio 0.25",
       {{"llamacpp:requests_processing", 2}, {"llamacpp:kv_cache_usage_ratio", 0.25}}},
      {"label blanks, a trailing comma and escapes kept as written",
       "tgi_queue_size { a = \"x\\\"y\\\\z\\n\" , } +5\n", {{"tgi_queue_size{a=\"x\\\"y\\\\z\\n\"}", 5}}},
      {"leading blanks and tabs between parts", "  tgi_queue_size\t3\t\n", {{"tgi_queue_size", 3}}},
  };
  for (const Case& c : cases) {
    std::optional<Page> page = parse_page(c.page);
    ASSERT_TRUE(page) << c.label;
    EXPECT_EQ(samples_of(*page), c.samples) << c.label;
    // The counts are unsigned, so a zero sum means each of the four is zero. For the vLLM page
    // this also shows that families passed over do not count as malformed.
    EXPECT_EQ(page->malformed + page->non_finite + page->out_of_range + page->repeated, 0u) << c.label;
  }
}

// The replica key is built from the labels that tell replicas apart, sorted by name: pod then
// engine and engine then pod both give "engine=1,pod=a". The model label is left out, so a sample
// that has no other label gets an empty key.
TEST(Page, ReplicaLabelsReadTheSameInAnyOrder) {
  std::optional<Page> page = parse_page(
      "tgi_queue_size{pod=\"a\",engine=\"1\"} 1\n"
      "tgi_batch_current_size{engine=\"1\",model=\"m\",pod=\"a\"} 1\n"
      "tgi_queue_size{model=\"m\"} 1\n");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->samples.size(), 3u);
  EXPECT_EQ(page->samples[0].replica, "engine=1,pod=a");
  EXPECT_EQ(page->samples[1].replica, "engine=1,pod=a");
  EXPECT_EQ(page->samples[2].replica, "");
}

TEST(Page, BadLinesAreSkippedAndCounted) {
  struct Case {
    const char* label;
    std::string_view line;
    // Rows fill these in order, and out_of_range comes last with a default, so a row with three
    // numbers leaves it at 0. A new field placed before it would silently shift the meaning of the
    // rows.
    uint64_t malformed, non_finite, repeated, out_of_range = 0;
  };
  const Case cases[] = {
      {"NaN", "tgi_queue_size NaN", 0, 1, 0},
      {"+Inf", "tgi_queue_size +Inf", 0, 1, 0},
      {"-Inf", "tgi_queue_size{a=\"b\"} -Inf", 0, 1, 0},
      {"beyond a double", "tgi_queue_size 1e999", 0, 1, 0},
      {"a negative count", "vllm:num_preemptions_total -3", 0, 0, 0, 1},
      {"a share above all", "vllm:kv_cache_usage_perc 97", 0, 0, 0, 1},
      {"a share at all", "vllm:kv_cache_usage_perc 1", 0, 0, 0, 0},
      {"no value", "tgi_queue_size", 1, 0, 0},
      {"no blank before the value", "tgi_queue_size{a=\"b\"}5", 1, 0, 0},
      {"a word for a value", "tgi_queue_size many", 1, 0, 0},
      {"two plus signs", "tgi_queue_size ++5", 1, 0, 0},
      {"trailing words", "tgi_queue_size 5 1700000000 extra", 1, 0, 0},
      {"a timestamp that is no integer", "tgi_queue_size 5 soon", 1, 0, 0},
      {"unclosed label set", "tgi_queue_size{a=\"b\" 5", 1, 0, 0},
      {"unclosed label value", "tgi_queue_size{a=\"b} 5", 1, 0, 0},
      {"unknown escape", "tgi_queue_size{a=\"\\t\"} 5", 1, 0, 0},
      {"unquoted label value", "tgi_queue_size{a=b} 5", 1, 0, 0},
      {"a label named twice", "tgi_queue_size{a=\"1\",a=\"2\"} 5", 1, 0, 0},
      {"a label name with a colon", "tgi_queue_size{a:b=\"1\"} 5", 1, 0, 0},
      {"a label value that is not UTF-8", "tgi_queue_size{a=\"\xff\"} 5", 1, 0, 0},
      {"a name that cannot start a sample", "{tgi_queue_size} 5", 1, 0, 0},
      {"the same series twice", "tgi_queue_size 5\ntgi_queue_size 6", 0, 0, 1},
      {"unrecognised families are not judged", "some_other_metric{{{ garbage", 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The newline after the line under test is added here, so rows carry none at their end. The
    // row with the same series twice holds one inside, which makes its page three lines long.
    std::optional<Page> page = parse_page(std::string(c.line) + "\ntgi_batch_current_size 1\n");
    ASSERT_TRUE(page) << c.label;
    EXPECT_EQ(page->malformed, c.malformed) << c.label;
    EXPECT_EQ(page->non_finite, c.non_finite) << c.label;
    EXPECT_EQ(page->repeated, c.repeated) << c.label;
    EXPECT_EQ(page->out_of_range, c.out_of_range) << c.label;
    // A bad line never costs the good one after it.
    EXPECT_EQ(samples_of(*page).count("tgi_batch_current_size"), 1u) << c.label;
    if (c.repeated) {
      EXPECT_EQ(samples_of(*page)["tgi_queue_size"], 5) << c.label << ": the first one counts";
    }
  }
}

TEST(Page, APageOverTheLimitIsRefusedWhole) {
  std::string page = "tgi_queue_size 3\n# ";
  // The padding falls inside a comment line, so it brings the page to exactly kMaxPageBytes
  // without adding a sample or a malformed line. The limit is inclusive: this size is read, and
  // one more byte gives no page at all, not a shortened one.
  page.resize(kMaxPageBytes, 'x');
  std::optional<Page> at_limit = parse_page(page);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->samples.size(), 1u);
  page += 'x';
  EXPECT_FALSE(parse_page(page));
}

TEST(Page, SamplesPastTheLimitAreCountedNotKept) {
  std::string page;
  // A different replica label on each line makes each series distinct; otherwise the lines would
  // count as repeated and never reach the sample limit. The page must also stay within
  // kMaxPageBytes, or parse_page would refuse it before samples are counted.
  for (size_t i = 0; i < kMaxSamples + 5; ++i) page += "tgi_queue_size{replica=\"" + std::to_string(i) + "\"} 1\n";
  std::optional<Page> parsed = parse_page(page);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->samples.size(), kMaxSamples);
  EXPECT_EQ(parsed->over_limit, 5u);
}

TEST(Page, EveryTruncationAndGarbageReadsWithoutFault) {
  // Each prefix of a valid page reads as some of its samples, never a wrong value.
  const std::map<std::string, double> whole = samples_of(*parse_page(kVllmPage));
  // Both ends are included, from the empty page to the whole one.
  for (size_t n = 0; n <= kVllmPage.size(); ++n) {
    std::optional<Page> page = parse_page(kVllmPage.substr(0, n));
    ASSERT_TRUE(page) << n;
    for (const Sample& s : page->samples) {
      // A cut inside a name or label set must not yield a series the whole page lacks. This holds
      // for the last line too, where only the value may differ: 64.0 cut after its first digit
      // reads as 6.
      ASSERT_TRUE(whole.count(s.series)) << n << ": " << s.series;
      // A value cut short may read as a shorter number, but only on the last line.
      if (n == kVllmPage.size() || kVllmPage[n - 1] == '\n') {
        EXPECT_EQ(whole.at(s.series), s.value) << n;
      }
    }
  }
  std::string garbage;
  // 7919 is odd, so 256 steps in a row visit each byte value once, and 4096 steps visit each 16
  // times, newlines and NUL included. The sequence is the same on each run, so a failure can be
  // repeated.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) % 256);
  EXPECT_TRUE(parse_page(garbage));
}

}  // namespace
}  // namespace corvel::gauges
