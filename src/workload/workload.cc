/*
 * Builds the texts, token budgets, tags and identity of a job's requests from the corpus and a
 * WorkloadSpec. Workload::build cuts the shared prefixes first and then derives the id, because
 * the id hashes them. After that, text_at, max_tokens_at and tag_at answer per request index from
 * the same seeded draws and the same index arithmetic, so they agree without stored state.
 * Synthetic workloads differ in that synthetic_bytes may be filled after the build, and
 * name_synthetic must then run again for the id to match the prompts. check_sessions_fit and
 * session_point_requests size multi-turn points.
 */
#include "workload/workload.h"

#include <algorithm>

#include "corpus/hash.h"
#include "jsonval/write.h"
#include "sizing/sizing.h"
#include "suite/v2.h"
#include "suite/v2/rng.h"

namespace corvel {
namespace {

namespace v2 = suite::v2;

// Keeps the prefix tags apart from the corpus's own session tags.
constexpr uint32_t kPrefixTagSeed = v2::kSuiteSeed ^ 0x70726566u;
// And the synthetic prompts' tags and draws apart from both.
constexpr uint32_t kSyntheticSeed = v2::kSuiteSeed ^ 0x73796e74u;

// A length drawn uniformly within ±spread of `tokens`, seeded by the request.
uint32_t spread_length(uint32_t tokens, double spread, uint64_t index, uint32_t which) {
  // Without a spread the length is exact and nothing is drawn.
  if (spread <= 0) return tokens;
  // `which` shifts the seed, 0 for input and 1 for output, so the two lengths of one request come
  // from different streams. With 1000 tokens and spread 0.2, u = 0 gives 800, u = 0.5 gives 1000,
  // and u just under 1 gives about 1200.
  const double u = v2::mulberry32_draw(kSyntheticSeed + which, index + 1) * v2::kTwoToMinus32;
  const double t = std::round(tokens * (1 - spread + 2 * spread * u));
  // Small lengths can round to 0: 1 token at spread 0.9 with u = 0 is 0.1. The floor keeps each
  // request at one token or more.
  return static_cast<uint32_t>(std::max(1.0, t));
}

// Enough corpus text to cut a prefix from: conversations from a seeded start
// until `bytes` are gathered (the cut repeats it when the corpus is shorter).
std::string prefix_source(const Corpus& corpus, uint32_t group, uint64_t bytes) {
  std::string text = "Shared context " + v2::session_tag(group, kPrefixTagSeed) + ".";
  const uint64_t count = corpus.conversations.size();
  // Also keeps the modulo below from dividing by zero.
  if (count == 0) return text;
  const uint64_t start = v2::mulberry32_draw(kPrefixTagSeed, uint64_t{group} + 1) % count;
  // Takes each conversation at most once and stops early when enough bytes are there. start + k
  // can run past the last conversation, up to 2 × count - 2, so this relies on conversation_at
  // accepting such an index.
  for (uint64_t k = 0; k < count && text.size() < bytes; ++k) {
    text += kPrefixSeparator;
    text += corpus.conversation_at(start + k);
  }
  return text;
}

}  // namespace

std::string prefix_source_of(const Corpus& corpus, uint32_t group, uint64_t bytes) {
  // One "character" per byte: text_of_tokens then gives exactly `bytes`.
  return text_of_tokens(prefix_source(corpus, group, bytes), 1.0, bytes);
}

// The position in the returned vector is the group number; text_at and tag_at both depend on that
// order.
std::vector<std::string> build_prefixes(const Corpus& corpus, const SharedPrefixSpec& spec, double chars_per_token) {
  std::vector<std::string> prefixes;
  prefixes.reserve(spec.groups);
  const uint64_t bytes = bytes_for_tokens(spec.tokens, chars_per_token);
  for (uint32_t g = 0; g < spec.groups; ++g)
    prefixes.push_back(text_of_tokens(prefix_source(corpus, g, bytes), chars_per_token, spec.tokens));
  return prefixes;
}

// The part before "@" is for reading, the hash for telling workloads apart. Anything that changes
// the requests has to go into `choices` or the hashed texts, or two different workloads would
// share an id.
std::string workload_id(std::string_view corpus_id, const WorkloadSpec& spec, const std::vector<std::string>& prefixes) {
  // Drops the corpus's own hash from the name; an id without "@" is kept whole, since substr then
  // gets npos.
  std::string name(corpus_id.substr(0, corpus_id.rfind('@')));
  if (spec.api == RequestApi::chat) name += "+chat";
  std::string choices = "api=" + std::string(api_name(spec.api));
  if (spec.sessions) {
    name += "+sessions" + std::to_string(spec.sessions->turns);
    // Think time appears only in `choices`: workloads that differ in nothing else have the same
    // name but hash different input.
    choices += ";sessions=" + std::to_string(spec.sessions->turns) + ";thinkMs=" +
               std::to_string(spec.sessions->think_ms);
  }
  if (spec.shared_prefix) {
    const std::string size = std::to_string(spec.shared_prefix->groups) + "x" + std::to_string(spec.shared_prefix->tokens);
    name += "+prefix" + size;
    choices += ";prefix=" + size;
  }
  if (spec.synthetic) {
    std::string size = "in" + std::to_string(spec.synthetic->input_tokens) + "out" +
                       std::to_string(spec.synthetic->output_tokens);
    // A fixed-length workload keeps the plain form, such as in1000out200.
    if (spec.synthetic->spread > 0) {
      size += "~";
      append_float(size, spec.synthetic->spread);
    }
    name += "+" + size;
    choices += ";synthetic=" + size;
  }
  // The full corpus id is hashed, including the part cut from the name. The entries are views, so
  // the strings behind them must outlive the hash call.
  std::vector<std::string_view> texts = {corpus_id, choices};
  for (const std::string& p : prefixes) texts.push_back(p);
  return name + "@" + hash16_of_texts(texts);
}

std::string workload_words(const WorkloadSpec& spec) {
  std::string words = std::string(api_name(spec.api)) + " requests";
  if (spec.sessions) {
    words += ", conversations of " + std::to_string(spec.sessions->turns) + " turns";
    if (spec.sessions->think_ms > 0) words += " (" + std::to_string(spec.sessions->think_ms) + " ms think time)";
  }
  if (spec.shared_prefix) {
    const uint32_t g = spec.shared_prefix->groups;
    words += ", " + std::to_string(g) + (g == 1 ? " shared prefix of " : " shared prefixes of ") +
             std::to_string(spec.shared_prefix->tokens) + " tokens";
  }
  if (spec.synthetic) {
    const SyntheticSpec& s = *spec.synthetic;
    words += ", synthetic prompts of " + std::to_string(s.input_tokens) + " tokens answered with " +
             std::to_string(s.output_tokens);
    if (s.spread > 0) {
      std::string pct;
      append_float(pct, s.spread * 100);
      words += " (each within ±" + pct + " %)";
    }
  }
  return words;
}

Result<void> check_sessions_fit(const WorkloadSpec& spec, const Corpus& corpus, std::span<const uint64_t> text_tokens,
                                double max_model_len, uint64_t per_answer) {
  // An empty `text_tokens` means nothing can be checked, and it would make the `% n` below divide
  // by zero.
  if (!spec.sessions || text_tokens.empty()) return Ok{};
  const uint32_t turns = spec.sessions->turns;
  const uint64_t n = text_tokens.size();
  const uint64_t prefix = spec.shared_prefix ? spec.shared_prefix->tokens : 0;
  // reach[t]: the most any conversation holds once its turn t+1 has answered.
  std::vector<uint64_t> reach(turns, 0);
  // Conversation c's texts start at c × turns (mod n): n conversations cover every start.
  for (uint64_t c = 0; c < n; ++c) {
    uint64_t held = prefix;
    for (uint32_t k = 0; k < turns; ++k) {
      const uint64_t i = c * turns + k;
      // Adds the turn's user text and its full answer budget, plus per_answer for the previous
      // answer now carried along. With a prefix of 100, texts of 50 and 60, budgets of 200 and
      // per_answer 5, turn 1 holds 350 and turn 2 holds 615.
      held += text_tokens[i % n] + corpus.max_tokens_at(i) + (k > 0 ? per_answer : 0);
      reach[k] = std::max(reach[k], held);
    }
  }
  // `held` only grows, so the last entry of reach is the largest and the scan below can stop at
  // the first turn that is too long. With reach 350, 615, 900 and a model length of 700, two turns
  // fit. back() needs at least one turn, which validate_workload ensures.
  if (static_cast<double>(reach.back()) <= max_model_len) return Ok{};
  uint32_t fits = 0;
  while (fits < turns && static_cast<double>(reach[fits]) <= max_model_len) ++fits;
  std::string len;
  append_float(len, max_model_len);
  if (len.ends_with(".0")) len.resize(len.size() - 2);
  return BenchError::job_invalid(
      "workload.sessions: a conversation of " + std::to_string(turns) + " turns can reach " +
      std::to_string(reach.back()) + " tokens (its prompts and every answer of max_tokens), more than the engine's "
      "model length " + len + "; " +
      (fits == 0   ? std::string("not even a first turn fits")
       : fits == 1 ? std::string("only a first turn fits, and a conversation has at least 2")
                   : "the longest that fits is " + std::to_string(fits) + " turns"));
}

// Rounds up to whole conversations: 10 prompts at 4 turns and concurrency 2 make 3 conversations,
// 12 requests; at concurrency 8 they make 8 conversations, 32 requests.
uint32_t session_point_requests(uint32_t num_prompts, uint32_t concurrency, uint32_t turns) {
  turns = std::max<uint32_t>(turns, 1);
  const uint64_t conversations =
      std::max<uint64_t>({(uint64_t{num_prompts} + turns - 1) / turns, concurrency, 1});
  // The product is taken in 64 bits and capped at the largest multiple of `turns` that fits 32
  // bits, so even a capped point ends on a whole conversation.
  return static_cast<uint32_t>(std::min<uint64_t>(conversations * turns, UINT32_MAX / turns * turns));
}

Workload Workload::build(const Corpus& corpus, const WorkloadSpec& spec, std::optional<TokenRatio> ratio,
                         std::optional<std::vector<std::string>> prefixes) {
  Workload w;
  w.spec = spec;
  w.ratio = ratio;
  // Prefixes passed in win over cutting them here at the ratio.
  if (prefixes) w.prefixes = std::move(*prefixes);
  else if (spec.shared_prefix)
    w.prefixes = build_prefixes(corpus, *spec.shared_prefix, ratio.value_or(TokenRatio{}).chars_per_token);
  w.corpus_id = corpus.id;
  w.id = workload_id(corpus.id, spec, w.prefixes);
  if (spec.synthetic) w.name_synthetic();
  return w;
}

uint32_t Workload::input_tokens_at(uint64_t index) const {
  return spread_length(spec.synthetic->input_tokens, spec.synthetic->spread, index, 0);
}

uint32_t Workload::max_tokens_at(const Corpus& corpus, uint64_t index) const {
  if (!spec.synthetic) return corpus.max_tokens_at(index);
  return spread_length(spec.synthetic->output_tokens, spec.synthetic->spread, index, 1);
}

// Allows at least 8 bytes' worth of characters per token: a ratio of 3 still uses 8, a ratio of 5
// uses 10. The fixed 64 matters most for very short prompts.
uint64_t Workload::synthetic_room(uint64_t index) const {
  const double r = ratio.value_or(TokenRatio{}).chars_per_token;
  return bytes_for_tokens(input_tokens_at(index), std::max(2 * r, 8.0)) + 64;
}

std::string Workload::synthetic_source(const Corpus& corpus, uint64_t index, uint64_t bytes) const {
  std::string text = "Request " + v2::session_tag(static_cast<uint32_t>(index), kSyntheticSeed) + ".";
  const uint64_t count = corpus.conversations.size();
  if (count > 0) {
    const uint64_t start = v2::mulberry32_draw(kSyntheticSeed, index + 1) % count;
    // `bytes` decides only when gathering stops, not what is gathered, so sources of different
    // length for one index begin alike.
    for (uint64_t k = 0; k < count && text.size() < bytes; ++k) {
      text += ' ';
      text += corpus.conversation_at(start + k);
    }
  }
  return text_of_tokens(text, 1.0, bytes);
}

// Passes the ratio and byte lengths in the place of the prefix texts. It starts from corpus_id,
// not from the current id, so repeated calls do not pile up suffixes. The comma after each length
// keeps 12,3 apart from 1,23.
void Workload::name_synthetic() {
  if (!spec.synthetic) return;
  std::string lengths = "ratio=";
  append_float(lengths, ratio.value_or(TokenRatio{}).chars_per_token);
  lengths += ";bytes=";
  for (uint32_t b : synthetic_bytes) lengths += std::to_string(b) + ',';
  id = workload_id(corpus_id, spec, {lengths});
}

std::string Workload::text_at(const Corpus& corpus, uint64_t index) const {
  if (spec.synthetic) {
    const uint64_t bytes = index < synthetic_bytes.size()
                               ? synthetic_bytes[index]
                               : bytes_for_tokens(input_tokens_at(index), ratio.value_or(TokenRatio{}).chars_per_token);
    // The source is asked for at least one byte even when the cut itself is 0.
    return whole_chars(synthetic_source(corpus, index, std::max<uint64_t>(bytes, 1)), bytes);
  }
  std::string_view own = corpus.conversation_at(index);
  const uint64_t turn = index % turns();
  // Later turns send only their own text, since the prefix belongs to the conversation's opening
  // message.
  if (prefixes.empty() || turn != 0) return std::string(own);
  // With 4 turns and 2 prefixes, index 8 opens conversation 2 and takes prefix 0. tag_at uses the
  // same formula; change both together.
  const std::string& prefix = prefixes[(index / turns()) % prefixes.size()];
  std::string text;
  text.reserve(prefix.size() + kPrefixSeparator.size() + own.size());
  text += prefix;
  text += kPrefixSeparator;
  text += own;
  return text;
}

// Turns count from 1: at 4 turns, index 9 is session 2, turn 2. The prefix group is set on each
// turn of a conversation, though only its first text carries the prefix.
WorkloadTag Workload::tag_at(uint64_t index) const {
  WorkloadTag tag;
  const uint64_t conversation = index / turns();
  if (spec.sessions) {
    tag.session = static_cast<uint32_t>(conversation);
    tag.turn = static_cast<uint32_t>(index % turns() + 1);
  }
  if (!prefixes.empty()) tag.prefix_group = static_cast<uint32_t>(conversation % prefixes.size());
  return tag;
}

}  // namespace corvel
