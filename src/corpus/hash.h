// The corpus identity hash: 16 hex digits that change whenever a request text,
// a sampled output budget or the synthetic-image rule changes.
//
// SHA-256 over, in order: each conversation's bytes followed by 0x00; when
// output lengths are present (even empty), 0x01 "lens" 0x01 and each length as
// 4 little-endian bytes; when an image specification is present, 0x02
// "images:gradient-rgb-v1" 0x02, count, width, height and the suite seed as 4
// little-endian bytes each. No length prefixes, so the marker bytes are what
// keep the parts apart. The PNG bytes are never hashed: images are identified
// by the rule that draws them, not by the encoder's output.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/profile.h"

namespace corvel {

// Returns exactly 16 lowercase hex digits: the first 8 bytes of the digest.
std::string corpus_hash16_with_images(std::span<const std::string> conversations,
                                      const std::optional<std::vector<uint32_t>>& output_lens,
                                      const std::optional<ImageSpec>& image);

// The same 16 hex digits for any list of texts: SHA-256 over each text's
// bytes followed by 0x00, in order. Names what a workload chose beyond a corpus.
std::string hash16_of_texts(std::span<const std::string_view> texts);

}  // namespace corvel
