// The corpus tool: the bundled files are exactly what the generator writes,
// every file it writes loads, and user prompts convert into valid lines.
#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "corpus/loader.h"
#include "corpusgen/corpusgen.h"
#include "util/utf8.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corpusgen_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path write(const std::string& name, const std::string& text) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name, std::ios::binary) << text;
    return root_ / name;
  }
  fs::path root_;
};

// Regenerating must reproduce the committed bytes: the corpus id of every
// published result depends on them.
TEST_F(ScratchDir, GenerateReproducesCommittedFiles) {
  ASSERT_TRUE(corpusgen::write_bundled_corpus(root_ / "out").ok());
  size_t total = 0;
  for (int p = 0; p < kProfileCount; ++p) {
    const std::string name = std::string(profile_name(static_cast<LoadProfile>(p))) + ".jsonl";
    const std::string committed = slurp(fs::path(CORVEL_REPO_DIR) / "prompt-corpus/bench-v2" / name);
    const std::string regenerated = slurp(root_ / "out" / name);
    ASSERT_FALSE(committed.empty()) << name;
    EXPECT_TRUE(committed == regenerated) << name << " differs from the generator's output";
    total += committed.size();
  }
  EXPECT_LT(total, size_t{10} << 20);
}

// Distinct prompts of about the profile's request length, each accepted by the loader.
TEST(BundledPrompts, DistinctNearTargetLengthAndValid) {
  for (int p = 0; p < kProfileCount; ++p) {
    const auto profile = static_cast<LoadProfile>(p);
    const auto prompts = corpusgen::bundled_prompts(profile);
    const std::string label(profile_name(profile));
    EXPECT_EQ(prompts.size(), corpusgen::bundled_prompt_count(profile)) << label;
    EXPECT_EQ(std::set<std::string>(prompts.begin(), prompts.end()).size(), prompts.size()) << label;
    const size_t target = corpusgen::target_prompt_chars(profile);
    for (const std::string& prompt : prompts) {
      ASSERT_GE(prompt.size(), target * 80 / 100) << label;
      ASSERT_LE(prompt.size(), target * 125 / 100) << label;
    }
    auto parsed = parse_prompts(profile, corpusgen::corpus_text(profile, prompts), label);
    ASSERT_TRUE(parsed.ok()) << label << ": " << parsed.error().payload();
    EXPECT_EQ(*parsed, prompts) << label;
  }
}

// Lines round-trip through the loader's rules, including the image
// declaration of vision, quotes, control characters and non-ASCII text;
// bytes that are not UTF-8 become U+FFFD so the file stays readable.
TEST(CorpusLine, RoundTripsThroughLoader) {
  const std::string tricky = "Line one\nline \"two\"\t\\ caf\xc3\xa9 \xe2\x82\xac";
  for (LoadProfile profile : {LoadProfile::balanced, LoadProfile::vision}) {
    auto parsed = parse_prompts(profile, corpusgen::corpus_line(profile, tricky), "x");
    ASSERT_TRUE(parsed.ok()) << parsed.error().payload();
    EXPECT_EQ(*parsed, std::vector<std::string>{tricky});
  }
  EXPECT_EQ(corpusgen::corpus_line(LoadProfile::vision, "a"),
            "{\"prompt\":\"a\",\"images\":[{\"count\":1,\"width\":336,\"height\":336}]}\n");
  const std::string line = corpusgen::corpus_line(LoadProfile::balanced, "bad \xff byte");
  EXPECT_TRUE(util::is_valid_utf8(line));
  EXPECT_NE(line.find("bad \xef\xbf\xbd byte"), std::string::npos) << line;
}

// One prompt per file; directories give their visible files in name order.
TEST_F(ScratchDir, TextFilesArePromptsInOrder) {
  write("d/b.txt", "second\n\nstill second\n");
  write("d/a.txt", "  first \n");
  write("d/.hidden", "never");
  write("d/c.txt", " \n\t\n");  // only white space: skipped
  write("d/sub/z.txt", "not recursive");
  const fs::path lone = write("lone.txt", "third");
  auto prompts = corpusgen::read_text_prompts({root_ / "d", lone});
  ASSERT_TRUE(prompts.ok()) << prompts.error().payload();
  EXPECT_EQ(*prompts, (std::vector<std::string>{"first", "second\n\nstill second", "third"}));

  auto missing = corpusgen::read_text_prompts({root_ / "nope.txt"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().payload().rfind("read " + (root_ / "nope.txt").string() + ": ", 0), 0u);
}

TEST(ShareGpt, FirstHumanTurnOfEachConversation) {
  const std::string json = R"([
    {"id":"1","conversations":[{"from":"human","value":"hello"},{"from":"gpt","value":"hi"},{"from":"human","value":"later"}]},
    {"id":"2","conversations":[{"from":"system","value":"be brief"},{"from":"human","value":"second"}]},
    {"id":"3","conversations":[{"from":"gpt","value":"only a reply"}]},
    {"id":"4","conversations":[{"from":"human","value":"   "},{"from":"human","value":"not the first"}]},
    {"id":"5"}, 7, {"conversations":"no"},
    {"conversations":[{"from":"human","value":"  kept verbatim \n"}]}
  ])";
  auto prompts = corpusgen::sharegpt_prompts(json, "s.json");
  ASSERT_TRUE(prompts.ok()) << prompts.error().payload();
  EXPECT_EQ(*prompts, (std::vector<std::string>{"hello", "second", "  kept verbatim \n"}));

  for (const char* bad : {"{\"conversations\":[]}", "[1, 2", ""}) {
    auto refused = corpusgen::sharegpt_prompts(bad, "s.json");
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().payload().rfind("read s.json: ", 0), 0u) << bad;
  }
}

// A converted file is found and loaded like the bundled one.
TEST_F(ScratchDir, ConvertedFileLoads) {
  ASSERT_TRUE(corpusgen::write_corpus_file(root_ / "c", LoadProfile::vision, {"describe it", "again"}).ok());
  auto corpus = load(LoadProfile::vision, std::nullopt, (root_ / "c").string());
  ASSERT_TRUE(corpus.ok()) << corpus.error().payload();
  EXPECT_EQ((*corpus)->probe_prompt, "describe it");
  EXPECT_EQ((*corpus)->conversations[1], "Session h0w7wl. again");
}

}  // namespace
}  // namespace corvel
