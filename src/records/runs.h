// What the engine gives back for each measured step of a run: the probe, a
// closed-loop point and an open-loop rate point, each with every request it
// sent. The load generator fills them; the phase driver, the analysis and the
// observers read them. They sit below all of those, so a scripted engine or an
// observer needs no more than these records.
//
// Plain values; safe to copy between threads.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "error/error.h"
#include "records/paced_request.h"
#include "records/sample.h"

namespace corvel {

// The probe request and what it meant; no request when it could not be built.
struct ProbeRun {
  std::optional<RequestRecord> request;
  Result<ProbeOutcome> outcome;
};

// What a closed-loop point sent: every request, in the order the requests
// ended, and the point's measured span.
struct PointRun {
  std::vector<RequestRecord> requests;
  double duration_s = 0;  // unrounded: the throughputs are divided by it
  // Set when the harness could not set the point up (its event loops'
  // descriptors): nothing was sent, and this is the run's error.
  std::optional<BenchError> harness_error;
};

// What an open-loop rate point sent.
struct OpenLoopRun {
  std::vector<OpenLoopRecord> records;  // in schedule order; requests that could not be built are absent
  double duration_s = 1e-9;             // from the point's clock to the end of its last request
  std::chrono::steady_clock::time_point started{};  // the point's clock: every *_s of the records counts from here
  std::optional<BenchError> harness_error;          // as PointRun's: nothing was sent
};

}  // namespace corvel
