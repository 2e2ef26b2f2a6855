#include "suite/v2/arrivals.h"

#include <cmath>

#include "suite/v2.h"
#include "suite/v2/rng.h"

namespace corvel::suite::v2 {
namespace {

// Draws from one Mulberry32 stream, one number after another.
class Draws {
 public:
  explicit Draws(uint32_t seed) : seed_(seed) {}
  // Uniform in (0, 1): never 0, so its logarithm is finite.
  double open_unit() {
    double u = static_cast<double>(mulberry32_draw(seed_, ++m_));
    u = u + 0.5;
    return u * kTwoToMinus32;
  }
  double standard_normal() {
    double u1 = open_unit();
    double u2 = open_unit();
    return box_muller(u1, u2);
  }
  // Gamma(k, 1) by Marsaglia and Tsang's squeeze; k < 1 is boosted to k + 1
  // and scaled back by u^(1/k).
  double gamma(double k) {
    if (k < 1.0) {
      double g = gamma(k + 1.0);
      double u = open_unit();
      double p = std::log(u);
      p = p / k;
      p = std::exp(p);
      return g * p;
    }
    double d = k - 1.0 / 3.0;
    double c = 3.0 * std::sqrt(d);
    c = 1.0 / c;
    // The acceptance rate is above 95 % for every k >= 1; the bound only keeps
    // a pathological stream from looping.
    for (int tries = 0; tries < 1000; ++tries) {
      double x = standard_normal();
      double v = c * x;
      v = 1.0 + v;
      if (v <= 0) continue;
      v = v * v * v;
      double u = open_unit();
      double x2 = x * x;
      double lhs = std::log(u);
      double rhs = 0.5 * x2;
      double lv = std::log(v);
      lv = 1.0 - v + lv;
      lv = d * lv;
      rhs = rhs + lv;
      if (lhs < rhs) return d * v;
    }
    return k;  // the mean, should the bound ever be reached
  }

 private:
  uint32_t seed_;
  uint64_t m_ = 0;
};

}  // namespace

uint32_t arrival_seed(uint32_t index) { return kSuiteSeed ^ ((index + 1u) * 0x85EBCA6Bu); }

std::vector<double> arrival_offsets(ArrivalDistribution distribution, double rate, double burstiness,
                                    uint32_t count, uint32_t seed) {
  std::vector<double> offsets;
  if (count == 0) return offsets;
  offsets.reserve(count);
  offsets.push_back(0.0);
  Draws draws(seed);
  double t = 0.0;
  for (uint32_t i = 1; i < count; ++i) {
    double gap = 1.0;
    if (distribution == ArrivalDistribution::poisson) {
      gap = -std::log(draws.open_unit());
    } else if (distribution == ArrivalDistribution::gamma) {
      gap = draws.gamma(burstiness);
      gap = gap / burstiness;
    }
    t = t + gap;
    offsets.push_back(t);
  }
  // Unit-mean gaps so far; one scale fixes both the mean and the exact span.
  const double span = static_cast<double>(count - 1) / rate;
  if (count > 1 && t > 0) {
    const double scale = span / t;
    for (double& o : offsets) o = o * scale;
    offsets.back() = span;
  }
  return offsets;
}

}  // namespace corvel::suite::v2
