// The phase driver: one measured run from warm-up to its single result line.
//
// run_inner walks warm-up, probe, disqualification and the ladder (with its
// plateau, failure and pruning stops), and for the serving and efficiency
// objectives the bisection, repeats and capacity phases; it ends with exactly
// one result event, or with an error and no result event. Only one point is
// measured at a time; the parallelism of a point lives in the load generator.
//
// All functions here run as tasks on the program's runtime; they borrow the
// job, corpus, client, monitor and emitter from the run driver.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corpus/corpus.h"
#include "error/error.h"
#include "generator/http_client.h"
#include "job/job.h"
#include "ladder/records.h"
#include "power/monitor.h"
#include "protocol/protocol.h"

namespace corvel {

// Runs one point and adds the power the GPUs drew during it.
boost::asio::awaitable<LadderPoint> measure_point(HttpClient& client, const Job& job, const Corpus& corpus,
                                                  const RunMonitor& monitor, uint32_t concurrency,
                                                  uint32_t num_prompts, bool bisection);

// The whole phase sequence. `err` receives the "[bench] …" lines for people.
boost::asio::awaitable<Result<RunOutcome>> run_inner(const Job& job, const Corpus& corpus, const RunMonitor& monitor,
                                                     Emitter& emitter, HttpClient& client, std::ostream& err);

// Reads the engine's cache configuration and longest sequence length; every
// failure only leaves a value absent.
boost::asio::awaitable<CapacityInputs> read_capacity_inputs(HttpClient& client, std::string_view base_url);

// max_model_len of a models answer: data[0].max_model_len when it is a number
// above 0. Pure; used on whatever body the engine sent.
std::optional<double> parse_models_answer(std::string_view body);

namespace phases {

// The measured run: chooses the sampler, starts the monitor, runs the phases
// on standard output and always stops the monitor.
boost::asio::awaitable<Result<void>> run(const Job& job, const Corpus& corpus, HttpClient& client,
                                         boost::asio::any_io_executor executor);

}  // namespace phases
}  // namespace corvel
