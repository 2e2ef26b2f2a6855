// Point and result events of the phase driver: the nine-member point summary,
// the environment evidence of a run, and the assembly of the ok, disqualified
// and dominated result lines from the run state.
//
// Functions are called from the phase driver's task only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/corpus.h"
#include "env_validity/env_validity.h"
#include "records/sample.h"
#include "job/job.h"
#include "ladder/records.h"
#include "ladder/summary.h"
#include "power/monitor.h"
#include "protocol/protocol.h"

namespace corvel {

// The summary object of a point event.
Json point_summary(const LadderPoint& point);
void emit_point(Emitter& emitter, std::string_view phase, const LadderPoint& point);

EnvEvidence env_evidence(const Job& job, const RunMonitor& monitor, const std::vector<LadderPoint>& ladder);

// The run state a result is assembled from, borrowed from the phase driver.
struct RunState {
  const Job& job;
  const Corpus& corpus;
  const RunMonitor& monitor;
  const ProbeOutcome& probe;
  const std::vector<LadderPoint>& ladder;
  const V4Measures& measures;
  std::optional<std::string> stop_reason;
};

// Each returns the environment summary the result line carries (the evidence
// and the warnings), for those who explain it to people.
Json emit_ok(Emitter& emitter, const RunState& state);
Json emit_disqualified(Emitter& emitter, const Job& job, const Corpus& corpus, const RunMonitor& monitor,
                       const ProbeOutcome& probe, const std::string& reason);
Json emit_dominated(Emitter& emitter, const Job& job, const Corpus& corpus, const RunMonitor& monitor,
                    const ProbeOutcome& probe, const std::vector<LadderPoint>& ladder, const V4Measures& measures,
                    const PruneDecision& decision);

}  // namespace corvel
