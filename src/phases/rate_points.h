// The open-loop run: the same warm-up, probe and disqualification as the
// closed loop, then one rate point per target rate of the job's `arrival`
// member, the optional rate bisection, and one final open_loop_result line.
// It never writes a `result` line: that line keeps meaning a closed-loop run.
//
// A task on the program's runtime; borrows everything from the run driver and
// measures one rate point at a time.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corpus/corpus.h"
#include "error/error.h"
#include "job/job.h"
#include "ladder/rate_point.h"
#include "ladder/results.h"
#include "phases/engine_interface.h"
#include "phases/observer.h"
#include "power/monitor.h"
#include "protocol/protocol.h"
#include "records/progress.h"

namespace corvel {

// REQUIRES: job.arrival. Ends with an Engine error when the first rate point
// completes no request, otherwise with an open_loop_result line and ok or
// disqualified. `err` receives the "[bench] …" lines for people; `observer`
// hears of the phases, the warm-up and probe requests and every rate point,
// and `progress` is lent to it, as in run_closed_loop_phases.
boost::asio::awaitable<Result<RunOutcome>> run_open_loop_phases(const Job& job, const Corpus& corpus,
                                                                const RunMonitor& monitor, Emitter& emitter,
                                                                Engine& engine, std::ostream& err,
                                                                RunObserver& observer, PointProgress& progress);

// The standard-error line of a rate point whose achieved rate fell short, or
// nothing. Pure.
std::optional<std::string> shortfall_line(const RatePoint& record, std::optional<uint32_t> max_concurrency);

}  // namespace corvel
