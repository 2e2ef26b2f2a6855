/*
 * Builds one JSON object per request, member by member, in a reused buffer that goes to the file
 * in slices of whole lines. Closed-loop records are sorted first and open-loop records are taken
 * as they come, but both go through the same line builder and the same flush. The count of bytes
 * written advances only after a complete slice, so a failure can cut the file back to a line end.
 * The file pointer doubles as the on/off state: once it is null, later calls write nothing.
 */
#include "requestlog/request_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "jsonval/write.h"

namespace corvel {
namespace {

// Looks at the last character to decide on the comma, so `out` must not be empty and the previous
// value must be complete. The name is copied without escaping, which suits the fixed names passed
// here.
void key(std::string& out, std::string_view name) {
  out += out.back() == '{' ? "\"" : ",\"";
  out += name;
  out += "\":";
}

// JSON has no NaN or infinity, so a figure that is not finite becomes null like an absent one.
void optional_float(std::string& out, const std::optional<double>& v) {
  if (v && std::isfinite(*v)) append_float(out, *v);
  else out += "null";
}

void string_or_null(std::string& out, const std::optional<std::string_view>& s) {
  if (s) append_json(out, Json(std::string(*s)));
  else out += "null";
}

void count_or_null(std::string& out, const std::optional<uint32_t>& v) {
  if (v) out += std::to_string(*v);
  else out += "null";
}

}  // namespace

// Sorting scatters the members for workloads, open loops and trace lines among the rest, so the
// same conditions are tested several times; a new member belongs at its sorted place, not at the
// end.
void append_request_line(std::string& out, const RequestPlace& place, const RequestRecord& r,
                         const OpenLoopPlace* open_loop) {
  const RequestSample& s = r.sample;
  // Members in byte order, as the JSON writer orders objects.
  out += '{';
  key(out, "answer_ttft_ms");
  optional_float(out, s.answer_ttft_ms);
  key(out, "cached_tokens");
  count_or_null(out, s.cached_tokens);
  key(out, "concurrency");
  if (place.concurrency) out += std::to_string(*place.concurrency);
  else out += "null";
  key(out, "duration_s");
  optional_float(out, place.duration_s);
  key(out, "e2e_ms");
  optional_float(out, s.e2el_ms);
  key(out, "engine_error");
  string_or_null(out, s.engine_error ? std::optional<std::string_view>(*s.engine_error) : std::nullopt);
  key(out, "failure");
  // A failure reason hides the two flags, and `over_model_length` hides `not_sent`, so a line
  // names a single cause.
  string_or_null(out, s.failure_reason      ? std::optional(failure_reason_name(*s.failure_reason))
                      : s.over_model_length ? std::optional<std::string_view>("over_model_length")
                      : s.not_sent          ? std::optional<std::string_view>("not_sent")
                                        : std::nullopt);
  key(out, "finish_reason");
  string_or_null(out, s.finish_reason ? std::optional<std::string_view>(*s.finish_reason) : std::nullopt);
  key(out, "http_status");
  if (s.http_status) out += std::to_string(*s.http_status);
  else out += "null";
  key(out, "index");
  out += std::to_string(r.index);
  // A trace line is only found through `open_loop`, which is why the `line` branches below may
  // dereference that pointer.
  const TraceLine* line = open_loop ? open_loop->trace : nullptr;
  if (line) {
    key(out, "input_length");
    out += std::to_string(line->input_length);
  }
  if (open_loop) {
    key(out, "intended_s");
    optional_float(out, open_loop->intended_s);
  }
  key(out, "itl_ms");
  out += '[';
  for (size_t i = 0; i < s.itl_ms.size(); ++i) {
    if (i) out += ',';
    optional_float(out, s.itl_ms[i]);
  }
  out += ']';
  if (line) {
    key(out, "output_length");
    out += std::to_string(line->output_length);
  }
  key(out, "output_tokens");
  out += std::to_string(s.output_tokens);
  key(out, "phase");
  append_json(out, Json(std::string(place.phase)));
  key(out, "point");
  if (place.point) out += std::to_string(*place.point);
  else out += "null";
  if (place.workload) {
    key(out, "prefix_group");
    count_or_null(out, r.workload.prefix_group);
  }
  key(out, "prompt_tokens");
  if (s.prompt_tokens) out += std::to_string(*s.prompt_tokens);
  else out += "null";
  if (open_loop) {
    key(out, "queue_ms");
    // Due at 2.000 s and sent at 2.035 s gives 35 ms; a send ahead of its time would come out
    // negative, as nothing is clamped.
    optional_float(out, (r.sent_s - open_loop->intended_s) * 1000.0);
    key(out, "rate");
    optional_float(out, open_loop->rate);
  }
  key(out, "reasoning_tokens");
  count_or_null(out, s.reasoning_tokens);
  if (line) {
    key(out, "reusable_tokens");
    count_or_null(out, open_loop->reusable_tokens);
  }
  if (!place.run.empty()) {
    key(out, "run");
    // Inserted as it stands, without escaping, so it must already be valid JSON on one line.
    out += place.run;
  }
  key(out, "sent_s");
  optional_float(out, r.sent_s);
  if (place.workload) {
    key(out, "session");
    count_or_null(out, r.workload.session);
  }
  key(out, "short_stop");
  out += s.short_stop ? "true" : "false";
  key(out, "timed_out");
  out += s.timed_out ? "true" : "false";
  key(out, "tpot_ms");
  optional_float(out, s.tpot_ms);
  if (line) {
    key(out, "trace_line");
    out += std::to_string(line->line);
  }
  key(out, "ttft_ms");
  optional_float(out, s.ttft_ms);
  if (place.workload) {
    key(out, "turn");
    count_or_null(out, r.workload.turn);
  }
  out += "}\n";
}

Result<std::unique_ptr<RequestLog>> RequestLog::open(const std::string& path, std::ostream& err) {
  // `w` empties an existing file, and `e` closes the descriptor on exec, so a child program does
  // not inherit it.
  std::FILE* f = std::fopen(path.c_str(), "we");
  if (!f) return BenchError::usage("cannot write the request log " + path + ": " + std::strerror(errno));
  // Unbuffered: every write is one of our own whole-line slices, so a failed
  // one leaves nothing behind in a stdio buffer to land after the cut.
  std::setvbuf(f, nullptr, _IONBF, 0);
  return std::unique_ptr<RequestLog>(new RequestLog(f, path, err));
}

RequestLog::~RequestLog() {
  if (file_) std::fclose(file_);
}

// The text is built once and kept in `run_`; call this before the warm-up, since `on_warmup` is
// the only writer that passes it on.
void RequestLog::log_run(std::string_view bench_version, std::string_view profile,
                         std::optional<std::string_view> objective) {
  Json run = Json::object();
  run["bench_version"] = std::string(bench_version);
  run["objective"] = objective ? Json(std::string(*objective)) : Json();
  run["profile"] = std::string(profile);
  run_.clear();
  append_json(run_, run);
}

void RequestLog::on_warmup(const std::vector<RequestRecord>& requests) {
  write({"warmup", {}, {}, {}, workload_, run_}, requests);
}

void RequestLog::on_probe(const ProbeRun& probe) {
  if (probe.request) write({"probe", {}, {}, {}, workload_}, {*probe.request});
}

void RequestLog::on_point_end(const PointInfo& point, const LadderPoint&, const std::vector<RequestRecord>& requests,
                              double duration_s) {
  write({point.phase, point.ordinal, point.concurrency, duration_s, workload_}, requests);
}

void RequestLog::on_rate_point_end(const RatePointInfo& point, const RatePoint&, const OpenLoopRun& run) {
  if (!file_) return;
  // The records are in schedule order already; a task that died sent nothing
  // that was measured, so it has no line.
  const RequestPlace place{point.phase, point.ordinal, std::nullopt, run.duration_s, workload_};
  buffer_.clear();
  for (const OpenLoopRecord& r : run.records) {
    if (!r.finished && !r.sample.not_sent) continue;  // a turn never sent still has its line
    // The record's index is also its position in the two trace lists, each checked on its own;
    // when the lists are empty, the records get neither value.
    const TraceLine* line = r.index < point.trace_lines.size() ? &point.trace_lines[r.index] : nullptr;
    const std::optional<uint32_t> reusable =
        r.index < point.trace_reusable.size() ? std::optional(point.trace_reusable[r.index]) : std::nullopt;
    const OpenLoopPlace extra{point.rate, r.intended_s, line, reusable};
    append_request_line(buffer_, place, RequestRecord{r.index, r.sent_s, r.sample, r.workload}, &extra);
    if (!flush_full_slice()) return;
  }
  flush_buffer();
}

void RequestLog::flush_buffer() {
  if (!file_) return;
  // A short write or a failed flush fails the whole slice, so `whole_bytes_` moves only past
  // complete lines. `errno` is read a few statements later, and a call added in between could
  // change the reason reported.
  bool ok = std::fwrite(buffer_.data(), 1, buffer_.size(), file_) == buffer_.size() && std::fflush(file_) == 0;
  if (ok) whole_bytes_ += buffer_.size();
  buffer_.clear();
  if (!ok) stop_after_failure(errno);
}

// If 1000 bytes were flushed whole and 300 of the next slice got through, the file is cut from
// 1300 back to 1000. The cut needs the open descriptor and so comes before the close.
void RequestLog::stop_after_failure(int e) {
  err_ << "[bench] request log: writing " << path_ << " failed (" << std::strerror(e)
       << "); no more requests are logged, the run goes on" << std::endl;
  failure_ = std::strerror(e);
  // Part of the last slice may have reached the file: a reader must not
  // meet half a line. (A FIFO or a device cannot be cut; nothing to do there.)
  const int cut = ::ftruncate(::fileno(file_), static_cast<off_t>(whole_bytes_));
  (void)cut;
  std::fclose(file_);
  file_ = nullptr;
}

std::optional<std::string> RequestLog::close() {
  if (file_) {
    // The pointer is cleared first, so the destructor does not close the stream a second time,
    // even when `fclose` fails.
    std::FILE* f = std::exchange(file_, nullptr);
    if (std::fclose(f) != 0) failure_ = std::strerror(errno);
  }
  if (!failure_) return std::nullopt;
  return "[bench] the request log " + path_ + " is incomplete: writing it failed (" + *failure_ +
         "); it ends at its last whole line";
}

// Called after a whole line is appended, so a slice ends on a line boundary and may run past the
// limit. The flush can stop the log, hence the pointer is tested after it.
bool RequestLog::flush_full_slice() {
  if (buffer_.size() >= (1u << 20)) flush_buffer();
  return file_ != nullptr;
}

void RequestLog::write(const RequestPlace& place, const std::vector<RequestRecord>& records) {
  if (!file_) return;
  // Sorts pointers, which leaves the caller's records in place and uncopied.
  std::vector<const RequestRecord*> order;
  order.reserve(records.size());
  for (const RequestRecord& r : records) order.push_back(&r);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->index < b->index; });
  buffer_.clear();
  for (const RequestRecord* r : order) {
    append_request_line(buffer_, place, *r);
    if (!flush_full_slice()) return;
  }
  flush_buffer();
}

}  // namespace corvel
