// The point runner and the point reduction: one fixed number of requests sent by
// a fixed number of parallel workers in a closed loop, reduced to the point
// metrics object that every later figure of the run is read from.
//
// Thread-safety: run_point is a task of the multi-threaded runtime; its workers
// run on their own strands and share only an atomic index and a locked sample
// list. reduce_point is pure.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "corpus/corpus.h"
#include "generator/http_client.h"
#include "generator/sample.h"
#include "jsonval/jsonval.h"

namespace corvel {

// Prepares num_prompts requests (a request whose image cannot be built is
// dropped), then starts min(max(concurrency, 1), prepared) workers at once; each
// takes the next index and streams it until the index runs past the end.
// Returns reduce_point of the samples with the elapsed seconds (at least 1e-9).
awaitable<Json> run_point(HttpClient& client, std::string_view base_url, std::string_view model,
                          const Corpus& corpus, uint32_t concurrency, uint32_t num_prompts);

// The same with the per-request limit given (tests use short ones).
awaitable<Json> run_point_with_limit(HttpClient& client, std::string_view base_url, std::string_view model,
                                     const Corpus& corpus, uint32_t concurrency, uint32_t num_prompts,
                                     Clock::duration limit);

// The 24-member point metrics object of `samples`; `duration_s` > 0 divides the
// throughputs unrounded.
Json reduce_point(const std::vector<RequestSample>& samples, uint32_t num_prompts, double duration_s);

}  // namespace corvel
