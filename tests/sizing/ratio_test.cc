// The characters-per-token helper: learning the engine's ratio from requests
// of known text, the one fallback line, and cutting text to a token count.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "sizing/ratio.h"

namespace corvel {
namespace {

TEST(CharsPerToken, LearnsTheSlopeSoConstantOverheadCancels) {
  struct Case {
    const char* label;
    std::vector<KnownText> texts;
    std::optional<double> expected;
  };
  const Case cases[] = {
      // 4 bytes per token plus a 12-token chat template on every prompt.
      {"template overhead", {{17, 17}, {1017, 267}}, 4.0},
      {"one length", {{1000, 250}}, 4.0},
      {"shortest and longest win", {{100, 30}, {40, 15}, {440, 100}}, 400.0 / 85},
      {"same length twice", {{1000, 250}, {1000, 250}}, 4.0},
      // The longer text counted no more tokens: the slope says nothing; its own ratio does.
      {"flat counts", {{100, 50}, {1000, 50}}, 20.0},
      {"no usage", {{1000, std::nullopt}, {17, std::nullopt}}, std::nullopt},
      {"zero tokens", {{1000, 0}}, std::nullopt},
      {"nothing", {}, std::nullopt},
      {"unbelievable ratio", {{1000, 10}}, std::nullopt},
      {"too many tokens", {{100, 1000}}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<double> got = chars_per_token(c.texts);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.label;
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-12) << c.label;
    }
  }
}

TEST(CharsPerToken, FallsBackWithExactlyOneLine) {
  std::ostringstream err;
  const std::vector<KnownText> learned = {{17, 5}, {1017, 255}};
  TokenRatio r = learn_chars_per_token(learned, err);
  EXPECT_TRUE(r.learned);
  EXPECT_DOUBLE_EQ(r.chars_per_token, 4.0);
  EXPECT_EQ(err.str(), "");

  const std::vector<KnownText> silent = {{17, std::nullopt}, {1017, std::nullopt}};
  r = learn_chars_per_token(silent, err);
  EXPECT_FALSE(r.learned);
  EXPECT_EQ(r.chars_per_token, kFallbackCharsPerToken);
  EXPECT_EQ(err.str(),
            "[bench] the engine did not report usable prompt token counts (usage.prompt_tokens); sizing prompts at "
            "4.0 characters per token\n");
}

TEST(TextOfTokens, CutsOrRepeatsToTheTokensLength) {
  struct Case {
    std::string_view source;
    double ratio;
    uint64_t tokens;
    std::string_view expected;
  };
  const Case cases[] = {
      {"abcdefghij", 4.0, 2, "abcdefgh"},
      {"abcdefghij", 2.5, 1, "abc"},  // round(2.5) is 3
      {"abc", 4.0, 2, "abc abc "},
      {"abc", 4.0, 3, "abc abc abc "},
      {"abcdefghij", 0.1, 1, "a"},  // never empty
      // Never ends inside a character: the 3-byte euro sign is dropped whole.
      {"ab\xE2\x82\xAC", 1.0, 4, "ab"},
      {"ab\xE2\x82\xAC", 1.0, 5, "ab\xE2\x82\xAC"},
      {"\xC3\xA9", 1.0, 1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of_tokens(c.source, c.ratio, c.tokens), c.expected)
        << c.source << " at " << c.ratio << " x " << c.tokens;
  }
  // A long prefix is exactly the bytes its tokens take.
  EXPECT_EQ(text_of_tokens("Some corpus text.", 3.7, 131072).size(), bytes_for_tokens(131072, 3.7));
}

}  // namespace
}  // namespace corvel
