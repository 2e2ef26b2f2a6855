// What one open-loop request left behind: its sample, its position in the
// schedule, when it was due and when it was actually sent. Shared by the
// open-loop runner that fills it, the reduction that condenses it and the
// per-request log that writes it; a plain record, so the analysis can read it
// without the network code.
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>

#include "records/sample.h"

namespace corvel {

struct OpenLoopRecord {
  uint32_t index = 0;       // position in the schedule, also the corpus index
  double intended_s = 0.0;  // when it was due, seconds from the point's clock
  double released_s = 0.0;  // when the pacer let it go (after any wait for the cap), same clock
  double sent_s = 0.0;      // when it began to leave, same clock; >= released_s >= intended_s
  double ended_s = 0.0;     // when the reader returned, same clock
  bool held = false;        // the concurrency cap kept it waiting past its instant
  bool sent_by_pacer = false;  // staged in time: the pacing thread wrote it at sent_s
  bool finished = false;    // the reader returned (false only if its task died)
  RequestSample sample;
  WorkloadTag workload;  // all absent outside a workload
};

}  // namespace corvel
