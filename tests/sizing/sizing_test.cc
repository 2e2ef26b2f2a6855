// Exact sizing: cuts land on the engine's count under token rules no byte
// ratio predicts, and a trace's prompts come out at their input_length with
// shared blocks still byte-identical.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "sizing/sizing.h"
#include "trace/prompts.h"
#include "trace/reader.h"
#include "trace_of.h"

namespace corvel {
namespace {

// The two rules of the simulated engine, and one that merges across words.
enum class Rule { bytes4, words, pairs };

uint64_t count_of(Rule rule, std::string_view text) {
  switch (rule) {
    case Rule::bytes4:
      return (text.size() + 3) / 4;
    case Rule::words: {
      // A start token, a token per run of letters and digits, one per other
      // byte that is not white space.
      uint64_t n = 1;
      bool in_word = false;
      for (unsigned char c : text) {
        if (std::isalnum(c) || c >= 0x80) {
          n += !in_word;
          in_word = true;
        } else {
          in_word = false;
          n += !std::isspace(c);
        }
      }
      return n;
    }
    case Rule::pairs: {
      // Two start tokens; words of up to 3 letters pair with the next word,
      // so a cut that ends a short word changes how the one before counts.
      uint64_t n = 2;
      std::istringstream in{std::string(text)};
      std::string w;
      bool carry = false;
      while (in >> w) {
        if (carry) carry = false;
        else ++n, carry = w.size() <= 3;
      }
      return n;
    }
  }
  return 0;
}

class FakeCounter : public TokenCounter {
 public:
  explicit FakeCounter(Rule rule) : rule_(rule) {}
  std::vector<std::optional<uint64_t>> count(std::span<const std::string> texts) override {
    ++calls;
    std::vector<std::optional<uint64_t>> out;
    for (const std::string& t : texts) {
      ++counted;
      if (silent) out.push_back(std::nullopt);
      else out.push_back(count_of(rule_, t));
    }
    return out;
  }
  size_t calls = 0, counted = 0;
  bool silent = false;

