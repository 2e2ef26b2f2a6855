// The job's optional `arrival` member: a list of target request rates that
// turns the run into an open loop (requests sent on a seeded schedule whatever
// the engine does), how the gaps between arrivals are distributed, how many
// requests each rate gets, an optional client-side concurrency cap, and whether
// to bisect for the highest rate that holds the SLO. Instead of the rates it
// may name a trace file to replay at the file's own instants (`trace`), whose
// member the trace module reads (trace/member.h) and whose file it loads.
//
// Read in the job's two stages: read_raw_arrival takes the member literally
// (JSON types; errors are the reader's, with a position), validate_arrival
// checks the values and applies the defaults (errors are JobInvalid).
//
// Pure; an ArrivalSpec is a read-only part of the Job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "records/arrival_distribution.h"
#include "trace/member.h"

namespace corvel {

class JsonReader;

// At most this many rates in a list, and this many requests per rate point:
// every request of a point is prepared before its clock starts, so the count
// bounds the memory a point holds.
inline constexpr size_t kMaxArrivalRates = 32;
inline constexpr uint64_t kMaxArrivalRequests = 100000;
// The lowest gamma shape. Below it most gaps are under a thousandth of the
// mean gap (and at far lower shapes they underflow to exactly 0), so the point
// degenerates into a few bursts sent at once whatever its rate.
inline constexpr double kMinBurstiness = 0.1;

// The member read literally.
struct RawArrival {
  std::vector<double> rates;
  bool has_rates = false;  // `rates` was given (perhaps empty)
  std::optional<std::string> distribution;
  std::optional<double> burstiness;
  std::optional<uint32_t> requests;
  std::optional<double> seconds;
  std::optional<uint32_t> max_concurrency;  // null counts as absent
  std::optional<bool> search;
  std::optional<RawTrace> trace;  // null counts as absent
};

struct ArrivalSpec {
  // > 0, finite, strictly ascending, 1 to 32 of them; empty with a trace.
  std::vector<double> rates;
  ArrivalDistribution distribution = ArrivalDistribution::poisson;
  double burstiness = 1.0;             // gamma shape k, at least kMinBurstiness
  std::optional<uint32_t> requests;    // per rate point; else from `seconds`
  double seconds = 60.0;               // sending window when `requests` is absent
  // Either way no rate point's schedule spans more than kMaxArrivalWindowSeconds.
  std::optional<uint32_t> max_concurrency;
  bool search = false;
  std::optional<TraceSpec> trace;  // present: replay it instead of the rates

  // Requests of a point at `rate`: `requests`, else ceil(rate × seconds).
  uint32_t requests_at(double rate) const;
};

// Reads the `arrival` object at the reader's cursor (other members ignored,
// a listed one given twice or neither `rates` nor `trace` is an error; inside
// `trace` an unknown member is an error too, since a misspelt window bound
// would silently replay another part of the file).
bool read_raw_arrival(JsonReader& r, RawArrival& out);

// Checks the values in the order of the members' table and applies defaults;
// exactly one of `rates` and `trace`, and beside a trace only maxConcurrency.
Result<ArrivalSpec> validate_arrival(RawArrival raw);

}  // namespace corvel
