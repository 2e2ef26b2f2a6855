// A job's workload made concrete for one engine: the shared prefixes cut to the
// engine's token count, the texts and budgets each request or conversation
// takes, where each request sits (its WorkloadTag), how many requests a point
// sends, and the identity (bench_version) that names all of it.
//
// Every text comes from the corpus in a fixed, seeded order, so the same job
// sends the same requests to every engine whose tokenizer counts the corpus
// alike; the identity hashes the texts actually built, so engines sized
// differently never share one.
//
// Pure; a Workload is read-only once built and may be shared freely.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/corpus.h"
#include "error/error.h"
#include "records/workload_tag.h"
#include "sizing/ratio.h"
#include "workload/member.h"

namespace corvel {

// What separates a shared prefix from the request's own text.
inline constexpr std::string_view kPrefixSeparator = "\n\n";

struct Workload {
  WorkloadSpec spec;
  std::vector<std::string> prefixes;  // one per group; empty without shared prefixes
  std::optional<TokenRatio> ratio;    // the sizing used, when something was sized
  std::string id;                     // the run's bench_version
  std::string corpus_id;              // the corpus's, which id extends

  // Synthetic prompts only: request i's prompt cut to exactly its input
  // length, in bytes of synthetic_source(i), once the engine counted it
  // (filled before the point that sends it; absent: cut at the ratio).
  std::vector<uint32_t> synthetic_bytes;

  // True when some text must be sized in the engine's tokens first.
  static bool needs_sizes(const WorkloadSpec& spec) { return spec.shared_prefix || spec.synthetic; }
  // Builds everything. REQUIRES: ratio present when needs_sizes(spec).
  // `prefixes`, when given, are the shared prefixes already cut to their
  // exact count by the engine; otherwise they are cut at the ratio.
  static Workload build(const Corpus& corpus, const WorkloadSpec& spec, std::optional<TokenRatio> ratio,
                        std::optional<std::vector<std::string>> prefixes = std::nullopt);

  // Turns per conversation: 1 without sessions.
  uint32_t turns() const { return spec.sessions ? spec.sessions->turns : 1; }
  // Request `index` of a point: without sessions the corpus's request `index`;
  // with sessions turn index % turns of conversation index / turns, whose user
  // texts are consecutive corpus conversations. The first turn (every request
  // without sessions) starts with its group's prefix, groups taken round robin
  // by conversation.
  // A synthetic workload's request `index` is its own text instead.
  std::string text_at(const Corpus& corpus, uint64_t index) const;
  uint32_t max_tokens_at(const Corpus& corpus, uint64_t index) const;
  // A synthetic request's input length in engine tokens. REQUIRES: spec.synthetic.
  uint32_t input_tokens_at(uint64_t index) const;
  // The text synthetic request `index` is cut from, `bytes` long: its own
  // tag, so no two requests share a prefix, then corpus conversations from a
  // seeded start, repeated as needed.
  std::string synthetic_source(const Corpus& corpus, uint64_t index, uint64_t bytes) const;
  // Room for a synthetic prompt's source: twice the ratio's bytes and more.
  uint64_t synthetic_room(uint64_t index) const;
  // Renames the workload after synthetic_bytes grew: its prompts are cut per
  // engine and per point, and the identity covers every one as built (their
  // lengths, each text being fixed by its index and length; the ratio for
  // those cut at it).
  void name_synthetic();
  WorkloadTag tag_at(uint64_t index) const;
};

// The prefix of every group: a group tag, then corpus conversations from a
// seeded start, cut to `tokens` tokens at `chars_per_token`. Group tags are
// distinct, so groups differ from their first bytes whatever their length.
std::vector<std::string> build_prefixes(const Corpus& corpus, const SharedPrefixSpec& spec, double chars_per_token);

// The text group `group`'s prefix is cut from: its tag, then corpus
// conversations from its seeded start, repeated to exactly `bytes` bytes (cut
// back to a whole character). Every prefix of group g is a start of this.
std::string prefix_source_of(const Corpus& corpus, uint32_t group, uint64_t bytes);

// The identity: the corpus's name with the workload's parts appended
// ("+chat", "+sessions4", "+prefix8x2048"), then "@" and 16 hex digits over
// the corpus's identity, every choice of the workload and every prefix text.
std::string workload_id(std::string_view corpus_id, const WorkloadSpec& spec, const std::vector<std::string>& prefixes);

// The workload in words for people: "chat requests, conversations of 4 turns
// (250 ms think time), 8 shared prefixes of 2048 tokens".
std::string workload_words(const WorkloadSpec& spec);

// Refuses a sessions workload whose longest conversation cannot fit the
// engine's model length: the last turn holds every user text, every answer
// before it and its own (answers are exactly max_tokens long), and the
// shared prefix. `text_tokens[i]`: the engine's tokens of corpus text i
// (counted alone, so what the engine adds per message is counted in each);
// `per_answer`: what it adds around each answer carried into the next turn
// (its template's assistant marks). The error names the longest
// conversation that fits.
Result<void> check_sessions_fit(const WorkloadSpec& spec, const Corpus& corpus, std::span<const uint64_t> text_tokens,
                                double max_model_len, uint64_t per_answer = 0);

// Requests of a closed-loop point of `num_prompts` prompts at `concurrency`
// with conversations of `turns` turns: whole conversations, at least one per
// worker so the concurrency is reached, and about num_prompts requests when
// that is more.
uint32_t session_point_requests(uint32_t num_prompts, uint32_t concurrency, uint32_t turns);

}  // namespace corvel
