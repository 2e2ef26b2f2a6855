// Definitions reconciled: one point's TTFT, TPOT and ITL from its request log
// as this harness defines them, beside the same names as other benchmark
// tools define them (from their published documentation), each computed from
// the same requests, so a team with another tool's numbers can see why they
// differ.
//
// The other tools' definitions, as their documentation gives them:
//  - vLLM's `bench serve` prints TPOT as "time per output token (excl. 1st
//    token)": (E2E - TTFT) / (tokens - 1) per request; its ITL is every gap
//    between streamed chunks, all requests pooled.
//  - AIPerf's inter token latency is (request latency - TTFT) /
//    (output tokens - 1) per request; gaps between chunks are its inter chunk
//    latency.
//  - guidellm's time per output token divides a request's whole latency by
//    its output tokens (the wait for the first token included); its inter
//    token latency is (E2E - TTFT) / (tokens - 1) per request.
//
// Pure; thread-safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "report/run.h"

namespace corvel::report {

struct Definition {
  std::string tool;        // "this harness", "vLLM bench serve", ...
  std::string name;        // the tool's name for the figure
  std::string definition;  // how the tool computes it, in words
  std::optional<double> p50, p99;
  std::string same_as;     // "" or the harness figure it equals
};

struct Reconciled {
  std::string where;  // "c=16 (point 3)"
  std::vector<Definition> rows;
};

// The table for the run's timeline point (its c_slo_max point, else its first
// logged one); nothing without a request log.
std::optional<Reconciled> reconcile_definitions(const Run& run);

// The pages the definitions were taken from, for the report's notes.
const std::vector<std::string>& definition_sources();

}  // namespace corvel::report
