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

#include "corpus/corpus.h"
#include "error/error.h"
#include "generator/http_client.h"
#include "generator/sample.h"
#include "job/job.h"
#include "protocol/protocol.h"

namespace corvel {

struct Qualification {
  ProbeOutcome probe;
  std::optional<std::string> disqualified_reason;  // present: the run ends disqualified
};

// Emits phase "warmup" and runs the warm-up, emits phase "probe" and runs the
// probe with the profile's budget, then applies the image refusal test and
// check_disqualification (the latter also says so on `err`). A probe error is
// returned as the error.
boost::asio::awaitable<Result<Qualification>> qualify(const Job& job, const Corpus& corpus, Emitter& emitter,
                                                      HttpClient& client, std::ostream& err);

}  // namespace corvel
