// The report reads files the harness wrote, but they may be cut by a crash or
// a full disk, edited by hand, or another program's output given by mistake:
// the event stream, the request log and the server-metrics file must each be
// read into their records or refused with an input error, never a crash, and
// what they count must add up. The line splitter under them must hand out
// exactly the file's lines, and refuse only one longer than its limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "report/events.h"
#include "report/lines.h"
#include "report/requests.h"
#include "report/scrape_file.h"

namespace {

// The lines as the format defines them: split at line feeds, a last line
// without its feed kept; each as it is in the file, its carriage return
// included (the limit counts it).
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

void check_line_reader(const std::string& text, size_t max_line) {
  std::istringstream in(text);
  corvel::report::LineReader reader(in, "input", max_line);
  const std::vector<std::string_view> want = split(text);
  for (size_t i = 0;; ++i) {
    corvel::report::Outcome<std::optional<corvel::report::Line>> got = reader.next();
    if (!got.ok()) {
      // Only a line over the limit stops the reader, and it is the next one.
      FUZZ_CHECK(i < want.size() && want[i].size() > max_line);
      FUZZ_CHECK(got.error().kind == corvel::report::ReportError::Kind::input);
      return;
    }
    if (!got.value()) {
      FUZZ_CHECK(i == want.size());
      return;
    }
    const corvel::report::Line& line = *got.value();
    FUZZ_CHECK(i < want.size() && want[i].size() <= max_line);
    FUZZ_CHECK(line.number == i + 1);
    std::string_view raw = want[i];
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    FUZZ_CHECK(line.text == raw);
    FUZZ_CHECK(line.terminated == (i + 1 < want.size() || text.back() == '\n'));
  }
}

template <typename Log>
void check_points(const Log& log) {
  FUZZ_CHECK(log.by_ordinal.size() == log.points.size());
  for (const auto& [ordinal, at] : log.by_ordinal) {
    FUZZ_CHECK(at < log.points.size());
    FUZZ_CHECK(log.points[at].ordinal == ordinal);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t max_line = in.ConsumeIntegralInRange<size_t>(1, 512);
  const std::string text = in.ConsumeRemainingBytesAsString();
  const uint64_t lines = split(text).size();
  check_line_reader(text, max_line);

  using corvel::report::ReportError;
  corvel::report::Outcome<corvel::report::EventStream> events = corvel::report::parse_event_stream(text, "events");
  if (events.ok()) {
    const corvel::report::EventStream& s = events.value();
    FUZZ_CHECK(s.lines <= lines && s.skipped <= s.lines);
    for (const corvel::report::RatePointEvent& p : s.rate_points)
      if (p.rate) FUZZ_CHECK(std::isfinite(*p.rate));
  } else {
    FUZZ_CHECK(events.error().kind == ReportError::Kind::input && !events.error().message.empty());
  }

  corvel::report::Outcome<corvel::report::RequestLog> log = corvel::report::parse_request_log(text, "requests");
  if (log.ok()) {
    const corvel::report::RequestLog& r = log.value();
    FUZZ_CHECK(r.lines <= lines && r.unmeasured <= r.lines);
    check_points(r);
    uint64_t requests = 0;
    for (const corvel::report::LogPoint& p : r.points) {
      uint64_t failed = 0;
      for (const auto& [name, count] : p.failures) failed += count;
      FUZZ_CHECK(p.completed + failed == p.requests);
      FUZZ_CHECK(p.good <= p.completed && p.burst_gaps <= p.gaps);
      FUZZ_CHECK(p.ttft_ms.size() <= p.completed);
      FUZZ_CHECK(p.itl_cdf.empty() || p.itl_cdf.size() == corvel::report::kCdfSteps + 1);
      for (size_t i = 1; i < p.itl_cdf.size(); ++i) FUZZ_CHECK(!(p.itl_cdf[i] < p.itl_cdf[i - 1]));
      requests += p.requests;
    }
    FUZZ_CHECK(requests == r.requests.size());
    for (const corvel::report::LoggedRequest& q : r.requests) FUZZ_CHECK(r.point(q.point) != nullptr);
  } else {
    FUZZ_CHECK(log.error().kind == ReportError::Kind::input && !log.error().message.empty());
  }

  corvel::report::Outcome<corvel::report::ServerMetricsLog> metrics =
      corvel::report::parse_server_metrics(text, "server-metrics");
  if (metrics.ok()) {
    const corvel::report::ServerMetricsLog& m = metrics.value();
    FUZZ_CHECK(m.lines <= lines && m.unmeasured <= m.lines);
    check_points(m);
    for (const corvel::report::GaugePoint& p : m.points) {
      for (const std::optional<double>& share : {p.figures.waiting_share, p.figures.prefix_hit_rate,
                                                 p.figures.max_kv_usage}) {
        if (share) FUZZ_CHECK(std::isfinite(*share));
      }
    }
  } else {
    FUZZ_CHECK(metrics.error().kind == ReportError::Kind::input && !metrics.error().message.empty());
  }
  return 0;
}
