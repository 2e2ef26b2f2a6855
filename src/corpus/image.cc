#include "corpus/image.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "corpus/corpus.h"
#include "suite/v2.h"
#include "util/work_pool.h"

namespace corvel {
namespace {

// The PNG is written here rather than through a general-purpose encoder: the
// per-row adaptive filter choice dominated the cost of a vision point's
// preparation, and done over whole rows with plain loops it vectorises.

// Dimensions a PNG header can carry are 1 .. 2^31 - 1; like common encoders we
// refuse widths and heights above a million, which keeps a row's buffers sane.
constexpr uint32_t kMaxDimension = 1'000'000;
// Deflated data is cut into IDAT chunks of at most this size.
constexpr size_t kIdatChunk = 1 << 16;

void put_be32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

// Appends a chunk: length, type, data, CRC-32 over type and data.
void put_chunk(std::string& out, const char type[4], const unsigned char* data, size_t size) {
  put_be32(out, static_cast<uint32_t>(size));
  const size_t type_at = out.size();
  out.append(type, 4);
  if (size > 0) out.append(reinterpret_cast<const char*>(data), size);
  const uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(out.data() + type_at), size + 4);
  put_be32(out, static_cast<uint32_t>(crc));
}

// The byte loops below are built twice, for AVX2 and for the x86-64 baseline,
// and the loader picks the one the CPU supports: wider vectors halve their cost.
// ThreadSanitizer instruments the loader-time resolver and dies before main.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define CORVEL_ROW_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define CORVEL_ROW_LOOP
#endif

// The filter types of the PNG specification, in the order they are tried;
// on a tie the earlier one wins.
enum Filter : unsigned char { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// The usual heuristic's cost of a filtered row: its bytes read as signed
// values, summed by magnitude. Lower usually deflates better.
CORVEL_ROW_LOOP uint64_t row_cost(const unsigned char* f, size_t n) {
  uint32_t sum = 0;  // at most 128 per byte: fits for rows of up to 2^24 bytes
  uint64_t total = 0;
  for (size_t at = 0; at < n; at += size_t{1} << 24) {
    const size_t end = std::min(n, at + (size_t{1} << 24));
    sum = 0;
    for (size_t i = at; i < end; ++i) sum += f[i] < 128 ? f[i] : 256 - f[i];
    total += sum;
  }
  return total;
}

// Each filter is its own loop over non-aliasing rows so that the compiler
// vectorises it; the first pixel has no left neighbour (taken as zero).
using Byte = unsigned char;
constexpr size_t kBpp = 3;

CORVEL_ROW_LOOP void filter_sub(const Byte* __restrict x, Byte* __restrict out, size_t n) {
  for (size_t i = 0; i < kBpp && i < n; ++i) out[i] = x[i];
  for (size_t i = kBpp; i < n; ++i) out[i] = static_cast<Byte>(x[i] - x[i - kBpp]);
}

CORVEL_ROW_LOOP void filter_up(const Byte* __restrict x, const Byte* __restrict up, Byte* __restrict out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<Byte>(x[i] - up[i]);
}

CORVEL_ROW_LOOP void filter_average(const Byte* __restrict x, const Byte* __restrict up, Byte* __restrict out, size_t n) {
  for (size_t i = 0; i < kBpp && i < n; ++i) out[i] = static_cast<Byte>(x[i] - (up[i] >> 1));
  for (size_t i = kBpp; i < n; ++i) out[i] = static_cast<Byte>(x[i] - ((x[i - kBpp] + up[i]) >> 1));
}

CORVEL_ROW_LOOP void filter_paeth(const Byte* __restrict x, const Byte* __restrict up, Byte* __restrict out, size_t n) {
  // Left and upper-left are zero for the first pixel, so the predictor is up.
  for (size_t i = 0; i < kBpp && i < n; ++i) out[i] = static_cast<Byte>(x[i] - up[i]);
  for (size_t i = kBpp; i < n; ++i) {
    const int a = x[i - kBpp], b = up[i], c = up[i - kBpp];
    const int pa = b > c ? b - c : c - b;              // |p - a| with p = a + b - c
    const int pb = a > c ? a - c : c - a;              // |p - b|
    const int pc = a + b > 2 * c ? a + b - 2 * c : 2 * c - a - b;  // |p - c|
    const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    out[i] = static_cast<Byte>(x[i] - pred);
  }
}

CORVEL_ROW_LOOP void add_rows(const Byte* __restrict a, const Byte* __restrict b, Byte* __restrict out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<Byte>(a[i] + b[i]);
}

// Scratch rows of one encoding: the current and previous raw rows and one
// filtered candidate per filter type, each with its leading filter byte.
// Kept per thread so that encoding many images allocates nothing per image.
struct RowBuffers {
  std::vector<Byte> raw, prev;
  std::vector<Byte> increment;  // 0, 1, 1 per pixel: one row to the next
  std::vector<Byte> filtered[5];

