// The engine's token counts size every prompt of a workload or a replay, and
// an engine may report any count at all: the learned ratio is either within
// its bounds or nothing (the fallback), and the text cut to a token count is
// exactly the bytes that count takes, of the source repeated, never ending
// inside a character.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "sizing/ratio.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<corvel::KnownText> known(in.ConsumeIntegralInRange<size_t>(0, 8));
  for (corvel::KnownText& k : known) {
    k.bytes = in.ConsumeIntegral<uint32_t>();
    if (in.ConsumeBool()) k.prompt_tokens = in.ConsumeIntegral<uint32_t>();
  }
  const std::optional<double> ratio = corvel::chars_per_token(known);
  if (ratio) FUZZ_CHECK(*ratio >= corvel::kMinCharsPerToken && *ratio <= corvel::kMaxCharsPerToken);
  std::ostringstream err;
  const corvel::TokenRatio used = corvel::learn_chars_per_token(known, err);
  FUZZ_CHECK(used.learned == ratio.has_value());
  FUZZ_CHECK(used.learned ? used.chars_per_token == *ratio : used.chars_per_token == corvel::kFallbackCharsPerToken);
  // Exactly one line when falling back, none otherwise.
  const std::string said = err.str();
  FUZZ_CHECK(used.learned ? said.empty() : said.rfind("[bench] ", 0) == 0 && said.find('\n') == said.size() - 1);

  const double cpt = in.ConsumeBool() ? used.chars_per_token
                                      : in.ConsumeFloatingPointInRange(corvel::kMinCharsPerToken,
                                                                       corvel::kMaxCharsPerToken);
  const uint64_t tokens = in.ConsumeIntegralInRange<uint64_t>(0, 4096);
  std::string source = in.ConsumeRemainingBytesAsString();
  if (source.empty() || !corvel::util::is_valid_utf8(source)) return 0;
  const uint64_t want = corvel::bytes_for_tokens(tokens, cpt);
  FUZZ_CHECK(want >= 1 && std::fabs(static_cast<double>(want) - std::max(1.0, tokens * cpt)) <= 0.5);
  const std::string text = corvel::text_of_tokens(source, cpt, tokens);
  FUZZ_CHECK(corvel::util::is_valid_utf8(text));
  FUZZ_CHECK(text.size() <= want && text.size() + 3 >= want);
  // The source, then a space and the source again, as often as it takes.
  std::string repeated = source;
  while (repeated.size() < text.size()) repeated += ' ' + source;
  FUZZ_CHECK(repeated.compare(0, text.size(), text) == 0);
  return 0;
}
