// The closed-loop point runner for conversations: each worker takes the next
// conversation and runs its turns in order, each turn's request carrying the
// conversation so far and the engine's own answers exactly as they streamed,
// waiting the think time after each answer. A failed turn ends its
// conversation: the next turn would carry an answer the engine never gave.
//
// In the open loop (run_session_open_loop) a conversation starts at its
// scheduled instant whatever the engine does, and each later turn is due the
// think time after the previous answer ended; its response times count from
// that instant. Conversation starts are timed by the runtime's timers, not the
// dedicated pacing thread of single requests: a start may be a fraction of a
// millisecond late, and its queue time says by how much.
//
// Thread-safety: both runners are tasks of the multi-threaded runtime. A
// closed-loop worker runs on a reactor loop's thread, an open-loop
// conversation on a strand of its own whose turns a loop reads; each owns its
// conversation, and they share only atomic counters and a locked record list.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "generator/conversation.h"
#include "generator/point.h"
#include "records/paced_request.h"
#include "records/progress.h"
#include "records/runs.h"

namespace corvel {

// Runs every conversation (all prepared before the clock) at `concurrency`,
// after the same start as run_point_records: options.clock_started, then the
// clock. Record index: conversation × turns + turn (0-based), the order the
// requests were prepared in; turns a failure cancelled are not recorded, and
// `progress` stops counting them. A harness fault is rethrown as in
// run_point_records.
awaitable<PointRun> run_session_point(HttpClient& client, std::string url, std::vector<Conversation> conversations,
                                      uint32_t concurrency, std::chrono::milliseconds think,
                                      const PointOptions& options = {});

// Starts conversation c at starts_s[c] seconds after the point's clock
// (ascending), at most `max_concurrency` requests in flight when given (a
// turn waits, first in first out, for a place; a place is not held while a
// conversation thinks). Records are in index order (conversation × turns +
// turn), each with when it was due, released, sent and ended; turns a failure
// cancelled are absent. `progress` and `clock_started` as in run_open_loop.
awaitable<OpenLoopRun> run_session_open_loop(HttpClient& client, std::string url,
                                             std::vector<Conversation> conversations, std::vector<double> starts_s,
                                             std::optional<uint32_t> max_concurrency,
                                             std::chrono::milliseconds think, Clock::duration limit,
                                             PointProgress* progress, std::function<void()> clock_started);

}  // namespace corvel
