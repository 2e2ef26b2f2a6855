// Synthetic gradient images: pixels, PNG layout, errors, the ordinal-to-seed
// rule and the shared request counter of Corpus::next_image_urls.
#include "corpus/image.h"

#include <png.h>

#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "corpus/corpus.h"
#include "suite/v2.h"

namespace corvel {
namespace {

// Decodes a PNG to tightly packed RGB with libpng's reader.
std::vector<uint8_t> decode_rgb(const std::string& png, uint32_t* width, uint32_t* height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  *width = image.width;
  *height = image.height;
  return pixels;
}

uint32_t be32(const std::string& s, size_t at) {
  return uint32_t{static_cast<uint8_t>(s[at])} << 24 | uint32_t{static_cast<uint8_t>(s[at + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(s[at + 2])} << 8 | static_cast<uint8_t>(s[at + 3]);
}

TEST(GradientPng, PixelsFollowSeedBytes) {
  struct Case {
    uint32_t width, height, seed;
    uint8_t r0, g0, b0;  // the seed bytes that offset red, green and blue
  };
  // Width 300 makes x wrap past 256, height 300 makes y wrap; the tall and the
  // full-size images exercise every row filter the encoder may choose.
  const Case cases[] = {
      {300, 5, 0, 0, 0, 0},
      {300, 5, 0xA1B2C3D4u, 0xD4, 0xA1, 0xB2},
      {7, 300, 0xFF00FFFEu, 0xFE, 0xFF, 0x00},
      {1, 1, 0x12345678u, 0x78, 0x12, 0x34},
      {336, 336, suite::v2::kSuiteSeed, suite::v2::kSuiteSeed & 0xff, suite::v2::kSuiteSeed >> 24,
       (suite::v2::kSuiteSeed >> 16) & 0xff},
  };
  for (const Case& c : cases) {
    auto png = synthetic_gradient_png(c.width, c.height, c.seed);
    ASSERT_TRUE(png.ok()) << png.error().payload();
    uint32_t w = 0, h = 0;
    const auto px = decode_rgb(*png, &w, &h);
    ASSERT_EQ(w, c.width);
    ASSERT_EQ(h, c.height);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* p = &px[(size_t{y} * w + x) * 3];
        ASSERT_EQ(p[0], static_cast<uint8_t>(c.r0 + x)) << "seed " << c.seed << " x=" << x << " y=" << y;
        ASSERT_EQ(p[1], static_cast<uint8_t>(c.g0 + y)) << "seed " << c.seed << " x=" << x << " y=" << y;
        ASSERT_EQ(p[2], static_cast<uint8_t>(c.b0 + x + y)) << "seed " << c.seed << " x=" << x << " y=" << y;
      }
  }
}

TEST(GradientPng, SeedBits8To15AreUnused) {
  auto a = synthetic_gradient_png(16, 16, 0xA1B200D4u);
  auto b = synthetic_gradient_png(16, 16, 0xA1B2FFD4u);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

// Signature, an 8-bit RGB non-interlaced IHDR, then only IDAT chunks and IEND.
TEST(GradientPng, ChunkLayout) {
  auto png = synthetic_gradient_png(336, 336, suite::v2::kSuiteSeed);
  ASSERT_TRUE(png.ok());
  const std::string& s = *png;
  ASSERT_EQ(s.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::vector<std::string> types;
  for (size_t at = 8; at + 12 <= s.size();) {
    const uint32_t len = be32(s, at);
    types.push_back(s.substr(at + 4, 4));
    if (types.size() == 1) {
      ASSERT_EQ(len, 13u);
      EXPECT_EQ(be32(s, at + 8), 336u);
      EXPECT_EQ(be32(s, at + 12), 336u);
      EXPECT_EQ(s.substr(at + 16, 5), std::string("\x08\x02\x00\x00\x00", 5));  // depth, RGB, deflate, filter, no interlace
    }
    at += 12 + len;
  }
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "IHDR");
  EXPECT_EQ(types.back(), "IEND");
  for (size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "IDAT");
}

TEST(GradientPng, Errors) {
  struct Case {
    uint32_t width, height;
    const char* prefix;
  };
  const Case cases[] = {
      {0, 336, "encode vision PNG header: "},
      {336, 0, "encode vision PNG header: "},
      {0xFFFFFFFFu, 0xFFFFFFFFu, "vision image dimensions overflow"},
      {0xFFFFFFFFu, 0x55555556u, "vision image dimensions overflow"},
      // The byte count just fits in 64 bits, so the encoder is what refuses it.
      {0xFFFFFFFFu, 0x55555555u, "encode vision PNG header: "},
  };
  for (const Case& c : cases) {
    auto png = synthetic_gradient_png(c.width, c.height, 0);
    ASSERT_FALSE(png.ok()) << c.width << "x" << c.height;
    EXPECT_EQ(png.error().kind(), BenchError::Kind::Corpus);
    EXPECT_EQ(png.error().payload().rfind(c.prefix, 0), 0u) << png.error().payload();
  }
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(ImageOrdinal, Table) {
  struct Case {
    uint64_t r;
    uint32_t count, j, ordinal;
  };
  const uint64_t kMax = ~uint64_t{0};
  const Case cases[] = {
      {0, 1, 0, 0},
      {41, 1, 0, 41},
      {3, 2, 0, 6},
      {3, 2, 1, 7},
      {(uint64_t{1} << 32) + 5, 1, 0, 5},        // cut to the low 32 bits
      {uint64_t{1} << 63, 2, 0, 0xFFFFFFFFu},    // product saturates
      {kMax, 1, 1, 0xFFFFFFFFu},                 // sum saturates
  };
  for (const Case& c : cases) EXPECT_EQ(image_ordinal(c.r, c.count, c.j), c.ordinal) << c.r << "," << c.j;
  EXPECT_EQ(image_seed(0), 0x9E3779B1u ^ suite::v2::kSuiteSeed);
  EXPECT_EQ(image_seed(1), (2u * 0x9E3779B1u) ^ suite::v2::kSuiteSeed);
}

std::string expected_url(uint32_t width, uint32_t height, uint32_t ordinal) {
  return std::string(kPngDataUrlPrefix) + base64_encode(*synthetic_gradient_png(width, height, image_seed(ordinal)));
}

TEST(NextImageUrls, CountImagesPerRequestFromConsecutiveOrdinals) {
  Corpus corpus;
  corpus.image = ImageSpec{2, 4, 3};
  for (uint32_t r = 0; r < 2; ++r) {
    auto urls = corpus.next_image_urls();
    ASSERT_TRUE(urls.ok());
    ASSERT_EQ(urls->size(), 2u);
    EXPECT_EQ((*urls)[0], expected_url(4, 3, 2 * r));
    EXPECT_EQ((*urls)[1], expected_url(4, 3, 2 * r + 1));
  }
  EXPECT_EQ(corpus.image_requests.load(), 2u);
}

// A failed request still consumes its number.
TEST(NextImageUrls, FailureAdvancesCounter) {
  Corpus corpus;
  corpus.image = ImageSpec{1, 0, 8};
  for (int i = 0; i < 2; ++i) {
    auto urls = corpus.next_image_urls();
    ASSERT_FALSE(urls.ok());
    EXPECT_EQ(urls.error().display().rfind("corpus error: encode vision PNG header: ", 0), 0u);
  }
  EXPECT_EQ(corpus.image_requests.load(), 2u);
}

// Concurrent callers each get a distinct request number: together they cover
// ordinals 0..N-1 exactly once.
TEST(NextImageUrls, ConcurrentCallersGetDistinctOrdinals) {
  constexpr int kThreads = 4, kCalls = 25;
  Corpus corpus;
  corpus.image = ImageSpec{1, 8, 8};
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto urls = corpus.next_image_urls();
        if (urls.ok()) got[t].push_back(urls->front());
      }
    });
  for (auto& th : threads) th.join();

  std::multiset<std::string> all, want;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  for (uint32_t o = 0; o < kThreads * kCalls; ++o) want.insert(expected_url(8, 8, o));
  EXPECT_EQ(all, want);
  EXPECT_EQ(corpus.image_requests.load(), uint64_t{kThreads * kCalls});
}

// The batch takes the same request numbers as n sequential calls would, in
// order, and answers each exactly as that call would have.
TEST(NextImageUrlsBatch, MatchesSequentialCalls) {
  Corpus batched, sequential;
  batched.image = sequential.image = ImageSpec{2, 9, 4};
  // A request made before the batch shifts it by one number.
  ASSERT_TRUE(batched.next_image_urls().ok());
  ASSERT_TRUE(sequential.next_image_urls().ok());
  for (size_t n : {size_t{0}, size_t{1}, size_t{37}}) {
    const auto got = batched.next_image_urls_batch(n);
    ASSERT_EQ(got.size(), n);
    for (size_t i = 0; i < n; ++i) {
      auto want = sequential.next_image_urls();
      ASSERT_TRUE(want.ok() && got[i].ok()) << i;
      EXPECT_EQ(*got[i], *want) << "n=" << n << " i=" << i;
    }
    EXPECT_EQ(batched.image_requests.load(), sequential.image_requests.load()) << n;
  }
}

// Every element of a failing batch carries the error; all numbers are used up.
TEST(NextImageUrlsBatch, FailuresPerElement) {
  Corpus corpus;
  corpus.image = ImageSpec{1, 8, 0};
  const auto got = corpus.next_image_urls_batch(5);
  ASSERT_EQ(got.size(), 5u);
  for (const auto& urls : got) {
    ASSERT_FALSE(urls.ok());
    EXPECT_EQ(urls.error().payload().rfind("encode vision PNG header: ", 0), 0u);
  }
  EXPECT_EQ(corpus.image_requests.load(), 5u);
}

// Single calls racing a batch never split it: the batch's ordinals stay
// consecutive, and together all calls cover every ordinal once.
TEST(NextImageUrlsBatch, ConsecutiveUnderConcurrentCallers) {
  constexpr uint32_t kBatch = 60, kSingles = 40;
  Corpus corpus;
  corpus.image = ImageSpec{1, 6, 6};
  std::vector<std::string> singles;
  std::thread racer([&] {
    for (uint32_t i = 0; i < kSingles; ++i) singles.push_back(corpus.next_image_urls()->front());
  });
  const auto batch = corpus.next_image_urls_batch(kBatch);
  racer.join();

  std::map<std::string, uint32_t> ordinal_of;
  for (uint32_t o = 0; o < kBatch + kSingles; ++o) ordinal_of[expected_url(6, 6, o)] = o;
  ASSERT_EQ(ordinal_of.size(), size_t{kBatch + kSingles});  // distinct images, so a URL names its ordinal
  std::set<uint32_t> seen;
  for (uint32_t i = 0; i < kBatch; ++i) {
    ASSERT_TRUE(batch[i].ok());
    ASSERT_TRUE(ordinal_of.count(batch[i]->front())) << i;
    const uint32_t o = ordinal_of[batch[i]->front()];
    if (i > 0) {
      EXPECT_EQ(o, *seen.rbegin() + 1) << i;
    }
    seen.insert(o);
  }
  for (const std::string& url : singles) {
    ASSERT_TRUE(ordinal_of.count(url));
    EXPECT_TRUE(seen.insert(ordinal_of[url]).second);
  }
  EXPECT_EQ(seen.size(), size_t{kBatch + kSingles});
}

// Batches asked for on several threads at once share the process's work pool:
// each still gets consecutive ordinals, and together they cover every one.
TEST(NextImageUrlsBatch, ConcurrentBatchesShareThePool) {
  constexpr uint32_t kBatch = 25, kCallers = 3;
  Corpus corpus;
  corpus.image = ImageSpec{1, 6, 6};
  std::vector<std::vector<Result<std::vector<std::string>>>> got(kCallers);
  std::vector<std::thread> callers;
  for (uint32_t c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] { got[c] = corpus.next_image_urls_batch(kBatch); });
  for (auto& t : callers) t.join();

  std::map<std::string, uint32_t> ordinal_of;
  for (uint32_t o = 0; o < kBatch * kCallers; ++o) ordinal_of[expected_url(6, 6, o)] = o;
  std::set<uint32_t> seen;
  for (const auto& batch : got) {
    ASSERT_EQ(batch.size(), size_t{kBatch});
    for (uint32_t i = 0; i < kBatch; ++i) {
      ASSERT_TRUE(batch[i].ok() && ordinal_of.count(batch[i]->front())) << i;
      EXPECT_EQ(ordinal_of[batch[i]->front()], ordinal_of[batch[0]->front()] + i);
      EXPECT_TRUE(seen.insert(ordinal_of[batch[i]->front()]).second);
    }
  }
  EXPECT_EQ(seen.size(), size_t{kBatch * kCallers});
}

}  // namespace
}  // namespace corvel
