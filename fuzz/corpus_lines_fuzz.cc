// Prompt files are edited by hand and shipped separately from the program, so
// their line reader must turn any UTF-8 text into prompts or a corpus error.
// The first byte picks the profile, so the vision image rule and the "no
// image" rule of the text profiles are both exercised.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "corpus/loader.h"
#include "error/error.h"
#include "records/profile.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto profile = static_cast<corvel::LoadProfile>(data[0] % corvel::kProfileCount);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The file reader refuses anything that is not UTF-8 before lines are read.
  if (!corvel::util::is_valid_utf8(text)) return 0;

  auto prompts = corvel::parse_prompts(profile, text, "fuzz.jsonl");
  if (prompts.ok()) {
    FUZZ_CHECK(!prompts.value().empty());
    for (const auto& p : prompts.value()) FUZZ_CHECK(!p.empty());
  } else {
    FUZZ_CHECK(prompts.error().kind() == corvel::BenchError::Kind::Corpus);
    FUZZ_CHECK(prompts.error().display().find("fuzz.jsonl") != std::string::npos);
  }
  return 0;
}