  void resize(size_t stride) {
    raw.assign(stride, 0);
    prev.assign(stride, 0);  // the row above the first is all zero
    if (increment.size() != stride) {
      increment.resize(stride);
      for (size_t i = 0; i < stride; ++i) increment[i] = i % 3 == 0 ? 0 : 1;
    }
    for (Byte t = 0; t < 5; ++t) {
      filtered[t].resize(stride + 1);
      filtered[t][0] = t;
    }
  }
};

// Fills every candidate from raw and prev and returns the cheapest one.
const std::vector<Byte>& choose_filter(RowBuffers& b, size_t stride) {
  const Byte* x = b.raw.data();
  const Byte* up = b.prev.data();
  std::memcpy(b.filtered[kNone].data() + 1, x, stride);
  filter_sub(x, b.filtered[kSub].data() + 1, stride);
  filter_up(x, up, b.filtered[kUp].data() + 1, stride);
  filter_average(x, up, b.filtered[kAverage].data() + 1, stride);
  filter_paeth(x, up, b.filtered[kPaeth].data() + 1, stride);
  int best = kNone;
  uint64_t best_cost = row_cost(x, stride);
  for (int t = kSub; t <= kPaeth; ++t) {
    const uint64_t cost = row_cost(b.filtered[t].data() + 1, stride);
    if (cost < best_cost) best = t, best_cost = cost;
  }
  return b.filtered[best];
}

// A deflate stream that writes IDAT chunks into `out` as its output buffer
// fills. One lives per thread and is reset for each image: setting up a
// stream allocates a quarter of a megabyte, which cost more than the
// compression of a small gradient.
class IdatWriter {
 public:
  IdatWriter() { ready_ = deflateInit2(&zs_, 6, Z_DEFLATED, 15, 8, Z_FILTERED) == Z_OK; }
  ~IdatWriter() {
    if (ready_) deflateEnd(&zs_);
  }
  IdatWriter(const IdatWriter&) = delete;
  IdatWriter& operator=(const IdatWriter&) = delete;

  // Starts a new zlib stream (level 6, 32 KiB window, the strategy meant for
  // filtered image data) that appends to *out.
  bool start(std::string* out) {
    out_ = out;
    used_ = 0;
    return ready_ && deflateReset(&zs_) == Z_OK;
  }
  bool write(const unsigned char* data, size_t size) { return pump(data, size, Z_NO_FLUSH); }
  bool finish() { return pump(nullptr, 0, Z_FINISH); }
  std::string message() const { return zs_.msg ? zs_.msg : ready_ ? "deflate failed" : "cannot start deflate"; }

 private:
  bool pump(const unsigned char* data, size_t size, int flush) {
    zs_.next_in = const_cast<Bytef*>(data);
    zs_.avail_in = static_cast<uInt>(size);
    for (;;) {
      zs_.next_out = buf_.data() + used_;
      zs_.avail_out = static_cast<uInt>(kIdatChunk - used_);
      const int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return false;
      used_ = kIdatChunk - zs_.avail_out;
      if (used_ == kIdatChunk || (flush == Z_FINISH && rc == Z_STREAM_END && used_ > 0)) {
        put_chunk(*out_, "IDAT", buf_.data(), used_);
        used_ = 0;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : zs_.avail_in == 0 && zs_.avail_out != 0) return true;
    }
  }

