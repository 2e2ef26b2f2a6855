/*
 * Sorts the JSON lines of a saved run into an EventStream by their `event` member. Closed-loop and
 * rate points draw ordinals from one counter, so the numbering follows the stream across both
 * kinds. Joining waits until the loop has ended, because it needs all the points and the result
 * line together. A malformed complete line fails the read, while oddities that still leave
 * something to show become notes.
 */
#include "report/events.h"

#include <cmath>
#include <sstream>

#include "jsonval/jsonval.h"
#include "report/lines.h"

namespace corvel::report {
namespace {

// Lets a number through only when it is whole and fits, so the cast can neither overflow nor drop
// a fraction: 8.0 gives 8, while 8.5, -1 and 4294967296 give nullopt.
std::optional<uint32_t> u32_member(const Json& object, std::string_view key) {
  std::optional<double> v = num(object, key);
  if (!v || *v < 0 || *v > 4294967295.0 || std::floor(*v) != *v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// An absent member, one of another type and an empty string all give the same empty result.
std::string string_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives each point that completed requests its full record from the result
// line: the result's ladder lists the ladder and bisection points that
// completed something, in the order they were measured; points that completed
// nothing sit in failed_points, and repeat points keep only their counts.
void join_result(EventStream& s) {
  // One arm of the conditional is a temporary, so this binds to a copy that lives until the
  // function returns. The iterators below point into that copy.
  const Json& metrics = s.result.contains("metrics") ? s.result["metrics"] : Json();
  if (!metrics.is_object()) return;
  auto ladder = metrics.find("ladder");
  if (ladder == metrics.end() || !ladder->is_array()) return;
  // Moves only for points that completed something: with points at 1, 2 and 4 where 2 completed
  // nothing, 4 takes the second entry.
  size_t next = 0;
  for (PointEvent& p : s.points) {
    if (p.phase == "repeat") continue;
    std::optional<double> completed = num(p.summary, "completed");
    if (!completed || *completed <= 0) continue;
    if (next >= ladder->size()) {
      s.notes.push_back("the result line lists fewer points than the stream measured; point " +
                        std::to_string(p.ordinal) + " and later show their summary only");
      return;
    }
    const Json& entry = (*ladder)[next++];
    // Order alone makes the pairs; the concurrency only checks them. After a mismatch no later
    // pair can be relied on, so the join stops and keeps those already made.
    if (!entry.is_object() || u32_member(entry, "concurrency") != p.concurrency) {
      s.notes.push_back("the result line's points do not follow the stream's from point " +
                        std::to_string(p.ordinal) + " on; those show their summary only");
      return;
    }
    if (auto r = entry.find("result"); r != entry.end() && r->is_object()) p.metrics = *r;
    if (auto w = entry.find("power"); w != entry.end() && w->is_object()) p.power = *w;
  }
}

}  // namespace

Outcome<EventStream> read_event_stream(std::istream& in, const std::string& source) {
  EventStream s;
  s.source = source;
  LineReader reader(in, source);
  uint32_t ordinal = 0;
  uint64_t request_lines = 0;
  for (;;) {
    Outcome<std::optional<Line>> next = reader.next();
    if (!next.ok()) return next.error();
    if (!next.value()) break;
    const Line& line = *next.value();
    // Set before blank lines are skipped, so they count too.
    s.lines = line.number;
    if (line.text.find_first_not_of(" \t") == std::string_view::npos) continue;
    Json e = Json::parse(line.text, nullptr, false);
    if (e.is_discarded()) {
      if (!line.terminated) {
        s.last_line_cut = true;
        break;
      }
      return ReportError::input(source + ":" + std::to_string(line.number) + ": not a JSON line: " +
                                excerpt(line.text));
    }
    // JSON that is not an object gets an empty event name and ends up among the skipped lines.
    const std::string event = e.is_object() ? string_member(e, "event") : std::string();
    if (event == "phase") {
      s.phases.push_back(string_member(e, "phase"));
    } else if (event == "point") {
      PointEvent p;
      p.ordinal = ordinal++;
      p.phase = string_member(e, "phase");
      p.concurrency = u32_member(e, "concurrency");
      p.num_prompts = u32_member(e, "num_prompts");
      if (auto it = e.find("summary"); it != e.end()) p.summary = std::move(*it);
      s.points.push_back(std::move(p));
    } else if (event == "rate_point") {
      RatePointEvent p;
      p.ordinal = ordinal++;
      p.phase = string_member(e, "phase");
      p.rate = num(e, "rate");
      p.requests = u32_member(e, "requests");
      if (auto it = e.find("summary"); it != e.end()) p.record = std::move(*it);
      s.rate_points.push_back(std::move(p));
    } else if (event == "result" && s.result.is_null()) {
      s.result = std::move(e);
    } else if (event == "open_loop_result" && s.open_loop_result.is_null()) {
      s.open_loop_result = std::move(e);
    } else if (event == "result" || event == "open_loop_result") {
      s.notes.push_back("line " + std::to_string(line.number) + " is a second result line; the first one is shown");
    } else {
      ++s.skipped;
      // Nameless objects with these two members are counted as signs of a request log; the count
      // matters only if no point turns up.
      if (event.empty() && e.is_object() && e.contains("itl_ms") && e.contains("point")) ++request_lines;
    }
  }
  if (!s.result.is_null()) join_result(s);
  if (request_lines > 0 && s.points.empty() && s.rate_points.empty())
    s.notes.push_back("this file holds request lines, not events: it looks like a request log, which goes after "
                      "--requests beside its run's event stream");
  return s;
}

Outcome<EventStream> parse_event_stream(std::string_view text, const std::string& source) {
  std::istringstream in{std::string(text)};
  return read_event_stream(in, source);
}

}  // namespace corvel::report
