// The simulated engine's KV model beyond admission: block hashes of prompts,
// the prefix cache's block table, and the scheduler with growing sequences
// (preemption) and with the prefix cache.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "prefix_cache.h"
#include "request.h"
#include "scheduler.h"
#include "tokens.h"

namespace corvel::sim {
namespace {

// Hashes messages given as (role, text) pairs with 2-token (8-byte) blocks.
std::vector<uint64_t> hash(const std::vector<std::pair<std::string, std::string>>& messages) {
  BlockHasher h(2);
  for (const auto& [role, text] : messages) {
    h.mark(role);
    h.feed(text);
  }
  return h.take_blocks();
}

TEST(BlockHasher, EqualPrefixesShareTheirBlocksAndNothingElse) {
  const auto base = hash({{"user", "0123456789abcdefghij"}});  // 20 bytes: 2 full blocks
  ASSERT_EQ(base.size(), 2u);
  EXPECT_NE(base[0], base[1]);

  // The same text cut into other pieces hashes the same.
  BlockHasher pieces(2);
  pieces.mark("user");
  for (const char* p : {"012", "3456789a", "bcdefghij"}) pieces.feed(p);
  EXPECT_EQ(pieces.blocks(), base);

  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> messages;
    size_t shared;  // leading blocks equal to base's
  };
  const Case cases[] = {
      {"longer text keeps both blocks", {{"user", "0123456789abcdefghijXYZW"}}, 2},
      {"change in the second block", {{"user", "01234567X9abcdefghij"}}, 1},
      {"change in the first byte", {{"user", "X123456789abcdefghij"}}, 0},
      {"another role", {{"system", "0123456789abcdefghij"}}, 0},
      {"the same bytes split into two messages", {{"user", "0123456789"}, {"user", "abcdefghij"}}, 1},
  };
  for (const Case& c : cases) {
    const auto other = hash(c.messages);
    size_t shared = 0;
    while (shared < std::min(other.size(), base.size()) && other[shared] == base[shared]) ++shared;
    EXPECT_EQ(shared, c.shared) << c.label;
  }
}

TEST(BlockHasher, TokensAreFourBytesRoundedUp) {
  for (auto [bytes, tokens] : {std::pair<uint64_t, uint64_t>{0, 0}, {1, 1}, {4, 1}, {5, 2}, {4000, 1000}})
    EXPECT_EQ(text_tokens(bytes), tokens) << bytes;
}

TEST(ParseCompletionRequest, HashesTextPromptsAsTheCacheSeesThem) {
  const ReadOptions read{2, true};  // 8-byte blocks
  auto blocks = [&](const std::string& body, bool chat) {
    return std::get<CompletionRequest>(parse_completion_request(body, chat, 4096, read)).prompt_blocks;
  };
  // A chat prompt is its messages in order, each marked with its role.
  EXPECT_EQ(blocks(R"({"messages":[{"role":"user","content":"0123456789abcdefghij"}]})", true),
            hash({{"user", "0123456789abcdefghij"}}));
  EXPECT_EQ(blocks(R"({"messages":[{"role":"user","content":[{"type":"text","text":"0123456789abcdefghij"}]}]})", true),
            hash({{"user", "0123456789abcdefghij"}}));
  BlockHasher plain(2);
  plain.feed("0123456789abcdefghij");
  EXPECT_EQ(blocks(R"({"prompt":"0123456789abcdefghij"})", false), plain.blocks());
  // Images are not hashed, so such a prompt never hits.
  EXPECT_TRUE(blocks(R"({"messages":[{"role":"user","content":[{"type":"text","text":"0123456789abcdefghij"},)"
                     R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]}]})",
                     true)
                  .empty());

  auto kept = std::get<CompletionRequest>(
      parse_completion_request(R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":1})", true, 4096, read));
  EXPECT_EQ(kept.prompt_json, R"([{"content":"hi","role":"user"}])");
  EXPECT_TRUE(std::get<CompletionRequest>(parse_completion_request(R"({"prompt":"hi"})", false, 4096)).prompt_json.empty());
}

