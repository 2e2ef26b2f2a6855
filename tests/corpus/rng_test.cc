// Session tags and sampled output budgets: both feed the corpus identity, so
// the tests pin exact values as well as the properties the corpus relies on.
#include "suite/v2/rng.h"

#include <algorithm>
#include <numeric>
#include <set>

#include <gtest/gtest.h>

#include "suite/v2.h"

namespace corvel::suite::v2 {
namespace {

TEST(SessionTag, KnownValues) {
  struct Case {
    uint32_t i;
    const char* tag;
  };
  for (const Case& c : {Case{0, "184arpy"}, Case{1, "h0w7wl"}, Case{2, "1ox9z04"}, Case{999, "2n591r"}}) {
    EXPECT_EQ(session_tag(c.i, kSuiteSeed), c.tag) << "i=" << c.i;
  }
}

TEST(SessionTag, ZeroOnlyWhenProductEqualsSeed) {
  const uint32_t seed = 7u * 0x9E3779B1u;  // (i + 1) = 7 cancels the seed
  EXPECT_EQ(session_tag(6, seed), "0");
  EXPECT_NE(session_tag(5, seed), "0");
  EXPECT_EQ(session_tag(0xFFFFFFFFu, 0), "0");  // (i + 1) wraps to 0
}

// Every conversation index gets a distinct, well-formed tag, so repeated
// prompts never yield the same request text.
TEST(SessionTag, CorpusTagsDistinctAndCanonical) {
  std::set<std::string> seen;
  for (uint32_t i = 0; i < kCorpusConversations; ++i) {
    const std::string tag = session_tag(i, kSuiteSeed);
    ASSERT_GE(tag.size(), 1u);
    ASSERT_LE(tag.size(), 7u);
    ASSERT_NE(tag.front(), '0') << tag;
    ASSERT_EQ(tag.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << tag;
    seen.insert(tag);
  }
  EXPECT_EQ(seen.size(), kCorpusConversations);
  // The largest value, 2^32 - 1 (0x9E3779B1 XOR 0x61C8864E), takes all seven digits.
  EXPECT_EQ(session_tag(0, 0x61C8864Eu), "1z141z3");
}

TEST(SampleOutputLens, KnownPrefixes) {
  EXPECT_EQ(sample_output_lens(LoadProfile::balanced, kSuiteSeed, 8),
            (std::vector<uint32_t>{215, 85, 254, 355, 194, 470, 341, 203}));
  EXPECT_EQ(sample_output_lens(LoadProfile::decode_heavy, kSuiteSeed, 8),
            (std::vector<uint32_t>{860, 340, 1017, 1420, 777, 1856, 1365, 811}));
}

TEST(SampleOutputLens, CorpusDistributions) {
  const auto balanced = sample_output_lens(LoadProfile::balanced, kSuiteSeed, 1000);
  ASSERT_EQ(balanced.size(), 1000u);
  EXPECT_EQ(*std::min_element(balanced.begin(), balanced.end()), 35u);
  EXPECT_EQ(*std::max_element(balanced.begin(), balanced.end()), 1024u);
  EXPECT_EQ(std::accumulate(balanced.begin(), balanced.end(), uint64_t{0}), 308250u);  // mean 308.25

  const auto decode = sample_output_lens(LoadProfile::decode_heavy, kSuiteSeed, 1000);
  EXPECT_EQ(*std::min_element(decode.begin(), decode.end()), 138u);
  EXPECT_EQ(*std::max_element(decode.begin(), decode.end()), 1856u);

  const auto vision = sample_output_lens(LoadProfile::vision, kSuiteSeed, 1000);
  EXPECT_LE(*std::max_element(vision.begin(), vision.end()), 512u);
  EXPECT_GE(*std::min_element(vision.begin(), vision.end()), 16u);

  // Cap equals floor for these profiles.
  for (LoadProfile p : {LoadProfile::prefill_heavy, LoadProfile::context_max}) {
    const auto lens = sample_output_lens(p, kSuiteSeed, 1000);
    EXPECT_TRUE(std::all_of(lens.begin(), lens.end(), [](uint32_t v) { return v == 16; })) << profile_name(p);
  }
}

TEST(SampleOutputLens, ElementsIndependentOfCount) {
  const auto full = sample_output_lens(LoadProfile::balanced, 12345, 1000);
  const auto more = sample_output_lens(LoadProfile::balanced, 12345, 1500);
  const auto few = sample_output_lens(LoadProfile::balanced, 12345, 10);
  EXPECT_TRUE(std::equal(few.begin(), few.end(), full.begin()));
  EXPECT_TRUE(std::equal(full.begin(), full.end(), more.begin()));
  EXPECT_TRUE(sample_output_lens(LoadProfile::balanced, 12345, 0).empty());
}

// Draw m depends only on seed + m * increment, so shifting the seed by one
// increment shifts the stream by one draw.
TEST(Mulberry32, DrawDependsOnlyOnAdvancedState) {
  for (uint64_t m = 1; m < 50; ++m)
    EXPECT_EQ(mulberry32_draw(kSuiteSeed, m + 1), mulberry32_draw(kSuiteSeed + 0x6D2B79F5u, m));
}

}  // namespace
}  // namespace corvel::suite::v2
