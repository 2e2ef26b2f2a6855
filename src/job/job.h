// The job file: the JSON object a controller writes to describe one run, read
// literally into RawJob and validated into Job.
//
// Parsing is pure; a Job is read-only for the whole run and may be shared freely.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "arrival/arrival.h"
#include "records/profile.h"
#include "workload/member.h"

namespace corvel {

struct RawPruning {
  double margin = 0;
  std::map<std::string, double> bars;
  std::map<std::string, int64_t> incumbents;
};

// The job file read literally: names and JSON types exactly as in the file.
struct RawJob {
  std::string base_url;
  std::string model;
  std::string profile;
  std::optional<std::string> objective;
  std::optional<RawPruning> pruning;
  std::optional<uint32_t> max_parallel;
  std::vector<uint32_t> gpu_ids;
  std::optional<std::string> suite;
  std::optional<std::string> corpus_dir;
  std::optional<double> locked_clock_mhz;
  std::optional<uint32_t> cpu_physical_cores;
  std::optional<uint32_t> pcie_new_errors;
  std::optional<uint32_t> pcie_min_gen;
  std::optional<uint32_t> pcie_min_width;
  std::optional<double> pcie_bandwidth_gbps;
  std::optional<RawArrival> arrival;
  std::optional<RawWorkload> workload;
  std::vector<std::string> unknown_keys;  // top-level members the reader skipped, in file order
};

struct Job {
  std::string base_url;  // no trailing "/"
  std::string model;
  LoadProfile profile = LoadProfile::balanced;
  std::optional<Objective> objective;
  std::optional<RawPruning> pruning;
  uint32_t max_parallel = 4;  // at least 1
  std::vector<uint32_t> gpu_ids;
  std::optional<std::string> corpus_dir;
  std::optional<double> locked_clock_mhz;
  std::optional<uint32_t> cpu_physical_cores;
  std::optional<uint32_t> pcie_new_errors;
  std::optional<uint32_t> pcie_min_gen;
  std::optional<uint32_t> pcie_min_width;
  std::optional<double> pcie_bandwidth_gbps;
  std::optional<ArrivalSpec> arrival;  // present: the run is an open loop
  // Present only when it changes the requests: a workload that asks for the
  // suite's own traffic leaves the run a suite run, byte for byte.
  std::optional<WorkloadSpec> workload;
  // Top-level members the job format lets a file carry but this harness does
  // not read; each is said before the run (a typo would change it unseen).
  std::vector<std::string> unknown_keys;

  // Reads `text` as one JSON object into a RawJob, then validates it.
  // Errors: JobJson for reading problems, then those of from_raw.
  static Result<Job> parse_json(std::string_view text);
  // Validates suite, profile, objective and base URL in that order.
  static Result<Job> from_raw(RawJob raw);
};

// The job member nearest to `key` by edit distance (ties: the first listed),
// for saying which one a mistyped key probably meant.
std::string_view nearest_job_member(std::string_view key);

// One "[bench] ..." line (no newline) per unknown top-level key of `job`.
std::vector<std::string> unknown_key_notes(const Job& job);

// Reads the job object literally. Errors are JobJson with a description that
// names the problem and its line and column.
Result<RawJob> read_raw_job(std::string_view text);

}  // namespace corvel
