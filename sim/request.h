// Reading the JSON body of a completion request into the few facts the
// simulator acts on. Nothing of the text is kept: prompts only count towards
// the estimated prompt tokens. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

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
};

// Parses a /v1/completions (chat false) or /v1/chat/completions body.
// max_tokens above max_model_len is refused. Returns the message of a 400
// answer on failure.
std::variant<CompletionRequest, std::string> parse_completion_request(std::string_view body, bool chat,
                                                                      uint64_t max_model_len);

}  // namespace corvel::sim
