// What a closed-loop point's verdict leaves out, in words: the suite judges a
// point's latency on its completed requests only (failures weigh through
// goodput and solidity), so a point where half the answers were errors can
// "hold" on latency. The live view and the report say so beside the verdict
// and never call such a point good; and a c_slo_max above the prompts a point
// sends was never reached as a concurrency.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvel::rules {

// Above this share of failed requests, a point's latency verdict is not the
// point's verdict.
inline constexpr double kFailedShareBesideVerdict = 0.01;

// "latency within the SLO's bounds, but 50 % of requests failed" when more
// than kFailedShareBesideVerdict of `requests` failed; nothing otherwise (and
// for no requests).
std::optional<std::string> failed_beside_verdict(uint64_t failed, uint64_t requests);

// "c=16384 is bounded by the prompts: a point sends 1000 requests, so no more
// than 1000 were ever in flight" when `concurrency` exceeds `prompts`.
std::optional<std::string> bounded_by_prompts(uint64_t concurrency, uint64_t prompts);

// "50 %", "2.5 %", "0.4 %": a share as people read it.
std::string share_text(double share);

}  // namespace corvel::rules
