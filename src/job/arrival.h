// The job's optional `arrival` member: a list of target request rates that
// turns the run into an open loop (requests sent on a seeded schedule whatever
// the engine does), how the gaps between arrivals are distributed, how many
// requests each rate gets, an optional client-side concurrency cap, and whether
// to bisect for the highest rate that holds the SLO.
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
#include "records/arrival.h"

namespace corvel {

class JsonReader;

// At most this many rates in a list, and this many requests per rate point:
// every request of a point is prepared before its clock starts, so the count
// bounds the memory a point holds.
inline constexpr size_t kMaxArrivalRates = 32;
inline constexpr uint64_t kMaxArrivalRequests = 100000;
// A rate point sends for at most a day: a slower schedule is a mistyped rate,
// not a benchmark, and the bound keeps every instant far inside the pacer's
// clock arithmetic.
inline constexpr double kMaxArrivalWindowSeconds = 86400.0;
// The lowest gamma shape. Below it most gaps are under a thousandth of the
// mean gap (and at far lower shapes they underflow to exactly 0), so the point
// degenerates into a few bursts sent at once whatever its rate.
inline constexpr double kMinBurstiness = 0.1;

// The member read literally.
struct RawArrival {
  std::vector<double> rates;
  std::optional<std::string> distribution;
  std::optional<double> burstiness;
  std::optional<uint32_t> requests;
  std::optional<double> seconds;
  std::optional<uint32_t> max_concurrency;  // null counts as absent
  std::optional<bool> search;
};

struct ArrivalSpec {
  std::vector<double> rates;  // > 0, finite, strictly ascending, 1 to 32 of them
  ArrivalDistribution distribution = ArrivalDistribution::poisson;
  double burstiness = 1.0;             // gamma shape k, at least kMinBurstiness
  std::optional<uint32_t> requests;    // per rate point; else from `seconds`
  double seconds = 60.0;               // sending window when `requests` is absent
  // Either way no rate point's schedule spans more than kMaxArrivalWindowSeconds.
  std::optional<uint32_t> max_concurrency;
  bool search = false;

  // Requests of a point at `rate`: `requests`, else ceil(rate × seconds).
  uint32_t requests_at(double rate) const;
};

// Reads the `arrival` object at the reader's cursor (other members ignored,
// a listed one given twice or a missing `rates` is an error).
bool read_raw_arrival(JsonReader& r, RawArrival& out);

// Checks the values in the order of the members' table and applies defaults.
Result<ArrivalSpec> validate_arrival(RawArrival raw);

}  // namespace corvel
