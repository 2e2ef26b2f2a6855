// What a job can need of the machine before anything is sent: descriptors for
// its connections beside the harness's own. A limit below it is the
// operator's to raise, so it is a usage error naming the figure; otherwise a
// refused socket would read as the engine's connection failure.
//
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "error/error.h"
#include "job/job.h"

namespace corvel {

// Descriptors the harness may open beside its connections, its event loops'
// and those it holds at the check: metrics scrapes, the GPU library, the
// resolver, log files.
inline constexpr uint64_t kOwnDescriptorMargin = 32;

// The connections `job` can hold at once: the closed loop's top concurrency
// (maxParallel; no more than a point's prompts, which `corpus_prompts` bounds,
// except for conversations, of which every worker gets one), an open loop's
// maxConcurrency; absent for an open loop without a cap (its need is the
// engine's latency times the rate, unknown before the run).
std::optional<uint64_t> job_connections(const Job& job, uint64_t corpus_prompts);

// The reactor's event loops for `streams` at once (reactor::loop_count in the
// program; a fixed rule in tests).
using LoopCount = size_t (*)(size_t streams);

// Usage error when `limit` (the soft limit on open files, after raising it) is
// below what the job can need with `open_now` descriptors open already: its
// connections, two for each event loop that reads them (as many as
// `loop_count` gives for the closed loop's streams; an open loop's requests
// outnumber its streams, so as many as it gives for any number), and the margin.
Result<void> check_descriptor_limit(const Job& job, uint64_t corpus_prompts, uint64_t limit, size_t open_now,
                                    LoopCount loop_count);

}  // namespace corvel