TEST(PrefixCache, MatchesTheLongestCachedPrefixAndEvictsLeastRecentlyUsed) {
  PrefixCache c;
  const std::vector<uint64_t> a = {1, 2, 3}, b = {1, 2, 9}, other = {7, 8};
  EXPECT_EQ(c.match(a), 0u);
  EXPECT_EQ(c.cost(a), 3u);
  c.acquire(a);
  EXPECT_EQ(c.match(a), 3u);  // hit after the identical prefix
  EXPECT_EQ(c.match(b), 2u);  // miss from the divergence on
  EXPECT_EQ(c.cost(b), 1u);   // shared blocks in use take no more space
  c.acquire(b);
  EXPECT_EQ(c.release(a), 1u);  // 3 freed; 1 and 2 still used by b
  EXPECT_EQ(c.release(b), 3u);
  EXPECT_EQ(c.evictable(), 4u);
  EXPECT_EQ(c.cost(a), 3u);  // unused cached blocks count as space to reclaim

  // Released last block first: the ends of prompts go before their starts.
  c.offer(other);  // most recent
  c.trim(4);
  EXPECT_EQ(c.match(b), 2u);  // 3 and 9, the ends of a and b, went first
  EXPECT_EQ(c.match(a), 2u);
  EXPECT_EQ(c.match(other), 2u);
  c.trim(0);
  EXPECT_EQ(c.cached(), 0u);

  // Blocks in use are never evicted.
  c.acquire(a);
  c.trim(0);
  EXPECT_EQ(c.match(a), 3u);
}

struct CountingSeq : Sequence {
  using Sequence::Sequence;
  void notify() override { ++notified; }
  int notified = 0;
};

ModelParams params(uint64_t kv_blocks, bool growth, bool cache) {
  ModelParams p;
  p.max_running = 64;
  p.step_base_ms = 10;
  p.step_per_seq_ms = 0;
  p.prefill_ms_per_token = 1;
  p.kv_blocks = kv_blocks;
  p.block_size = 4;
  p.kv_growth = growth;
  p.prefix_cache = cache;
  return p;
}

// Runs until every sequence is done; returns the step times.
std::vector<double> drain(Scheduler& s) {
  std::vector<double> steps;
  while (auto ms = s.begin_step()) {
    steps.push_back(*ms);
    s.end_step();
  }
  return steps;
}

TEST(SchedulerGrowth, OverflowPreemptsTheLatestAdmittedWhichRecomputesLater) {
  // 6 blocks of 4 tokens. Two sequences of 4 prompt tokens and 8 pieces need
  // 3 blocks each at the end, 2 each on admission: 12 tokens + the next one.
  Scheduler s(params(5, true, false));
  auto a = std::make_shared<CountingSeq>(4, 8), b = std::make_shared<CountingSeq>(4, 8);
  s.submit(a);
  s.submit(b);
  EXPECT_DOUBLE_EQ(*s.begin_step(), 10 + 8);  // both prefill their prompts
  EXPECT_EQ(s.used_blocks(), 4u);
  s.end_step();
  int steps = 1;
  while (s.running() == 2) {
    ASSERT_TRUE(s.begin_step());
    s.end_step();
    ++steps;
  }
  // Once a needs its third block, b (admitted last) goes back to the queue head.
  EXPECT_EQ(s.waiting(), 1u);
  EXPECT_EQ(s.stats().preemptions_total.load(), 1u);
  const uint32_t b_done = b->produced();
  EXPECT_GT(b_done, 0u);
  EXPECT_LT(b_done, 8u);

  // b is readmitted when a leaves and prefills its prompt and its pieces so far.
  std::vector<double> rest = drain(s);
  EXPECT_EQ(a->produced(), 8u);
  EXPECT_EQ(b->produced(), 8u);
  EXPECT_EQ(b->notified, 8);
  bool recomputed = false;
  for (double ms : rest) recomputed |= ms == 10 + 4 + b_done;
  EXPECT_TRUE(recomputed);
  EXPECT_EQ(s.used_blocks(), 0u);

  // Reserving whole answers at admission never preempts: b waits instead.
  Scheduler whole(params(5, false, false));
  whole.submit(std::make_shared<CountingSeq>(4, 8));
  whole.submit(std::make_shared<CountingSeq>(4, 8));
  whole.begin_step();
  EXPECT_EQ(whole.running(), 1u);
  drain(whole);
  EXPECT_EQ(whole.stats().preemptions_total.load(), 0u);
}

