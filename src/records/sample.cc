/*
 * Names failure reasons for output and keeps the lateness histograms. Lateness::add files each
 * piece under a half-octave bucket, LatenessTotal::add sums the requests' histograms, and
 * quantile_ms reads a bound back through bucket_end_ns. The bucket arithmetic of Lateness::add and
 * bucket_end_ns must change together, or quantiles are read against the wrong bounds.
 */
#include "records/sample.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace corvel {

std::string_view failure_reason_name(RequestFailureReason r) {
  switch (r) {
    case RequestFailureReason::first_token_timeout: return "first_token_timeout";
    case RequestFailureReason::empty_response: return "empty_response";
    case RequestFailureReason::decode_timeout: return "decode_timeout";
    case RequestFailureReason::connection_failed: return "connection_failed";
    case RequestFailureReason::connection_interrupted: return "connection_interrupted";
    case RequestFailureReason::http_error: return "http_error";
    case RequestFailureReason::invalid_completion: return "invalid_completion";
  }
  return "connection_failed";
}

namespace {

// The exclusive upper end of bucket `i`, in nanoseconds.
double bucket_end_ns(size_t i) {
  if (i == 0) return 1024;
  const int octave = 10 + static_cast<int>((i - 1) / 2);
  return std::ldexp((i - 1) % 2 == 0 ? 1.5 : 2.0, octave);
}

}  // namespace

void Lateness::add(int64_t ns) {
  ns = std::max<int64_t>(ns, 0);
  size_t i = 0;
  if (ns >= 1024) {
    // The top bit gives the octave, the bit below it the half: 1,536 ns has octave 10 and upper
    // half 1, so bucket 2, which ends at 2,048.
    const int octave = std::bit_width(static_cast<uint64_t>(ns)) - 1;
    const size_t upper_half = (static_cast<uint64_t>(ns) >> (octave - 1)) & 1;
    i = std::min(kBuckets - 1, 2 * static_cast<size_t>(octave - 10) + 1 + upper_half);
  }
  // A full counter stays put instead of wrapping to 0, so `pieces` can exceed the sum of the
  // counts.
  if (counts[i] != UINT16_MAX) ++counts[i];
  ++pieces;
  max_ns = std::max(max_ns, ns);
}

void LatenessTotal::add(const Lateness& request) {
  for (size_t i = 0; i < Lateness::kBuckets; ++i) counts[i] += request.counts[i];
  pieces += request.pieces;
  max_ns = std::max(max_ns, request.max_ns);
}

std::optional<double> LatenessTotal::quantile_ms(double q) const {
  uint64_t counted = 0;
  for (uint64_t c : counts) counted += c;
  if (counted == 0) return std::nullopt;
  // At least 1, so q = 0 finds the first occupied bucket, not an empty bucket 0.
  const double rank = std::max(1.0, std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(counted)));
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 1 < Lateness::kBuckets; ++i) {
    seen += counts[i];
    if (static_cast<double>(seen) >= rank) break;
  }
  // The last bucket has no upper end, so the largest lateness seen stands in.
  const double end = i + 1 < Lateness::kBuckets ? bucket_end_ns(i) : static_cast<double>(max_ns);
  return std::min(end, static_cast<double>(max_ns)) / 1e6;
}

}  // namespace corvel
