// Streams that arrive in bursts. A gap between two pieces shorter than
// kBurstGapMs means the second piece came in the same network read as the one
// before (or a read right after it): something between the engine and the
// harness held the pieces back and let them go together. When most gaps of a
// point are like that, its TTFT and ITL time a buffer, not the engine.
//
// Pure functions over a point's finished requests; called after the measured
// window, never per piece. Safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "records/paced_request.h"
#include "records/sample.h"
#include "rules/distortion.h"

namespace corvel {

// The rule and its thresholds are the suite's, shared with the report.
using rules::kBurstGapMs;
using rules::kBurstMinGaps;
using rules::kBurstyShare;

struct BurstFigures {
  uint64_t gaps = 0;         // gaps between pieces, every request of the point
  uint64_t short_gaps = 0;   // of those, below kBurstGapMs
  uint64_t pieces = 0;       // timed pieces of requests whose reads were counted
  uint64_t piece_reads = 0;  // body reads that delivered at least one of them

  double short_share() const { return gaps == 0 ? 0 : static_cast<double>(short_gaps) / static_cast<double>(gaps); }
  // Mean pieces a read carried; 0 when no read was counted.
  double pieces_per_read() const {
    return piece_reads == 0 ? 0 : static_cast<double>(pieces) / static_cast<double>(piece_reads);
  }
};

// The burst figures of a point's requests.
BurstFigures burst_figures(const std::vector<RequestRecord>& requests);
// The same for an open-loop rate point's requests.
BurstFigures burst_figures(const std::vector<OpenLoopRecord>& requests);

// Returns true iff most of the point's pieces arrived in bursts (rules::bursty).
bool is_bursty(const BurstFigures& f);

}  // namespace corvel
