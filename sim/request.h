// Reading the JSON body of a completion request into the few facts the
// simulator acts on. The text itself is kept only when asked: as block hashes
// for the prefix cache, and as JSON for the request log. Pure; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tokens.h"

namespace corvel::sim {

// Prompt tokens charged for each image part of a chat message.
inline constexpr uint32_t kImageTokens = 256;
// max_tokens when the request does not say.
inline constexpr uint32_t kDefaultMaxTokens = 16;

struct CompletionRequest {
  bool chat = false;
  uint32_t prompt_tokens = 0;  // about one token per 4 bytes of text, plus images
  uint32_t max_tokens = kDefaultMaxTokens;
  uint32_t min_tokens = 0;
  bool ignore_eos = false;
  bool stream = false;
  bool include_usage = false;
  uint32_t images = 0;

  // With ReadOptions::block_size: the hashes of the prompt's full blocks, and
  // the hasher that continues after the prompt (an answer extends the same
  // chain). A chat prompt is its messages' contents in order, each preceded
  // by a mark of its role. Empty for prompts with images.
  std::vector<uint64_t> prompt_blocks;
  std::optional<BlockHasher> tail;
  // With ReadOptions::keep_prompt: the "prompt" member or the "messages"
  // array as JSON.
  std::string prompt_json;
};

struct ReadOptions {
  uint32_t block_size = 0;  // 0: no block hashes
  bool keep_prompt = false;
  bool word_tokens = false;  // prompt tokens by word_rule_tokens, not bytes
};

// The other token rule, for testing what sizes text against an engine whose
// count no byte ratio predicts: one start token, one per run of letters and
// digits (bytes >= 0x80 count as letters), one per other byte that is not
// white space, and for chat 3 per message. The prefix cache keeps 4-byte blocks.
inline constexpr uint64_t kWordRuleChatTokens = 3;

// A /tokenize request: its text as the engine counts it (a chat's messages'
// contents in order) and its images.
struct TokenizeRequest {
  std::string text;
  uint32_t images = 0;
  uint64_t tokens = 0;  // the count usage would give its text and images
};

// Parses a /tokenize body: "prompt" as for completions, or "messages" as for
// chat. Returns the message of a 400 answer on failure.
std::variant<TokenizeRequest, std::string> parse_tokenize_request(std::string_view body, bool word_tokens = false);

// Parses a /v1/completions (chat false) or /v1/chat/completions body.
// max_tokens above max_model_len is refused. Returns the message of a 400
// answer on failure.
std::variant<CompletionRequest, std::string> parse_completion_request(std::string_view body, bool chat,
                                                                      uint64_t max_model_len,
                                                                      const ReadOptions& read = {});

}  // namespace corvel::sim
