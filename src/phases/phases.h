// The phase driver: one measured run from warm-up to its single result line.
//
// run_closed_loop_phases walks warm-up, probe, disqualification and the ladder (with its
// plateau, failure and pruning stops), and for the serving and efficiency
// objectives the bisection, repeats and capacity phases; it ends with exactly
// one result event, or with an error and no result event. Only one point is
// measured at a time; the parallelism of a point lives in the load generator.
//
// All functions here run as tasks on the program's runtime; they borrow the
// job, corpus, engine, monitor and emitter from the caller. The engine is an
// interface, so the whole sequence runs against a scripted engine in tests.
#pragma once

#include <memory>
#include <ostream>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corpus/corpus.h"
#include "error/error.h"
#include "job/job.h"
#include "ladder/results.h"
#include "phases/engine_interface.h"
#include "phases/observer.h"
#include "power/monitor.h"
#include "power/sampler.h"
#include "protocol/protocol.h"
#include "records/progress.h"

namespace corvel {

// The whole closed-loop phase sequence against `engine`. `err` receives the
// "[bench] …" lines for people; `observer` hears of every phase, point and
// request, but not of the run's end, which the caller tells (it alone sees
// every way the run can end). `progress` holds the counters of the point
// being measured, which observers read until the point ends or the run does:
// the caller owns it so that it outlives them whatever happens to this task.
boost::asio::awaitable<Result<RunOutcome>> run_closed_loop_phases(const Job& job, const Corpus& corpus,
                                                                  const RunMonitor& monitor, Emitter& emitter,
                                                                  Engine& engine, std::ostream& err,
                                                                  RunObserver& observer, PointProgress& progress);

namespace phases {

// The measured run: starts the monitor on `sampler`, runs the phases with the
// events on standard output and always stops the monitor. `observer` hears of
// the run's end on every path, a fault of the harness included (as an
// internal error), before the monitor is waited for.
boost::asio::awaitable<Result<void>> run(const Job& job, const Corpus& corpus, Engine& engine,
                                         std::shared_ptr<GpuSampler> sampler, boost::asio::any_io_executor executor,
                                         RunObserver& observer);

}  // namespace phases
}  // namespace corvel
