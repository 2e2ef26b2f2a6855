/*
 * Learns how many bytes the engine's tokens take from counted sample texts, then cuts repeated
 * source text to a wanted token count. The learning step falls back to a default, with one line on
 * the stream, when the samples give no ratio inside the bounds. The caller carries the resulting
 * number to the cutting step, so no state is kept between calls.
 */
#include "sizing/ratio.h"

#include <cmath>

#include "jsonval/write.h"

namespace corvel {

std::optional<double> chars_per_token(std::span<const KnownText> texts) {
  const KnownText* shortest = nullptr;
  const KnownText* longest = nullptr;
  for (const KnownText& t : texts) {
    if (!t.prompt_tokens || *t.prompt_tokens == 0 || t.bytes == 0) continue;
    if (!shortest || t.bytes < shortest->bytes) shortest = &t;
    if (!longest || t.bytes > longest->bytes) longest = &t;
  }
  if (!longest) return std::nullopt;
  double ratio = static_cast<double>(longest->bytes) / *longest->prompt_tokens;
  // The slope needs the longer text to have the larger count too; otherwise the unsigned
  // difference would be zero or wrap, and bytes / tokens stands. With 100 bytes for 35 tokens and
  // 500 for 135, the slope is 400 / 100 = 4, while 500 / 135 gives 3.7.
  if (shortest->bytes < longest->bytes && *shortest->prompt_tokens < *longest->prompt_tokens) {
    ratio = static_cast<double>(longest->bytes - shortest->bytes) /
            static_cast<double>(*longest->prompt_tokens - *shortest->prompt_tokens);
  }
  if (!(ratio >= kMinCharsPerToken && ratio <= kMaxCharsPerToken)) return std::nullopt;
  return ratio;
}

TokenRatio learn_chars_per_token(std::span<const KnownText> texts, std::ostream& err) {
  if (std::optional<double> ratio = chars_per_token(texts)) return TokenRatio{*ratio, true};
  std::string fallback;
  append_float(fallback, kFallbackCharsPerToken);
  err << "[bench] the engine did not report usable prompt token counts (usage.prompt_tokens); sizing prompts at "
      << fallback << " characters per token\n";
  err.flush();
  return TokenRatio{};
}

uint64_t bytes_for_tokens(uint64_t tokens, double chars_per_token) {
  const double bytes = std::round(static_cast<double>(tokens) * chars_per_token);
  return bytes < 1 ? 1 : static_cast<uint64_t>(bytes);
}

std::string text_of_tokens(std::string_view source, double chars_per_token, uint64_t tokens) {
  const uint64_t want = bytes_for_tokens(tokens, chars_per_token);
  std::string out;
  if (source.empty()) return out;
  out.reserve(want + 4);
  while (out.size() < want) {
    if (!out.empty()) out += ' ';
    // A 10-byte source and want = 25 grow as 10, 11, 21, 22, 25, so the size never passes `want`.
    out.append(source.substr(0, want - out.size()));
  }
  // Never end inside a character: drop a partial trailing sequence.
  size_t end = out.size();
  size_t lead = end;
  while (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0) {
    const unsigned char c = static_cast<unsigned char>(out[lead - 1]);
    const size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // If two bytes of a three-byte character fit, 2 < 3 and both are dropped.
    if (end - (lead - 1) < len) end = lead - 1;
  }
  out.resize(end);
  return out;
}

}  // namespace corvel
