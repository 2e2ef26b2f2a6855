/*
 * Reads finite numbers and members out of JSON values, and computes means, percentiles, rounding
 * and durations on doubles. A figure that is missing, of the wrong type or not finite comes back
 * as an empty optional or a JSON null rather than an exception. percentile is sorted_finite
 * followed by percentile_of_sorted, and member_or_null copies what member_ref finds. The one
 * object that outlives a call is member_ref's constant null.
 */
#include "jsonval/jsonval.h"

#include <algorithm>
#include <cmath>

namespace corvel {

std::optional<double> num(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<uint64_t> unsigned_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // nlohmann stores non-negative literals as unsigned, but values built in code
  // from signed integers are number_integer; a non-negative one still qualifies.
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<double> mean(std::span<const double> values) {
  // -0.0 is the neutral start for a sum: -0.0 + -0.0 stays -0.0, while starting from 0.0 would
  // lose the sign.
  double sum = -0.0;
  size_t n = 0;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    sum += v;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

std::vector<double> sorted_finite(std::span<const double> values) {
  std::vector<double> v;
  v.reserve(values.size());
  for (double x : values)
    if (std::isfinite(x)) v.push_back(x);
  std::sort(v.begin(), v.end());
  return v;
}

// `v` must be ascending and `p` within 0..100, or the index leaves the span. For {10, 20, 40} and
// p = 75 the rank is 0.75 * 2 = 1.5, so the result is 20 + (40 - 20) * 0.5 = 30.
std::optional<double> percentile_of_sorted(std::span<const double> v, double p) {
  if (v.empty()) return std::nullopt;
  if (v.size() == 1) return v[0];
  double rank = (p / 100.0) * static_cast<double>(v.size() - 1);
  double lo = std::floor(rank), hi = std::ceil(rank);
  size_t l = static_cast<size_t>(lo), h = static_cast<size_t>(hi);
  if (l == h) return v[l];
  return v[l] + (v[h] - v[l]) * (rank - lo);
}

std::optional<double> percentile(std::span<const double> values, double p) {
  return percentile_of_sorted(sorted_finite(values), p);
}

double round_to(double x, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

// The result refers into `object`, so it must not outlive that object or a change that removes the
// member.
const Json& member_ref(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

Json member_or_null(const Json& object, std::string_view key) { return member_ref(object, key); }

Json float_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return Json(*value);
}

Json float_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return Json(value);
}

double duration_s(std::chrono::steady_clock::duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  // Both casts truncate toward zero, so the two parts share a sign: -1.5 s gives -1 and -500000000
  // ns.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

double duration_ms(std::chrono::steady_clock::duration d) { return duration_s(d) * 1000.0; }

bool nesting_within(std::string_view body, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : body) {
    // Brackets inside a string do not count, and the escape flag keeps an escaped quote from
    // ending the string.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace corvel
