// The per-request log (`--requests PATH`): one JSON line per request of the
// warm-up, the probe and every measured point, in run order, members sorted as
// in the event lines. It holds the very samples the point metrics were reduced
// from, so a point's percentiles and throughput can be recomputed from it.
//
// Lines are written after each point ends, never inside a measured window, and
// flushed per point, so a run that dies later keeps every point it finished. A
// write error stops the log with one "[bench] " line; the run goes on.
//
// Thread-safety: an observer of the phase driver; called from its task only.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "phases/observer.h"

namespace corvel {

// Where a logged request belongs.
struct RequestPlace {
  std::string_view phase;
  std::optional<uint64_t> point;        // absent for the warm-up and the probe
  std::optional<uint32_t> concurrency;  // likewise
  std::optional<double> duration_s;     // the point's measured span; likewise
  // The run sends a workload: the line carries `prefix_group`, `session` and
  // `turn` (null where they do not apply). A suite run's lines have none.
  bool workload = false;
  // A JSON object saying which run this is (see RequestLog::log_run), written
  // as the line's `run` member; empty: no such member.
  std::string_view run;
};

// What an open-loop request adds to its line: the rate point's target rate and
// the instant the request was due (seconds from the point's clock), from which
// its queue time follows.
struct OpenLoopPlace {
  double rate = 0.0;
  double intended_s = 0.0;
  const TraceLine* trace = nullptr;  // the replayed line the request came from
  std::optional<uint32_t> reusable_tokens;  // of a trace line: what an earlier line's blocks cover
};

// Appends one log line (with its newline) for `record`; with `open_loop`, the
// line also carries `intended_s`, `queue_ms` and `rate`, and for a trace's
// request `trace_line`, `input_length` and `output_length`.
void append_request_line(std::string& out, const RequestPlace& place, const RequestRecord& record,
                         const OpenLoopPlace* open_loop = nullptr);

class RequestLog final : public RunObserver {
 public:
  // Creates or truncates `path`. Error: a usage error naming the path and the
  // system's reason, so a run with an unwritable log sends nothing.
  static Result<std::unique_ptr<RequestLog>> open(const std::string& path, std::ostream& err);
  ~RequestLog() override;

  // Every line from now on carries the workload's members (see RequestPlace).
  void log_workload() { workload_ = true; }

  // The warm-up's lines, the first the log writes, carry the run's identity
  // as a `run` member ({"bench_version":…,"objective":…,"profile":…}), so a
  // run cut short before its result line still says what it was.
  void log_run(std::string_view bench_version, std::string_view profile, std::optional<std::string_view> objective);

  void on_warmup(const std::vector<RequestRecord>& requests) override;
  void on_probe(const ProbeRun& probe) override;
  void on_point_end(const PointInfo& point, const LadderPoint& result, const std::vector<RequestRecord>& requests,
                    double duration_s) override;
  void on_rate_point_end(const RatePointInfo& point, const RatePoint& record, const OpenLoopRun& run) override;

  // Closes the file. When a write or the close failed, the "[bench] " line
  // (no newline) that says the log is incomplete, for the run's last line; the
  // file then ends on its last whole line. Call once, after the run.
  std::optional<std::string> close();

 private:
  RequestLog(std::FILE* file, std::string path, std::ostream& err) : file_(file), path_(std::move(path)), err_(err) {}
  // Writes every record in index order and flushes.
  void write(const RequestPlace& place, const std::vector<RequestRecord>& records);
  // Writes `buffer_` and flushes; on failure says so once and stops the log.
  void flush_buffer();
  // Writes `buffer_` once it holds a slice of 1 MiB, so a point of many long
  // streams never holds all its lines; false once the log has stopped.
  bool flush_full_slice();

  // Says the failure at once, cuts the file back to its last whole line and
  // stops the log.
  void stop_after_failure(int err);

  std::FILE* file_;  // null once a write failed
  std::string path_;
  uint64_t whole_bytes_ = 0;       // bytes flushed whole: the file ends on a line there
  std::optional<std::string> failure_;  // the system's reason, once a write or the close failed
  std::ostream& err_;
  std::string buffer_;
  bool workload_ = false;
  std::string run_;  // the identity object, JSON; empty until log_run
};

}  // namespace corvel