 private:
  Rule rule_;
};

std::string corpus_text() {
  // The suite's own corpus: text that stays fixed, unlike the project's documents.
  std::ifstream in(std::string(CORVEL_REPO_DIR) + "/prompt-corpus/bench-v2/balanced.jsonl");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every rule, targets short and long, with and without a long fixed head
// before the part cut: each cut ends on its target in a handful of counts,
// however far the first guess and the assumed ratio were.
TEST(Cut, FindsTheExactLengthUnderEveryRule) {
  const std::string source = corpus_text();
  ASSERT_GT(source.size(), 20000u);
  const std::string long_head = source.substr(source.size() - 6000);
  for (Rule rule : {Rule::bytes4, Rule::words, Rule::pairs})
  for (const std::string& head : {std::string(), long_head})
  for (uint64_t tail : {3, 17, 128, 512, 2000})
  for (double guess_ratio : {1.0, 4.0, 12.0}) {
        const uint64_t target = count_of(rule, head) + tail;
        const auto text = [&](size_t, size_t bytes) { return head + whole_chars(source, bytes); };
        std::vector<Cut> cuts = {Cut(target, source.size(), static_cast<size_t>(tail * guess_ratio), guess_ratio)};
        FakeCounter counter(rule);
        run_cuts(cuts, text, counter);
        SCOPED_TRACE(testing::Message() << "rule " << static_cast<int>(rule) << " head " << head.size() << " tail "
                                        << tail << " guess " << guess_ratio);
        ASSERT_TRUE(cuts[0].tokens());
        const uint64_t got = count_of(rule, text(0, cuts[0].bytes()));
        EXPECT_EQ(got, *cuts[0].tokens());
        EXPECT_LE(std::max(got, target) - std::min(got, target), rule == Rule::pairs ? 1u : 0u);
        EXPECT_LE(cuts[0].counts(), rule == Rule::pairs ? 17u : 10u);
  }
}

// The fit learns a rule that counts words and marks, and predicts a text it
// never saw; under a rule even in bytes it gives way to the slope.
TEST(CountFit, PredictsWordRulesAndLeavesEvenRulesToTheSlope) {
  const std::string source = corpus_text();
  for (Rule rule : {Rule::words, Rule::bytes4}) {
    SCOPED_TRACE(static_cast<int>(rule));
    CountFit fit;
    for (size_t k = 0; k < 64; ++k) {
      const std::string text = whole_chars(source.substr(k * 997), 100 + k * 13);
      if (k == 8) {
        EXPECT_FALSE(fit.predict(text)) << "too few texts to fit";
      }
      fit.add(text, count_of(rule, text));
    }
    const std::string unseen = whole_chars(source.substr(source.size() / 2), 1500);
    const std::optional<double> predicted = fit.predict(unseen);
    if (rule == Rule::bytes4) {
      EXPECT_FALSE(predicted);
    } else {
      ASSERT_TRUE(predicted);
      EXPECT_NEAR(*predicted, static_cast<double>(count_of(rule, unseen)), 0.5);
    }
  }
}

// No count at all, or a source too short for the target: the cut ends at
// once on what it has, and the summary line says how far off it is.
TEST(Cut, EndsWithoutCountsOrSource) {
  const std::string source = "A short text of a few words.";
  FakeCounter counter(Rule::words);
  std::vector<Cut> cuts = {Cut(100, source.size(), 40), Cut(5, source.size(), 10)};
  run_cuts(cuts, [&](size_t, size_t bytes) { return whole_chars(source, bytes); }, counter);
  EXPECT_TRUE(cuts[0].done());
  EXPECT_EQ(cuts[0].bytes(), source.size());
  EXPECT_EQ(cuts[0].tokens(), count_of(Rule::words, source));
  EXPECT_EQ(cuts[1].tokens(), 5u);
  EXPECT_EQ(cut_error_line(cut_error(cuts), "prompts"),
            "[bench] sized 2 prompts with the engine's /tokenize: 1 exact, the rest within 91 tokens (" +
                std::to_string(cuts[0].counts() + cuts[1].counts()) + " counts)");

  FakeCounter silent(Rule::words);
  silent.silent = true;
  std::vector<Cut> none = {Cut(10, source.size(), 8)};
  run_cuts(none, [&](size_t, size_t bytes) { return whole_chars(source, bytes); }, silent);
  EXPECT_TRUE(none[0].done());
  EXPECT_EQ(none[0].counts(), 1u);
  EXPECT_FALSE(none[0].tokens());
  // Nothing counted: the text stays at the ratio's guess, never empty.
  EXPECT_EQ(none[0].bytes(), 8u);
}

TEST(Cut, WholeCharsNeverSplitsACharacter) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a, é (2 bytes), € (3 bytes)
  for (size_t bytes = 0; bytes <= s.size() + 1; ++bytes) {
    const std::string cut = whole_chars(s, bytes);
    EXPECT_LE(cut.size(), bytes);
    EXPECT_EQ(s.compare(0, cut.size(), cut), 0);
    EXPECT_TRUE(cut.size() == 0 || cut.size() == 1 || cut.size() == 3 || cut.size() == 6) << bytes;
  }
}

// A trace against two engines: every prompt counts exactly its input_length
// (the engine's start token included), each block is counted about once
// however many lines share it, and lines that share blocks share their text.
TEST(TraceSizing, EveryPromptCountsItsInputLength) {
  std::string text;
  // 200 lines over 8 distinct first blocks and a few follow-ups: input
  // lengths below, at and past their blocks, one shorter than a block.
  for (int i = 0; i < 200; ++i) {
    const int input = i == 0 ? 5 : 40 + (i * 37) % 300;
    text += R"({"timestamp":)" + std::to_string(i) + R"(,"input_length":)" + std::to_string(input) +
            R"(,"output_length":1,"hash_ids":[)" + std::to_string(i % 8) + "," + std::to_string(100 + i % 3) + "]}\n";
  }
  const Trace trace = trace_of(text);
  const std::vector<std::string> texts = {corpus_text()};
  for (Rule rule : {Rule::bytes4, Rule::words}) {
    SCOPED_TRACE(static_cast<int>(rule));
    TracePrompts prompts(trace, texts, 7, 32, 4.0);
    FakeCounter counter(rule);
    const uint64_t overhead = count_of(rule, "");
    const size_t distinct = prompts.plan(overhead);
    EXPECT_EQ(distinct, 11u);
    // In two chunks each, as a long trace is sized.
    std::vector<Cut> blocks;
    for (size_t from : {0, 4}) {
      std::vector<Cut> cuts = prompts.block_cuts(from, from == 0 ? 4 : 100);
      run_cuts(cuts, [&](size_t k, size_t bytes) { return prompts.block_cut_text(from + k, bytes); }, counter);
      prompts.take_block_cuts(from, cuts);
      blocks.insert(blocks.end(), cuts.begin(), cuts.end());
    }
    ASSERT_EQ(blocks.size(), distinct);
    size_t exact = 0;
    for (size_t from : {0, 150}) {
      std::vector<Cut> cuts = prompts.tail_cuts(from, 150);
      run_cuts(cuts, [&](size_t i, size_t bytes) { return prompts.line_text(from + i, bytes); }, counter);
      prompts.take_tail_cuts(from, cuts);
      exact += cut_error(cuts).exact;
    }
    EXPECT_EQ(exact, trace.lines.size());
    // About one count per block and a few per line.
    EXPECT_LE(counter.counted, blocks.size() * 8 + trace.lines.size() * 6);

    for (size_t i = 0; i < trace.lines.size(); ++i)
      EXPECT_EQ(count_of(rule, prompts.prompt(i)), trace.lines[i].input_length) << "line " << i + 1;
    // Lines 2 and 10 share block 1 whole; its text opens both prompts.
    const std::string b = prompts.prompt(1), c = prompts.prompt(9);
    const size_t block = b.find("[block 10");
    ASSERT_NE(block, std::string::npos);
    EXPECT_EQ(b.substr(0, block), c.substr(0, block));
    EXPECT_EQ(count_of(rule, b.substr(0, block)), 32 + overhead);
  }
}

// The batches a replay is sized in, three cuts at a time: every block before
// any tail, every prompt exact in the end, and the figures said once for the
// lines with the blocks' counts in them.
TEST(TraceSizing, PromptSizingInSmallBatches) {
  std::string text;
  for (int i = 0; i < 20; ++i)
    text += R"({"timestamp":)" + std::to_string(i) + R"(,"input_length":)" + std::to_string(50 + 9 * i) +
            R"(,"output_length":1,"hash_ids":[)" + std::to_string(i % 4) + ",9]}\n";
  const Trace trace = trace_of(text);
  const std::vector<std::string> texts = {corpus_text()};
  TracePrompts prompts(trace, texts, 7, 32, 4.0);
  FakeCounter counter(Rule::words);
  PromptSizing sizing(prompts, count_of(Rule::words, ""), 3);
  size_t batches = 0;
  uint64_t counted = 0;
  while (sizing.next()) {
    ASSERT_LE(sizing.cuts().size(), 3u);
    run_cuts(sizing.cuts(), [&](size_t k, size_t bytes) { return sizing.text(k, bytes); }, counter);
    sizing.take();
    ++batches;
    counted = counter.counted;
  }
  EXPECT_EQ(batches, 2u + 7u);  // 5 distinct blocks, then 20 tails
  const CutError e = sizing.error();
  EXPECT_EQ(e.total, trace.lines.size());
  EXPECT_EQ(e.exact, trace.lines.size());
  EXPECT_EQ(e.counts, counted);
  for (size_t i = 0; i < trace.lines.size(); ++i)
    EXPECT_EQ(count_of(Rule::words, prompts.prompt(i)), trace.lines[i].input_length) << "line " << i + 1;
}

}  // namespace
}  // namespace corvel
