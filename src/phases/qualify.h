// The opening of every measured run, closed or open loop: the warm-up, the
// probe and the disqualification tests. Emitting the result of a disqualified
// run is left to the caller, since the two loops end with different lines.
//
// A task on the program's runtime; borrows everything from the phase driver.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/error.h"
#include "job/job.h"
#include "phases/engine_interface.h"
#include "phases/observer.h"
#include "protocol/protocol.h"
#include "records/sample.h"

namespace corvel {

struct Qualification {
  ProbeOutcome probe;
  std::optional<std::string> disqualified_reason;  // present: the run ends disqualified
};

// Phase "warmup" and the warm-up, phase "probe" and the probe with the
// profile's budget (each phase emitted and told to the observer, the requests
// told to the observer), then the image refusal test and
// check_disqualification (the latter also says so on `err`). A probe error is
// returned as the error, as is a warm-up or probe request that this machine
// could not connect for want of descriptors or local ports.
boost::asio::awaitable<Result<Qualification>> qualify(const Job& job, Emitter& emitter, Engine& engine,
                                                      RunObserver& observer, std::ostream& err);

}  // namespace corvel
