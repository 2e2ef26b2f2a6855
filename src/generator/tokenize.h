// Asking the engine how many tokens a text makes: its POST /tokenize endpoint,
// in the two request shapes engines answer. vLLM, SGLang and the simulated
// engine take {"model","prompt"} (or "messages", counted through the chat
// template) and answer {"count": N, "max_model_len": M, "tokens": [...]};
// llama.cpp's server takes {"content"} and answers {"tokens": [...]}, with
// chat messages rendered by its /apply-template first. One probe finds which
// shape, if any, this engine speaks; the counts then go out in parallel, a
// bounded number at a time, all before any point's clock starts.
//
// Thread-safety: the awaitables may be awaited from any executor; the parsers
// are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "generator/http_client.h"
#include "records/workload_tag.h"

namespace corvel {

enum class TokenizeShape : uint8_t {
  model_prompt,  // {"model","prompt"} / {"model","messages"} → "count" (or "tokens")
  content,       // {"content"} → "tokens"; chat through /apply-template's "prompt"
};

// Counts in flight at once: enough to keep an engine's tokenizer busy, few
// enough that a million-line trace does not open a million connections.
inline constexpr size_t kTokenizeParallel = 32;

struct TokenizeAnswer {
  uint64_t count = 0;
  std::optional<double> max_model_len;  // vLLM's and SGLang's answers carry it
};

// The count of a /tokenize answer: "count" when it is a whole number, else the
// length of a "tokens" array; nothing for anything else.
std::optional<TokenizeAnswer> parse_tokenize_answer(std::string_view body);

// The body that asks for `text`'s count in `shape`, as a request of `api`
// would carry it (a chat request: one user message, the generation prompt added).
std::string tokenize_body(TokenizeShape shape, std::string_view model, std::string_view text, RequestApi api);

// How this engine is asked: the shape that answered a probe, the API whose
// prompts it counts, and the model length its answer gave.
struct Tokenizer {
  std::string base_url;
  std::string model;
  RequestApi api = RequestApi::completions;
  TokenizeShape shape = TokenizeShape::model_prompt;
  std::optional<double> max_model_len;
};

// Tries each shape once with a short text; nothing when the engine answers
// neither (no endpoint, an error, or an answer without a count).
awaitable<std::optional<Tokenizer>> probe_tokenizer(HttpClient& client, std::string_view base_url,
                                                    std::string_view model, RequestApi api);

// Counts that fail one after another before the rest are not asked: an
// engine whose tokenizer stalls must not hold the run for a limit per text.
inline constexpr int kTokenizeGiveUp = 8;

// The count of every text, kTokenizeParallel at a time; nothing for a text
// whose count did not come, nor for any after kTokenizeGiveUp failed in a row.
awaitable<std::vector<std::optional<uint64_t>>> count_tokens(HttpClient& client, const Tokenizer& tokenizer,
                                                             std::span<const std::string> texts);

}  // namespace corvel
