// The open-loop point runner: sends prepared requests at the instants of a
// schedule, whether or not the engine has answered the earlier ones, and keeps
// for each request when it was due and when it went out, so latency can be
// timed from the instant a user would have arrived.
//
// A dedicated pacing thread sleeps to each instant on the monotonic clock,
// writes the request itself on an idle pooled connection and only then hands
// it to one of the reactor's loops to read the answer, so sending never
// queues behind the streams being read (a request with no idle connection to
// go out on leaves when its loop takes it, and its later send instant says
// so). Requests go out in schedule
// order, never before their instant and never skipped; with a cap, a request
// whose instant comes while the cap is full waits (first in, first out) for a
// slot, and that wait counts as its queue time.
//
// Thread-safety: run_open_loop is a task of the multi-threaded runtime; one
// call at a time per client is the driver's rule, not this module's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "corpus/corpus.h"
#include "generator/http_client.h"
#include "records/paced_request.h"
#include "records/progress.h"
#include "records/runs.h"
#include "generator/request.h"
#include "generator/stream.h"

namespace corvel {

// Builds request i from conversation i (cycling through the corpus) for every
// offset, then starts the clock and sends request i at offsets_s[i] seconds.
// `offsets_s` must be ascending. A request whose image cannot be built is left
// out; its instant passes unused. `progress`, when given, is reset to the
// requests built and counts each as it is sent and as it ends (the pacing
// thread never touches it). A fault of the harness (a request's task that
// dies, a pacing thread that cannot start or fails) is rethrown once every
// request sent has ended: the point's figures would be silently incomplete
// otherwise. `clock_started`, when given, is called once every request is
// built, just before the clock starts; it is taken by value, since the task
// may first run after its caller's expression has ended.
awaitable<OpenLoopRun> run_open_loop(HttpClient& client, std::string_view base_url, std::string_view model,
                                     const Corpus& corpus, const std::vector<double>& offsets_s,
                                     std::optional<uint32_t> max_concurrency, Clock::duration limit = kRequestLimit,
                                     PointProgress* progress = nullptr, std::function<void()> clock_started = {});

// The pacing thread sleeps to a little before each instant and spins the rest,
// because the kernel's wake-up alone is about 0.05-0.1 ms late on a virtual
// machine. It spins kPacerSpin, but at most 1/kPacerSpinShare of the gap since
// the previous instant: spinning at real-time priority then takes at most that
// share of a core at any rate, where a fixed spin would take a whole core from
// about 6,700 requests/s on (each instant a little later to wake, instead).
inline constexpr Clock::duration kPacerSpin = std::chrono::microseconds(150);
inline constexpr int kPacerSpinShare = 4;
Clock::duration pacer_spin(Clock::duration gap);

// A request ready to go and its place in the schedule.
struct ScheduledRequest {
  PreparedRequest request;
  uint32_t index = 0;       // position in the schedule
  double intended_s = 0.0;  // its instant, seconds after the clock starts
};

// The same on requests already prepared, in ascending order of their instants.
// Benchmarks and tests use it directly.
awaitable<OpenLoopRun> run_open_loop_prepared(HttpClient& client, std::vector<ScheduledRequest> requests,
                                              std::optional<uint32_t> max_concurrency,
                                              Clock::duration limit = kRequestLimit,
                                              PointProgress* progress = nullptr,
                                              std::function<void()> clock_started = {});

}  // namespace corvel
