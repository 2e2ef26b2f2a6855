#include "distortion/burst.h"

namespace corvel {
namespace {

void add(BurstFigures& f, const RequestSample& s) {
  f.gaps += s.itl_ms.size();
  for (double g : s.itl_ms) f.short_gaps += rules::burst_gap(g) ? 1 : 0;
  // A request with no counted read (an engine that never sent a piece, or
  // a sample not made by the stream reader) adds nothing to the ratio.
  if (s.piece_reads > 0 && s.ttft_ms) {
    f.pieces += s.itl_ms.size() + 1;
    f.piece_reads += s.piece_reads;
  }
}

}  // namespace

BurstFigures burst_figures(const std::vector<RequestRecord>& requests) {
  BurstFigures f;
  for (const RequestRecord& r : requests) add(f, r.sample);
  return f;
}

BurstFigures burst_figures(const std::vector<OpenLoopRecord>& requests) {
  BurstFigures f;
  for (const OpenLoopRecord& r : requests) add(f, r.sample);
  return f;
}

bool is_bursty(const BurstFigures& f) { return rules::bursty(f.gaps, f.short_gaps); }

}  // namespace corvel
