// How late the harness read a point's pieces, from the per-request lateness
// the samples carry (records/sample.h, Lateness): quantiles over every stamped
// piece of the point, and how many pieces had no stamp.
//
// Pure functions over a point's finished requests; called after the measured
// window, never per piece. Safe from any thread.
#pragma once

#include <vector>

#include "records/paced_request.h"
#include "records/sample.h"
#include "rules/distortion.h"

namespace corvel {

rules::MeasuredLateness measured_lateness(const std::vector<RequestRecord>& requests);
rules::MeasuredLateness measured_lateness(const std::vector<OpenLoopRecord>& requests);

}  // namespace corvel
