// Warm-up and probe: the untimed requests that wake the engine up, and the one
// timed request that tells whether it answers within a budget, how fast it
// starts and streams, and whether it refuses image input.
//
// Thread-safety: each operation sends one request at a time and may be awaited
// from any executor; probe_outcome is pure apart from its one line on `err`.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>
#include <vector>

#include "corpus/corpus.h"
#include "error/error.h"
#include "generator/http_client.h"
#include "records/runs.h"
#include "records/sample.h"
#include "records/workload_tag.h"

namespace corvel {

// Five requests "Warmup request <i>." of 32 tokens, one after another, in the
// form of `api` (images and the chat form on an image corpus); failures are
// silent. Returns the requests sent, timed from the warm-up's start.
awaitable<std::vector<RequestRecord>> warmup(HttpClient& client, std::string_view base_url, std::string_view model,
                                             const Corpus& corpus, RequestApi api = RequestApi::completions);
// The text of warm-up request i.
std::string warmup_prompt(int i);

// run_probe_with_limit that also returns the request it sent, in the form of `api`.
awaitable<ProbeRun> run_probe_record(HttpClient& client, std::string_view base_url, std::string_view model,
                                     const Corpus& corpus, double budget_ms, uint32_t max_tokens,
                                     Clock::duration limit, RequestApi api = RequestApi::completions);

// Sends the corpus's probe prompt with a first-token budget of budget_ms (whole
// milliseconds; negative or NaN is 0) plus half a second. A request that cannot
// be built is returned as its error.
awaitable<Result<ProbeOutcome>> run_probe(HttpClient& client, std::string_view base_url, std::string_view model,
                                          const Corpus& corpus, double budget_ms, uint32_t max_tokens);

// run_probe with the request limit given (tests use short ones).
awaitable<Result<ProbeOutcome>> run_probe_with_limit(HttpClient& client, std::string_view base_url,
                                                     std::string_view model, const Corpus& corpus, double budget_ms,
                                                     uint32_t max_tokens, Clock::duration limit);

// What the probe's sample means. A failed sample first writes
// "[bench] probe request failed: \"<reason>\"" and a newline to `err`. An HTTP
// error is an Engine error, unless the corpus carries images and the engine
// plainly refused them (then a result with profile_unavailable).
Result<ProbeOutcome> probe_outcome(const Corpus& corpus, const RequestSample& sample, std::ostream& err);
// The same with the line on standard error.
Result<ProbeOutcome> probe_outcome(const Corpus& corpus, const RequestSample& sample);

}  // namespace corvel
