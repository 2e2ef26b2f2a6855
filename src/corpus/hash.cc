/*
 * Computes short fingerprints by streaming bytes through one SHA-256 context and keeping the front
 * of the digest as hex. Both public functions build a local hasher, feed it in a fixed order,
 * finish it once and format the result, so no state outlives a call. Changing the order, a marker
 * or a separator changes the resulting hashes.
 */
#include "corpus/hash.h"

#include <array>
#include <memory>
#include <string_view>

#include <openssl/evp.h>

#include "suite/v2.h"
#include "util/hex.h"

namespace corvel {
namespace {

// Incremental SHA-256. OpenSSL only fails here on allocation failure, which the
// rest of the program does not survive either, so failures are not surfaced.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  void update_byte(unsigned char b) { EVP_DigestUpdate(ctx_.get(), &b, 1); }
  // Shifting the bytes out by hand makes the digest independent of host byte order: 1000 (0x3E8)
  // is fed as E8 03 00 00.
  void update_u32_le(uint32_t v) {
    const unsigned char le[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                 static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    EVP_DigestUpdate(ctx_.get(), le, sizeof le);
  }

  // Finalising ends the context, so call this once, after the last update.
  std::array<unsigned char, 32> finish() {
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len);
    return digest;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace

std::string corpus_hash16_with_images(std::span<const std::string> conversations,
                                      const std::optional<std::vector<uint32_t>>& output_lens,
                                      const std::optional<ImageSpec>& image) {
  Sha256 sha;
  for (const std::string& c : conversations) {
    sha.update(c);
    // The terminator keeps text boundaries in the hash: "ab", "c" and "a", "bc" would otherwise
    // feed identical bytes.
    sha.update_byte(0x00);
  }
  if (output_lens) {
    sha.update_byte(0x01);
    sha.update("lens");
    sha.update_byte(0x01);
    for (uint32_t len : *output_lens) sha.update_u32_le(len);
  }
  if (image) {
    sha.update_byte(0x02);
    sha.update("images:gradient-rgb-v1");
    sha.update_byte(0x02);
    sha.update_u32_le(image->count);
    sha.update_u32_le(image->width);
    sha.update_u32_le(image->height);
    sha.update_u32_le(suite::v2::kSuiteSeed);
  }
  const auto digest = sha.finish();
  std::string out;
  out.reserve(16);
  for (int i = 0; i < 8; ++i) util::append_hex_byte(out, digest[i]);
  return out;
}

// Gives the same result as corpus_hash16_with_images for equal texts with neither lengths nor
// image.
std::string hash16_of_texts(std::span<const std::string_view> texts) {
  Sha256 sha;
  for (std::string_view t : texts) {
    sha.update(t);
    sha.update_byte(0x00);
  }
  const auto digest = sha.finish();
  std::string out;
  out.reserve(16);
  // Eight bytes at two digits each fill the 16 reserved characters.
  for (int i = 0; i < 8; ++i) util::append_hex_byte(out, digest[i]);
  return out;
}

}  // namespace corvel
