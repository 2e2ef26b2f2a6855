// Reading a saved event stream of the harness (its standard output, JSON
// lines) into the events the report shows: phases, closed-loop points, open-loop
// rate points and the final result line, with each point joined to its full
// record in the result when the stream got that far.
//
// It reads streams that end early (a run still going, or one that died): a
// last line without its line feed that does not parse is taken as cut off
// mid-write. Any other line that is not JSON is an input error naming the file
// and line. JSON lines that are not a known event, and unknown members, are
// skipped.
//
// Pure apart from reading the given stream; thread-safety: plain values.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/report_error.h"

namespace corvel::report {

using Json = nlohmann::json;

// One `point` event: a closed-loop point, in run order.
struct PointEvent {
  uint32_t ordinal = 0;  // 0-based among every measured point of the run (as the request log counts)
  std::string phase;     // "ladder", "bisection" or "repeat"
  std::optional<uint32_t> concurrency;
  std::optional<uint32_t> num_prompts;
  Json summary;  // the event's nine-member summary, as written
  // From the result line, when it holds this point: its full metrics object
  // and its power record; null otherwise (repeat and failed points, a stream
  // without a result).
  Json metrics;
  Json power;
};

// One `rate_point` event: an open-loop point at a target request rate.
struct RatePointEvent {
  uint32_t ordinal = 0;
  std::string phase;  // "open_loop" or "rate_bisection"
  std::optional<double> rate;
  std::optional<uint32_t> requests;
  Json record;  // the event's summary: the rate point's full record
};

struct EventStream {
  std::string source;  // the file name as given, or "standard input"
  std::vector<std::string> phases;
  std::vector<PointEvent> points;
  std::vector<RatePointEvent> rate_points;
  Json result;            // the `result` event, or null
  Json open_loop_result;  // the `open_loop_result` event, or null
  uint64_t lines = 0;
  uint64_t skipped = 0;              // JSON lines that are no event the report knows
  bool last_line_cut = false;        // the last line stops mid-write
  std::vector<std::string> notes;    // irregularities met, in words
};

// Reads a whole event stream. `source` names it in messages.
Outcome<EventStream> read_event_stream(std::istream& in, const std::string& source);
Outcome<EventStream> parse_event_stream(std::string_view text, const std::string& source);

// The stream ends without a result line of either kind.
inline bool result_missing(const EventStream& s) { return s.result.is_null() && s.open_loop_result.is_null(); }

}  // namespace corvel::report
