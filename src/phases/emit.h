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
#include "ladder/rate_point.h"
#include "ladder/results.h"
#include "ladder/summary.h"
#include "power/monitor.h"
#include "protocol/protocol.h"

namespace corvel {

// The summary object of a point event.
Json point_summary(const LadderPoint& point);
// The summary object of a rate_point event; also each of open_loop_result's `rates`.
Json rate_point_summary(const RatePoint& point);
void emit_point(Emitter& emitter, std::string_view phase, const LadderPoint& point);

EnvEvidence env_evidence(const Job& job, const RunMonitor& monitor, const std::vector<LadderPoint>& ladder);
// The same with the requests that stopped short counted by the caller
// (absent when no point was measured).
EnvEvidence env_evidence(const Job& job, const RunMonitor& monitor, std::optional<uint64_t> short_stops);

// The environment of a run that writes no result line (an open-loop run):
// the warnings the evidence supports, as the result line would carry them,
// and the summary (evidence and warnings) for those who explain them.
struct RunEnvironment {
  std::vector<std::string_view> warnings;
  Json summary;
};
RunEnvironment judge_environment(const EnvEvidence& evidence);

// The run state a result is assembled from, borrowed from the phase driver.
struct RunState {
  const Job& job;
  const Corpus& corpus;
  const RunMonitor& monitor;
  const ProbeOutcome& probe;
  const std::vector<LadderPoint>& ladder;
  const SearchMeasures& measures;
  std::optional<std::string> stop_reason;
};

// What a written result line was made of, for those who tell it to people:
// its environment summary (the evidence and the warnings) and its figures.
struct ResultWritten {
  Json environment;
  RunSummary summary;
};

ResultWritten emit_ok(Emitter& emitter, const RunState& state);
ResultWritten emit_disqualified(Emitter& emitter, const Job& job, const Corpus& corpus, const RunMonitor& monitor,
                       const ProbeOutcome& probe, const std::string& reason);
ResultWritten emit_dominated(Emitter& emitter, const Job& job, const Corpus& corpus, const RunMonitor& monitor,
                    const ProbeOutcome& probe, const std::vector<LadderPoint>& ladder, const SearchMeasures& measures,
                    const PruneDecision& decision);

}  // namespace corvel
