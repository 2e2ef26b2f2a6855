/*
 * Derives session tags and output-token budgets from a seed by integer mixing and fixed
 * floating-point steps. A draw is computed straight from its position in the stream, so callers
 * can ask for draws in any order. The budget sampler takes two draws per element, turns them into
 * a normal number, and shapes that into a bounded log-normal value.
 */
#include "suite/v2/rng.h"

#include <algorithm>
#include <cmath>

#include "suite/v2.h"

namespace corvel::suite::v2 {
namespace {

constexpr uint32_t kGoldenGamma = 0x9E3779B1u;
constexpr uint32_t kMulberryIncrement = 0x6D2B79F5u;
constexpr double kTwoPi = 6.283185307179586;

uint32_t mulberry32_mix(uint32_t t) {
  t = (t ^ (t >> 15)) * (t | 1u);
  t ^= t + (t ^ (t >> 7)) * (t | 61u);
  return t ^ (t >> 14);
}

}  // namespace

std::string session_tag(uint32_t i, uint32_t seed) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Multiplying by an odd constant and XORing with the seed are both reversible modulo 2^32, so
  // under one seed different i give different tags.
  uint32_t v = ((i + 1u) * kGoldenGamma) ^ seed;
  if (v == 0) return "0";
  char buf[8];  // 36^7 > 2^32, so seven digits always suffice
  int n = 0;
  // Digits come out lowest first, hence the reversal below.
  for (; v != 0; v /= 36) buf[n++] = kDigits[v % 36];
  std::reverse(buf, buf + n);
  return std::string(buf, n);
}

uint32_t mulberry32_draw(uint32_t seed, uint64_t m) {
  // The state after m increments; only its low 32 bits matter.
  return mulberry32_mix(seed + static_cast<uint32_t>(m) * kMulberryIncrement);
}

double box_muller(double u, double v) {
  double z = std::log(u);
  z = z * -2.0;
  z = std::sqrt(z);
  return z * std::cos(v * kTwoPi);
}

std::vector<uint32_t> sample_output_lens(LoadProfile profile, uint32_t seed, uint64_t count) {
  const double median = kOutputLenMedian[static_cast<int>(profile)];
  const double cap = kOutputLenCap[static_cast<int>(profile)];
  std::vector<uint32_t> lens;
  lens.reserve(count);
  for (uint64_t k = 0; k < count; ++k) {
    const uint32_t a = mulberry32_draw(seed, 2 * k + 1);
    const uint32_t b = mulberry32_draw(seed, 2 * k + 2);
    const double u1 = static_cast<double>(a) * kTwoToMinus32;
    const double u2 = static_cast<double>(b) * kTwoToMinus32;
    // The draw u1 can be 0 but not 1; taking 1 - u1 moves the range to (0, 1], which keeps the
    // logarithm finite.
    const double z = box_muller(1.0 - u1, u2);
    double x = z * kOutputLenSigma;
    x = std::exp(x);
    x = x * median;
    double budget = std::round(x);
    // For a median of 256, z = 0 gives 256 and z = 1 gives round(256 × e^0.6) = 466. The cap is
    // applied after the minimum, so a profile whose cap is 16 gets 16 for every element.
    budget = std::max(budget, static_cast<double>(kMinOutputTokens));
    budget = std::min(budget, cap);
    budget = std::clamp(budget, 0.0, 4294967295.0);
    lens.push_back(static_cast<uint32_t>(budget));
  }
  return lens;
}

}  // namespace corvel::suite::v2
