#include "corpus/image.h"

#include <csetjmp>
#include <limits>
#include <vector>

#include <png.h>

#include "corpus/corpus.h"
#include "suite/v2.h"

namespace corvel {
namespace {

// Everything libpng's callbacks touch. The encoder reports errors by longjmp,
// so the functions that call setjmp below hold no objects with destructors;
// all C++ state lives here, owned by the caller's frame.
struct PngSink {
  std::string* out;
  std::string message;  // the encoder's last error message
};

void on_png_error(png_structp png, png_const_charp msg) {
  static_cast<PngSink*>(png_get_error_ptr(png))->message = msg ? msg : "unknown error";
  png_longjmp(png, 1);
}

// libpng would print warnings on standard error, which belongs to "[bench] " lines.
void on_png_warning(png_structp, png_const_charp) {}

void on_png_write(png_structp png, png_bytep data, size_t length) {
  static_cast<PngSink*>(png_get_io_ptr(png))->out->append(reinterpret_cast<const char*>(data), length);
}

void on_png_flush(png_structp) {}

// Writes the signature and IHDR. Returns false with sink->message set on error.
bool write_header(png_structp png, png_infop info, uint32_t width, uint32_t height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_compression_level(png, 6);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  return true;
}

// Draws and writes the rows one at a time, then IEND. `row` holds width * 3 bytes.
bool write_rows(png_structp png, png_infop info, uint32_t width, uint32_t height, uint32_t seed,
                png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  const uint32_t s0 = seed & 0xff;
  const uint32_t s2 = (seed >> 16) & 0xff;
  const uint32_t s3 = (seed >> 24) & 0xff;
  for (uint32_t y = 0; y < height; ++y) {
    png_bytep p = row;
    // 32-bit wrap-around is harmless: 2^32 is a multiple of 256.
    for (uint32_t x = 0; x < width; ++x) {
      *p++ = static_cast<png_byte>(s0 + x);
      *p++ = static_cast<png_byte>(s3 + y);
      *p++ = static_cast<png_byte>(s2 + x + y);
    }
    png_write_row(png, row);
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

Result<std::string> synthetic_gradient_png(uint32_t width, uint32_t height, uint32_t seed) {
  // width * height always fits in 64 bits; the factor 3 may not.
  uint64_t buffer_bytes = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(width) * height, uint64_t{3}, &buffer_bytes))
    return BenchError::corpus("vision image dimensions overflow");

  std::string out;
  PngSink sink{&out, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_png_error, on_png_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  struct Release {
    png_structp* png;
    png_infop* info;
    ~Release() { png_destroy_write_struct(png, info); }
  } release{&png, &info};
  if (!png || !info) return BenchError::corpus("encode vision PNG header: cannot create encoder");
  png_set_write_fn(png, &sink, on_png_write, on_png_flush);

  // The header goes first: it rejects zero and oversized dimensions before
  // anything is allocated for the pixels.
  if (!write_header(png, info, width, height))
    return BenchError::corpus("encode vision PNG header: " + sink.message);
  std::vector<png_byte> row(static_cast<size_t>(width) * 3);
  if (!write_rows(png, info, width, height, seed, row.data()))
    return BenchError::corpus("encode vision PNG data: " + sink.message);
  return out;
}

uint32_t image_ordinal(uint64_t r, uint32_t count, uint32_t j) {
  uint64_t ordinal = 0;
  if (__builtin_mul_overflow(r, uint64_t{count}, &ordinal) || __builtin_add_overflow(ordinal, uint64_t{j}, &ordinal))
    ordinal = std::numeric_limits<uint64_t>::max();
  return static_cast<uint32_t>(ordinal);
}

uint32_t image_seed(uint32_t ordinal) { return ((ordinal + 1u) * 0x9E3779B1u) ^ suite::v2::kSuiteSeed; }

void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

Result<std::vector<std::string>> Corpus::next_image_urls() const {
  const ImageSpec spec = *image;
  // The only shared state: each call takes its own request number, and a
  // failed call's number is never handed out again.
  const uint64_t r = image_requests.fetch_add(1, std::memory_order_seq_cst);
  std::vector<std::string> urls;
  urls.reserve(spec.count);
  for (uint32_t j = 0; j < spec.count; ++j) {
    auto png = synthetic_gradient_png(spec.width, spec.height, image_seed(image_ordinal(r, spec.count, j)));
    if (!png.ok()) return std::move(png).error();
    std::string url;
    url.reserve(kPngDataUrlPrefix.size() + (png->size() + 2) / 3 * 4);
    url += kPngDataUrlPrefix;
    append_base64(url, *png);
    urls.push_back(std::move(url));
  }
  return urls;
}

}  // namespace corvel
