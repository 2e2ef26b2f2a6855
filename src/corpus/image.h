// Synthetic vision images: a small RGB gradient drawn from a 32-bit seed,
// encoded as PNG and sent inline as a base64 data URL. No image files ship with
// the corpus; the whole image stream of a run follows from the suite seed and
// the order in which requests ask for images (Corpus::next_image_urls).
//
// Pure functions; safe from any thread. Each thread encodes on its own scratch
// rows and deflate stream, kept between calls so that a point's thousand
// images allocate almost nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"

namespace corvel {

inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

// Returns a PNG file (8-bit RGB, not interlaced, zlib level 6, adaptive row
// filters, no ancillary chunks) whose pixel (x, y) is
//   red = seed[0..7] + x, green = seed[24..31] + y, blue = seed[16..23] + x + y
// modulo 256. Seed bits 8..15 are unused.
// Errors (BenchError::corpus): "vision image dimensions overflow" when
// width * height * 3 does not fit in 64 bits; "encode vision PNG header: ..."
// (for example a zero width or height) and "encode vision PNG data: ..." from
// the encoder.
Result<std::string> synthetic_gradient_png(uint32_t width, uint32_t height, uint32_t seed);

// The image ordinal of image j of image request r: r * count + j, saturating
// at 2^64 - 1, cut to its low 32 bits.
uint32_t image_ordinal(uint64_t r, uint32_t count, uint32_t j);

// The gradient seed of an ordinal: ((ordinal + 1) * 0x9E3779B1) XOR the suite
// seed. One-to-one, so distinct ordinals never share a seed.
uint32_t image_seed(uint32_t ordinal);

// Standard base64 (RFC 4648: "+", "/", "=" padding), no line breaks.
std::string base64_encode(std::string_view bytes);
void append_base64(std::string& out, std::string_view bytes);

}  // namespace corvel