TEST(SchedulerGrowth, ALoneSequenceLargerThanTheCacheStillRuns) {
  Scheduler s(params(2, true, false));
  auto big = std::make_shared<CountingSeq>(20, 10);
  s.submit(big);
  drain(s);
  EXPECT_EQ(big->produced(), 10u);
  EXPECT_EQ(s.stats().preemptions_total.load(), 0u);
}

// A sequence whose prompt is `text`, hashed in the scheduler's 4-token blocks.
std::shared_ptr<CountingSeq> prompt_seq(const std::string& text, uint32_t target) {
  auto seq = std::make_shared<CountingSeq>(static_cast<uint32_t>(text_tokens(text.size())), target);
  BlockHasher h(4);
  h.feed(text);
  seq->prompt_blocks = h.take_blocks();
  return seq;
}

TEST(SchedulerPrefixCache, ASharedPrefixIsPrefilledOnceAndCounted) {
  const std::string prefix(64, 'p');  // 16 tokens: 4 blocks
  Scheduler s(params(100, false, true));
  auto first = prompt_seq(prefix + "first question", 2);
  s.submit(first);
  EXPECT_DOUBLE_EQ(*s.begin_step(), 10 + 20);  // 78 bytes: 20 tokens, nothing cached
  drain(s);

  auto second = prompt_seq(prefix + "second question!", 2);  // 80 bytes: 20 tokens
  s.submit(second);
  EXPECT_DOUBLE_EQ(*s.begin_step(), 10 + 4);  // the prefix's 16 tokens are cached
  EXPECT_EQ(second->cached_tokens(), 16u);
  drain(s);

  // A prompt cached whole still computes its last block, for its last token.
  auto again = prompt_seq(prefix, 2);
  s.submit(again);
  EXPECT_DOUBLE_EQ(*s.begin_step(), 10 + 4);
  drain(s);
  EXPECT_EQ(s.stats().prefix_queries_total.load(), 20u + 20u + 16u);
  EXPECT_EQ(s.stats().prefix_hits_total.load(), 16u + 12u);

  // Without the cache every prompt is prefilled whole, whatever it holds.
  Scheduler off(params(100, false, false));
  for (int i = 0; i < 2; ++i) {
    off.submit(prompt_seq(prefix + "second question!", 2));
    EXPECT_DOUBLE_EQ(*off.begin_step(), 10 + 20);
    drain(off);
  }
}

TEST(SchedulerPrefixCache, CachedBlocksStayWithinTheBudget) {
  // 8 blocks. a's prompt stays cached after it ends; b's answer needs every
  // block, so a's are evicted and a's prompt misses when it comes again.
  Scheduler s(params(8, false, true));
  const std::string a(64, 'a'), b(64, 'b');
  s.submit(prompt_seq(a, 1));
  drain(s);
  EXPECT_EQ(s.prefix_cache().cached(), 4u);
  s.submit(prompt_seq(b, 16));  // 16 + 16 tokens: 8 blocks
  s.begin_step();
  EXPECT_EQ(s.used_blocks(), 8u);
  EXPECT_EQ(s.prefix_cache().evictable(), 0u);
  drain(s);
  auto again = prompt_seq(a, 1);
  s.submit(again);
  s.begin_step();
  EXPECT_EQ(again->cached_tokens(), 0u);
  EXPECT_LE(s.used_blocks() + s.prefix_cache().evictable(), 8u);
  drain(s);
  // a's 4 and 3 of b's: the block a held for its answer took b's last one.
  EXPECT_EQ(s.prefix_cache().cached(), 7u);
}

}  // namespace
}  // namespace corvel::sim
