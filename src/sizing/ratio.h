// Sizing text in the engine's own tokens. The harness sends text and only the
// engine's tokenizer knows how many tokens it makes, so a workload that must
// send prompts of a given token count (shared prefixes, replayed traces) learns
// the engine's characters per token from requests of known text whose answers
// carried `usage.prompt_tokens`, then cuts corpus text to the length that many
// tokens take. Characters are counted as UTF-8 bytes: the bundled corpus is
// English, where the two agree, and byte-level tokenizers see bytes.
//
// Only runs that need sizes call this; a suite run never learns a ratio.
//
// Pure apart from the one fallback line written to the given stream; safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace corvel {

// The ratio assumed when the engine said nothing usable: the usual figure for
// English text and the tokenizers in use.
inline constexpr double kFallbackCharsPerToken = 4.0;
// A learned ratio outside these bounds is not believed (an engine that counts
// something else, or a template that swamps the text); the fallback is used.
inline constexpr double kMinCharsPerToken = 0.5;
inline constexpr double kMaxCharsPerToken = 32.0;

// One request of known text and what the engine said it counted.
struct KnownText {
  size_t bytes = 0;                       // the prompt text's UTF-8 bytes
  std::optional<uint32_t> prompt_tokens;  // usage.prompt_tokens, when sent
};

// The engine's characters per token from `texts`, or nothing when they cannot
// tell. With two lengths, the slope between the shortest and the longest text
// that carry a count, so the constant tokens an engine adds to every prompt (a
// start token, a chat template) cancel out; with one length, bytes / tokens.
std::optional<double> chars_per_token(std::span<const KnownText> texts);

// What a run uses: the learned ratio, or kFallbackCharsPerToken.
struct TokenRatio {
  double chars_per_token = kFallbackCharsPerToken;
  bool learned = false;
};

// chars_per_token(texts), or the fallback after writing exactly one
// "[bench] …" line on `err` that says so.
TokenRatio learn_chars_per_token(std::span<const KnownText> texts, std::ostream& err);

// The bytes `tokens` tokens take at `chars_per_token`: round(tokens × ratio),
// at least 1. REQUIRES: chars_per_token > 0.
uint64_t bytes_for_tokens(uint64_t tokens, double chars_per_token);

// The leading bytes_for_tokens(tokens, chars_per_token) bytes of `source`
// repeated (joined by one space) as often as needed, cut back to a whole UTF-8
// character. REQUIRES: source is valid UTF-8 and not empty.
std::string text_of_tokens(std::string_view source, double chars_per_token, uint64_t tokens);

}  // namespace corvel
