/*
 * Sums the samples' lateness into one total per point, through one template for both record types,
 * and counts the pieces without a stamp.
 */
#include "distortion/lateness.h"

namespace corvel {
namespace {

template <typename Record>
rules::MeasuredLateness over(const std::vector<Record>& requests) {
  LatenessTotal all;
  uint64_t pieces = 0;
  for (const Record& r : requests) {
    const RequestSample& s = r.sample;
    if (s.ttft_ms) pieces += s.itl_ms.size() + 1;
    all.add(s.lateness);
  }
  rules::MeasuredLateness m;
  m.stamped = all.pieces;
  // With a first token, 4 gaps make 5 pieces, so 3 stamped leave 2 unstamped. The test keeps the
  // unsigned subtraction from wrapping.
  m.unstamped = pieces > all.pieces ? pieces - all.pieces : 0;
  m.p50_ms = all.quantile_ms(0.50);
  m.p99_ms = all.quantile_ms(0.99);
  return m;
}

}  // namespace

rules::MeasuredLateness measured_lateness(const std::vector<RequestRecord>& requests) { return over(requests); }
rules::MeasuredLateness measured_lateness(const std::vector<OpenLoopRecord>& requests) { return over(requests); }

}  // namespace corvel
