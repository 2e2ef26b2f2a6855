// The corpus identity hash over its three optional parts.
#include "corpus/hash.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

using Lens = std::optional<std::vector<uint32_t>>;
// Shared base input: the cases built on it vary only the optional parts, so a changed digest can
// be traced to one part.
const std::vector<std::string> kA = {"a"};
const ImageSpec kVision{1, 336, 336};

TEST(CorpusHash, KnownDigests) {
  struct Case {
    const char* label;
    std::vector<std::string> conversations;
    Lens lens;
    std::optional<ImageSpec> image;
    // Exactly 16 lowercase hex digits, compared as text, so letter case and leading zeros count.
    const char* digits;
  };
  const Case cases[] = {
      {"a", kA, std::nullopt, std::nullopt, "ffe9aaeaa2a2d504"},
      {"a + lens [16]", kA, std::vector<uint32_t>{16}, std::nullopt, "fb1de965b8538375"},
      {"a + vision image", kA, std::nullopt, kVision, "c56e0fce3a10d19d"},
      {"nothing", {}, std::nullopt, std::nullopt, "e3b0c44298fc1c14"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the label tells
  // which combination moved.
  for (const Case& c : cases)
    EXPECT_EQ(corpus_hash16_with_images(c.conversations, c.lens, c.image), c.digits) << c.label;
}

// Each optional part changes the identity, and so does the boundary between
// conversations even though no lengths are hashed.
TEST(CorpusHash, EveryPartCounts) {
  const std::string absent = corpus_hash16_with_images(kA, std::nullopt, std::nullopt);
  // A list that is present but empty must not hash like an absent one, so presence itself has to
  // reach the hash.
  EXPECT_NE(corpus_hash16_with_images(kA, std::vector<uint32_t>{}, std::nullopt), absent);
  EXPECT_NE(corpus_hash16_with_images(kA, std::vector<uint32_t>{17}, std::nullopt),
            corpus_hash16_with_images(kA, std::vector<uint32_t>{16}, std::nullopt));
  // Only the image count differs, 2 against 1; the dimensions stay equal.
  EXPECT_NE(corpus_hash16_with_images(kA, std::nullopt, ImageSpec{2, 336, 336}),
            corpus_hash16_with_images(kA, std::nullopt, kVision));
  // Both sides join to "ab", so hashing the plain concatenation would make them collide.
  EXPECT_NE(corpus_hash16_with_images(std::vector<std::string>{"ab"}, std::nullopt, std::nullopt),
            corpus_hash16_with_images(std::vector<std::string>{"a", "b"}, std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace corvel