  z_stream zs_{};
  bool ready_ = false;
  std::string* out_ = nullptr;
  size_t used_ = 0;
  std::vector<unsigned char> buf_ = std::vector<unsigned char>(kIdatChunk);
};

}  // namespace

Result<std::string> synthetic_gradient_png(uint32_t width, uint32_t height, uint32_t seed) {
  // width * height always fits in 64 bits; the factor 3 may not.
  uint64_t buffer_bytes = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(width) * height, uint64_t{3}, &buffer_bytes))
    return BenchError::corpus("vision image dimensions overflow");
  // Checked before anything is allocated for the pixels.
  if (width == 0 || height == 0)
    return BenchError::corpus("encode vision PNG header: image width and height must be at least 1");
  if (width > kMaxDimension || height > kMaxDimension)
    return BenchError::corpus("encode vision PNG header: image width or height exceeds " +
                              std::to_string(kMaxDimension));

  std::string out;
  // A gradient deflates to a few hundred bytes per hundred rows.
  out.reserve(std::min<uint64_t>(buffer_bytes / 64 + 1024, 1 << 20));
  out.append("\x89PNG\r\n\x1a\n", 8);
  unsigned char ihdr[13] = {static_cast<unsigned char>(width >> 24),  static_cast<unsigned char>(width >> 16),
                            static_cast<unsigned char>(width >> 8),   static_cast<unsigned char>(width),
                            static_cast<unsigned char>(height >> 24), static_cast<unsigned char>(height >> 16),
                            static_cast<unsigned char>(height >> 8),  static_cast<unsigned char>(height),
                            8,  // bit depth
                            2,  // truecolour RGB
                            0,  // deflate
                            0,  // adaptive filtering with the five basic filters
                            0}; // not interlaced
  put_chunk(out, "IHDR", ihdr, sizeof ihdr);

  static thread_local IdatWriter idat_writer;
  IdatWriter* idat = &idat_writer;
  if (!idat->start(&out)) return BenchError::corpus("encode vision PNG data: " + idat->message());

  static thread_local RowBuffers rows;
  const size_t stride = static_cast<size_t>(width) * 3;
  rows.resize(stride);
  const uint32_t s0 = seed & 0xff;
  const uint32_t s2 = (seed >> 16) & 0xff;
  const uint32_t s3 = (seed >> 24) & 0xff;
  // Row y + 1 is row y with green and blue one higher (mod 256), so only the
  // top row is drawn pixel by pixel; the rest is one vectorised add per row.
  for (size_t x = 0; x < width; ++x) {
    rows.raw[3 * x] = static_cast<Byte>(s0 + x);
    rows.raw[3 * x + 1] = static_cast<Byte>(s3);
    rows.raw[3 * x + 2] = static_cast<Byte>(s2 + x);
  }
  for (uint32_t y = 0; y < height; ++y) {
    if (y > 0) add_rows(rows.prev.data(), rows.increment.data(), rows.raw.data(), stride);
    const std::vector<unsigned char>& row = choose_filter(rows, stride);
    if (!idat->write(row.data(), row.size())) return BenchError::corpus("encode vision PNG data: " + idat->message());
    rows.raw.swap(rows.prev);
  }
  if (!idat->finish()) return BenchError::corpus("encode vision PNG data: " + idat->message());
  put_chunk(out, "IEND", nullptr, 0);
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
  // EVP_EncodeBlock takes an int length; pieces of whole 3-byte groups keep any
  // input in range and leave padding to the last piece only.
  constexpr size_t kPiece = size_t{3} << 20;
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), kPiece);
    const size_t at = out.size();
    out.resize(at + (n + 2) / 3 * 4 + 1);  // the encoder also writes a terminating NUL
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
    out.resize(at + static_cast<size_t>(written));
    bytes.remove_prefix(n);
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

namespace {

// The data URLs of image request r.
Result<std::vector<std::string>> image_urls_of_request(const ImageSpec& spec, uint64_t r) {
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

}  // namespace

Result<std::vector<std::string>> Corpus::next_image_urls() const {
  // The only shared state: each call takes its own request number, and a
  // failed call's number is never handed out again.
  return image_urls_of_request(*image, image_requests.fetch_add(1, std::memory_order_seq_cst));
}

std::vector<Result<std::vector<std::string>>> Corpus::next_image_urls_batch(size_t n) const {
  const ImageSpec spec = *image;
  const uint64_t first = image_requests.fetch_add(n, std::memory_order_seq_cst);
  std::vector<std::optional<Result<std::vector<std::string>>>> slots(n);
  // Every slot is written by exactly one call and read after run() returned.
  // The pool's threads live for the process, so each point reuses them and
  // their encoder scratch instead of starting and joining threads of its own.
  util::WorkPool::shared().run(n, [&](size_t i) { slots[i].emplace(image_urls_of_request(spec, first + i)); });

  std::vector<Result<std::vector<std::string>>> out;
  out.reserve(n);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace corvel
