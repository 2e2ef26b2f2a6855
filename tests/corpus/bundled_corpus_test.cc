// The corpus that ships in prompt-corpus/bench-v2: every profile loads, with
// and without sampled budgets, and keeps the identity results are compared by.
// A changed id means a changed corpus: regenerate on purpose or not at all.
#include <iostream>

#include <gtest/gtest.h>

#include "corpus/corpus.h"

namespace corvel {
namespace {

TEST(BundledCorpus, EveryProfileLoadsWithItsKnownIdentity) {
  struct Case {
    LoadProfile profile;
    std::optional<Objective> objective;
    const char* id;
  };
  const Case cases[] = {
      {LoadProfile::balanced, std::nullopt, "bench-v2:balanced@b010c9a3e12fc18c"},
      {LoadProfile::balanced, Objective::serving, "bench-v2:balanced+sampled-s20260711@fe2b5fa57974443b"},
      {LoadProfile::prefill_heavy, std::nullopt, "bench-v2:prefill_heavy@e6c84e5e735ecb21"},
      {LoadProfile::prefill_heavy, Objective::serving, "bench-v2:prefill_heavy+sampled-s20260711@1d458edbe50fe8bc"},
      {LoadProfile::decode_heavy, std::nullopt, "bench-v2:decode_heavy@5cbede5ba176d680"},
      {LoadProfile::decode_heavy, Objective::serving, "bench-v2:decode_heavy+sampled-s20260711@f688cfc424580c8a"},
      {LoadProfile::context_max, std::nullopt, "bench-v2:context_max@969f610642ba7f69"},
      {LoadProfile::context_max, Objective::serving, "bench-v2:context_max+sampled-s20260711@07517a0df3b55ff5"},
      {LoadProfile::vision, std::nullopt, "bench-v2:vision@b406c34cab585fd4"},
      {LoadProfile::vision, Objective::serving, "bench-v2:vision+sampled-s20260711@0cca6cabb6da7a46"},
  };
  const std::string dir = CORVEL_REPO_DIR "/prompt-corpus/bench-v2";
  for (const Case& c : cases) {
    const std::string label =
        std::string(profile_name(c.profile)) + (c.objective ? " serving" : " no objective");
    auto corpus = load(c.profile, c.objective, dir);
    ASSERT_TRUE(corpus.ok()) << label << ": " << corpus.error().display();
    std::cout << "[ id       ] " << label << ": " << (*corpus)->id << "\n";
    EXPECT_EQ((*corpus)->id, c.id) << label;
    EXPECT_EQ((*corpus)->conversations.size(), 1000u) << label;
    EXPECT_EQ((*corpus)->image.has_value(), c.profile == LoadProfile::vision) << label;
  }
}

}  // namespace
}  // namespace corvel
