// Trace prompts: sized in the engine's tokens, shared blocks byte-identical
// across lines, distinct ids and lines never alike, and whole characters only.
#include <gtest/gtest.h>

#include "trace/prompts.h"
#include "trace/reader.h"
#include "trace_of.h"

namespace corvel {
namespace {

constexpr std::string_view kTrace =
    R"({"timestamp":0,"input_length":40,"output_length":1,"hash_ids":[7,8,9]})"
    "\n"
    R"({"timestamp":1,"input_length":100,"output_length":1,"hash_ids":[7,8]})"
    "\n"
    R"({"timestamp":2,"input_length":100,"output_length":1,"hash_ids":[7,3]})"
    "\n"
    R"({"timestamp":3,"input_length":100,"output_length":1})"
    "\n"
    R"({"timestamp":4,"input_length":100,"output_length":1})"
    "\n";

TEST(TracePrompts, BlocksSharedExactlyAndSizesInTokens) {
  const Trace trace = trace_of(kTrace);
  const std::vector<std::string> texts = {"The quick brown fox jumps over the lazy dog.", "Lorem ipsum dolor sit amet."};
  const TracePrompts prompts(trace, texts, 20260711, 16, 4.0);
  ASSERT_EQ(prompts.size(), 5u);
  const std::string b7 = prompts.block_text(7), b8 = prompts.block_text(8), b3 = prompts.block_text(3);
  EXPECT_EQ(b7.size(), 64u);
  EXPECT_NE(b7, b8);
  EXPECT_NE(b8, b3);

  // 40 tokens of 4 bytes: blocks 7 and 8 whole, 9 cut to 32 bytes, nothing of its own.
  EXPECT_EQ(prompts.prompt(0), b7 + b8 + prompts.block_text(9).substr(0, 32));
  // Line 2 shares both blocks of line 1's start, line 3 only the first.
  const std::string p1 = prompts.prompt(1), p2 = prompts.prompt(2);
  EXPECT_EQ(p1.size(), 400u);
  EXPECT_EQ(p1.substr(0, 128), b7 + b8);
  EXPECT_EQ(p2.substr(0, 128), b7 + b3);
  EXPECT_EQ(p1.substr(128, 12), "[request 2] ");
  // Lines without blocks: their own text only, distinct from the first byte.
  const std::string p3 = prompts.prompt(3), p4 = prompts.prompt(4);
  EXPECT_EQ(p3.size(), 400u);
  EXPECT_NE(p3.substr(0, 12), p4.substr(0, 12));
  // The same seed gives the same text; another seed another.
  EXPECT_EQ(TracePrompts(trace, texts, 20260711, 16, 4.0).prompt(2), p2);
  EXPECT_NE(TracePrompts(trace, texts, 1, 16, 4.0).prompt(2), p2);
  // Another engine's rule: 3.5 bytes per token.
  EXPECT_EQ(TracePrompts(trace, texts, 20260711, 16, 3.5).prompt(1).size(), 350u);
}

// A corpus of multi-byte characters: every prompt stays valid UTF-8, within
// a few bytes of its size.
TEST(TracePrompts, CutsOnWholeCharacters) {
  const Trace trace = trace_of(kTrace);
  const std::vector<std::string> texts = {"日本語のテキスト、ü and é — ünïcödé 𝄞 text."};
  for (double cpt : {3.0, 3.7, 4.0}) {
    const TracePrompts prompts(trace, texts, 5, 16, cpt);
    for (size_t i = 0; i < prompts.size(); ++i) {
      const std::string p = prompts.prompt(i);
      const double want = trace.lines[i].input_length * cpt;
      EXPECT_LE(static_cast<double>(p.size()), want + 0.5);
      EXPECT_GE(static_cast<double>(p.size()), want - 3 * 4);
      // Valid UTF-8: every lead byte has its continuation bytes.
      for (size_t k = 0; k < p.size();) {
        const unsigned char c = static_cast<unsigned char>(p[k]);
        const size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        ASSERT_LE(k + n, p.size()) << cpt << " line " << i;
        for (size_t j = 1; j < n; ++j) ASSERT_EQ(static_cast<unsigned char>(p[k + j]) & 0xC0, 0x80);
        k += n;
      }
    }
  }
}

}  // namespace
}  // namespace corvel
