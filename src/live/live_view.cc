/*
 * Prints a run's progress on one file descriptor while the phase driver reports events. Callbacks
 * lock the shared state to write whole lines or to keep facts; between a point's start and its end
 * a timer also draws the status from the point's atomic counters. A start callback stores the
 * pointer to those counters, raises the generation and arms the timer, and the matching end
 * callback undoes this before it prints. on_run_end turns the gathered facts into the closing
 * summary. The state lives in a shared object that pending timer handlers keep alive after the
 * view is gone.
 */
#include "live/live_view.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "interrupt/interrupt.h"
#include "ladder/judgments.h"
#include "live/wording.h"
#include "live/wording_text.h"
#include "suite/v2.h"

namespace corvel::live {

namespace {

using Clock = std::chrono::steady_clock;

// Loops because write may take only part of the text, and retries when a signal interrupts it. Any
// other error, or a write of nothing, drops the rest: a broken output costs lines of the view and
// is not reported to the caller.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// True when a write to `fd` would not block now.
bool writable_now(int fd) {
  // A timeout of 0 makes poll return at once, so the caller can skip a redraw and not wait with
  // the mutex held.
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

}  // namespace

LiveOptions stderr_options(LoadProfile profile) {
  LiveOptions o;
  o.fd = 2;
  o.terminal = isatty(2) == 1;
  const char* no_colour = std::getenv("NO_COLOR");
  o.colour = o.terminal && (no_colour == nullptr || *no_colour == '\0');
  if (const char* hb = std::getenv("CORVEL_LIVE_HEARTBEAT_MS")) {
    char* end = nullptr;
    long v = std::strtol(hb, &end, 10);
    // The whole string must be a number from 10 to 3600000 ms. "500" is taken; "500ms" leaves end
    // at the m, and the default heartbeat stays.
    if (end != hb && *end == '\0' && v >= 10 && v <= 3600000) o.heartbeat = std::chrono::milliseconds(v);
  }
  o.profile = profile;
  o.events_place = interrupt::events_place();
  return o;
}

// Held by shared_ptr so that a timer handler can own it: the handler may run after LiveView is
// destroyed, on another thread, and still needs a valid mutex and generation to find out that it
// must do nothing.
struct LiveView::Shared : std::enable_shared_from_this<LiveView::Shared> {
  Shared(boost::asio::any_io_executor executor, LiveOptions o) : timer(executor), options(std::move(o)) {}

  std::mutex mu;
  boost::asio::steady_timer timer;
  LiveOptions options;
  // The running point; progress is null between points.
  const PointProgress* progress = nullptr;
  std::string phase;
  uint32_t concurrency = 0;
  std::optional<double> rate;  // set while an open-loop rate point runs
  std::vector<double> schedule;  // its instants, seconds from its clock
  std::optional<double> span_s;  // set while a trace replays
  double speedup = 1.0;
  Clock::time_point started_at{};
  // Names the current point for the timer. Each start, end and teardown raises it, and a tick that
  // carries an older value returns without drawing.
  uint64_t generation = 0;
  // True while the terminal's last line is a status without a newline, which the next lines() call
  // must erase before it writes.
  bool status_shown = false;
  RunFacts facts;
  std::optional<EfficientPoint> efficient;  // the best SLO-holding point with power measured

  // REQUIRES: mu held.
  void keep_if_most_efficient(EfficientPoint p) {
    if (!efficient || p.tokens_per_joule > efficient->tokens_per_joule) efficient = std::move(p);
  }

  // Whether the run has warned of distorted figures so far, the point that
  // just ended included (the watch judged it first).
  bool distortion_warned() const {
    return options.distortion &&
           (!options.distortion->distorted().bursty.empty() || !options.distortion->distorted().busy.empty());
  }
  void add_distortion_lines(std::vector<std::string>& out) {
    if (!options.distortion) return;
    for (std::string& l : options.distortion->take_lines()) out.push_back(std::move(l));
  }

  // REQUIRES: mu held. Writes whole lines, clearing the status line first.
  void lines(const std::vector<std::string>& text) {
    // The erase sequence and the lines are joined into one string and handed to a single write_all
    // call. With no lines at all this only clears the status, as the destructor needs.
    std::string out;
    if (status_shown) out += "\r\x1b[2K";
    status_shown = false;
    for (const std::string& l : text) out += l + "\n";
    write_all(options.fd, out);
  }

  // Since the point began; an open-loop point counts from its clock once set,
  // so that the time left matches its schedule.
  double elapsed_s() const {
    // A clock_ns of 0 means that the clock is not set yet; then, and for a closed loop, the time
    // counts from started_at. progress must not be null when a rate is set.
    const int64_t clock = rate ? progress->clock_ns.load(std::memory_order_relaxed) : 0;
    const Clock::time_point from = clock ? Clock::time_point(std::chrono::nanoseconds(clock)) : started_at;
    return std::max(0.0, std::chrono::duration<double>(Clock::now() - from).count());
  }

  // Open loop: the requests whose instant has passed, sent or not.
  uint64_t due_by_now() const {
    if (!rate || progress->clock_ns.load(std::memory_order_relaxed) == 0) return 0;
    const double t = elapsed_s();
    // upper_bound finds the first instant after t, so its position is the number of instants at or
    // before t: with 0, 0.5 and 1.0 at t = 0.5 it is 2. The schedule must be in ascending order.
    return static_cast<uint64_t>(std::upper_bound(schedule.begin(), schedule.end(), t) - schedule.begin());
  }

  // Zero becomes absent, so that status_text counts requests for a run without conversations.
  std::optional<uint64_t> conversations_started() const {
    const uint64_t n = progress->conversations.load(std::memory_order_relaxed);
    return n ? std::optional<uint64_t>(n) : std::nullopt;
  }

  StatusFigures figures() const {
    return StatusFigures{.phase = phase,
                         .concurrency = concurrency,
                         .rate = rate,
                         .span_s = span_s,
                         .speedup = speedup,
                         .total = progress->total.load(std::memory_order_relaxed),
                         .due = due_by_now(),
                         .started = progress->started.load(std::memory_order_relaxed),
                         .conversations_started = conversations_started(),
                         .finished = progress->finished.load(std::memory_order_relaxed),
                         .failed = progress->failed.load(std::memory_order_relaxed),
                         .output_tokens = progress->output_tokens.load(std::memory_order_relaxed),
                         .elapsed_s = elapsed_s(),
                         .median_ttft_ms = progress->ttft_ms.quantile(0.5),
                         .median_tpot_ms = progress->tpot_ms.quantile(0.5)};
  }

  // A point ended: no more status lines for it, and no tick already queued
  // may draw one. REQUIRES: mu held.
  void end_point() {
    // The counters belong to the caller, so the pointer is dropped as soon as the point ends.
    // Cancelling does not recall a handler that is already queued with success; the raised
    // generation makes that one return.
    progress = nullptr;
    ++generation;
    timer.cancel();
  }

  // REQUIRES: mu held.
  void arm() {
    timer.expires_after(options.terminal ? options.redraw : options.heartbeat);
    timer.async_wait([self = shared_from_this(), gen = generation](boost::system::error_code ec) {
      if (!ec) self->tick(gen);
    });
  }

  void tick(uint64_t gen) {
    std::lock_guard lock(mu);
    // Checked under the mutex, so a point cannot end between this test and the reads of its
    // counters.
    if (gen != generation || progress == nullptr) return;
    if (options.terminal) {
      if (writable_now(options.fd)) {
        winsize ws{};
        // One column less than the width, so the text does not reach the edge and wrap, which a
        // carriage return could not undo: 120 columns leave 119. 79 is used when the size cannot
        // be read or is at most 1.
        size_t columns = ioctl(options.fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col - 1 : 79;
        write_all(options.fd, "\r\x1b[2K" + fit_status(status_text(figures(), Style{options.colour}), columns));
        status_shown = true;
      }
    } else if (writable_now(options.fd)) {
      write_all(options.fd, "[bench] " + status_text(figures()) + "\n");
    }
    arm();
  }
};

LiveView::LiveView(boost::asio::any_io_executor executor, LiveOptions options)
    : shared_(std::make_shared<Shared>(std::move(executor), std::move(options))) {
  shared_->facts.open_loop = shared_->options.open_loop;
  shared_->facts.workload = shared_->options.workload;
}

// Teardown follows the same steps as a point's end: a tick still queued sees a new generation and
// returns, and a status line left on the terminal is erased.
LiveView::~LiveView() {
  std::lock_guard lock(shared_->mu);
  ++shared_->generation;
  shared_->progress = nullptr;
  shared_->timer.cancel();
  if (shared_->status_shown) shared_->lines({});
}

void LiveView::on_warmup(const std::vector<RequestRecord>& requests) {
  std::lock_guard lock(shared_->mu);
  shared_->lines({warmup_line(requests)});
}

void LiveView::on_probe(const ProbeRun& probe) {
  std::lock_guard lock(shared_->mu);
  shared_->lines(probe_lines(probe, suite::v2::caps(shared_->options.profile).ttft_ms));
}

void LiveView::on_ladder_plan(const std::vector<uint32_t>& order, size_t opening, bool search) {
  std::lock_guard lock(shared_->mu);
  shared_->lines({ladder_plan_line(order, opening, search)});
}

void LiveView::on_ladder_stop(const LadderStopInfo& stop) {
  if (stop.reason != LadderStop::plateau) return;
  std::lock_guard lock(shared_->mu);
  shared_->lines({plateau_line(stop)});
}

void LiveView::on_bisection_step(uint32_t step, uint32_t holds, uint32_t fails, uint32_t concurrency) {
  std::lock_guard lock(shared_->mu);
  shared_->lines({bisection_line(step, suite::v2::kSloBisectionMaxSteps, holds, fails, concurrency)});
}

void LiveView::on_repeat(uint32_t index, uint32_t count, uint32_t concurrency) {
  std::lock_guard lock(shared_->mu);
  shared_->lines({repeat_line(index, count, concurrency)});
}

void LiveView::on_point_start(const PointInfo& point, const PointProgress& progress) {
  const std::string where = std::string(point.phase) + " c=" + std::to_string(point.concurrency);
  // The text says which point was running, in case the run is cut now; on_point_end clears it.
  interrupt::set_cut_point(where + " (" + std::to_string(point.num_prompts) +
                           " requests) was cut; it has no point event");
  std::lock_guard lock(shared_->mu);
  Shared& s = *shared_;
  s.progress = &progress;
  s.phase = std::string(point.phase);
  s.concurrency = point.concurrency;
  s.rate.reset();
  s.span_s.reset();
  s.started_at = Clock::now();
  ++s.generation;
  if (!s.options.terminal)
    s.lines({"[bench] " + where + ": sending " + std::to_string(point.num_prompts) + " requests, " +
             std::to_string(point.concurrency) + " at a time"});
  s.arm();
}

void LiveView::on_point_end(const PointInfo& point, const LadderPoint& result,
                            const std::vector<RequestRecord>& requests, double /*duration_s*/) {
  interrupt::set_cut_point("");
  std::optional<rules::EngineFigures> engine;
  // Fetched before the mutex is taken, so a tick is not held up by it.
  if (shared_->options.server_metrics) engine = shared_->options.server_metrics->finish_point(point.phase, point.ordinal);
  std::lock_guard lock(shared_->mu);
  Shared& s = *shared_;
  // Ends the status first: from here on a queued tick draws nothing below the end line.
  s.end_point();
  const std::optional<double> tokens_per_s = result.metrics.is_object() ? point_throughput(result.metrics)
                                                                         : std::nullopt;
  std::string energy;
  if (num(result.metrics, "completed").value_or(0) > 0) energy = energy_text(tokens_per_s, result.power.avg_w);
  // The dereferences below rely on energy_text returning text only when both throughput and power
  // are present. Only points that hold the SLO compete for the most efficient one.
  if (!energy.empty() && slo_holds_at(result.metrics) == true)
    s.keep_if_most_efficient({std::string(point.phase) + " c=" + std::to_string(point.concurrency),
                              *tokens_per_s / *result.power.avg_w, *tokens_per_s, *result.power.avg_w});
  // Points at the same concurrency add up here, while prompts keeps the latest value. Two points
  // of 100 requests at c=8 with 2 and 1 failures give requests 200, failed 3 and prompts 100.
  RunFacts::PointShare& share = s.facts.closed_points[point.concurrency];
  const uint64_t completed = static_cast<uint64_t>(num(result.metrics, "completed").value_or(0));
  // result.num_prompts leaves out turns a conversation ended before the model length.
  share.requests += result.num_prompts;
  // min keeps the unsigned subtraction from wrapping if more requests completed than num_prompts
  // says.
  share.failed += result.num_prompts - std::min<uint64_t>(completed, result.num_prompts);
  share.prompts = result.num_prompts;
  uint64_t not_sent = 0, over_length = 0;
  for (const RequestRecord& r : requests) {
    over_length += r.sample.over_model_length;
    // A request over the model length is counted there alone, so no request is in both counts.
    not_sent += r.sample.not_sent && !r.sample.over_model_length;
  }
  std::vector<std::string> out{point_end_line(point.phase, result, Style{s.options.colour}, not_sent, over_length) +
                               energy + engine_end_text(engine, broken_bounds(result), s.distortion_warned())};
  for (std::string& l : failure_lines(requests)) out.push_back(std::move(l));
  s.add_distortion_lines(out);
  s.lines(out);
}

void LiveView::on_capacity(const KvCapacity& capacity) {
  std::lock_guard lock(shared_->mu);
  shared_->lines({capacity_line(capacity)});
}

void LiveView::on_rate_point_start(const RatePointInfo& point, const PointProgress& progress) {
  const std::string where = std::string(point.phase) +
                            (std::isfinite(point.rate) ? " rate=" + text::rate_text(point.rate) + "/s" : " all at once");
  interrupt::set_cut_point(where + " (" + std::to_string(point.requests) +
                           (point.turns > 1 ? " conversations" : " requests") + ") was cut; it has no rate_point event");
  std::lock_guard lock(shared_->mu);
  Shared& s = *shared_;
  s.facts.open_loop = true;
  s.progress = &progress;
  s.phase = std::string(point.phase);
  s.concurrency = 0;
  s.rate = point.rate;
  s.schedule.assign(point.offsets_s.begin(), point.offsets_s.end());
  const bool trace = !point.trace_lines.empty();
  // A trace lasts until its last instant, and this span makes status_text show the position in the
  // trace in place of a time left.
  s.span_s = trace && !s.schedule.empty() ? std::optional(s.schedule.back()) : std::nullopt;
  s.speedup = point.speedup;
  s.started_at = Clock::now();
  ++s.generation;
  if (!s.options.terminal) {
    s.lines({trace ? trace_start_line(point.requests, s.span_s.value_or(0), point.speedup, point.rate,
                                      point.max_concurrency)
                   : rate_start_line(point.phase, point.rate, point.requests, point.max_concurrency, point.turns)});
  }
  s.arm();
}

void LiveView::on_rate_point_end(const RatePointInfo& point, const RatePoint& record, const OpenLoopRun& run) {
  interrupt::set_cut_point("");
  std::optional<rules::EngineFigures> engine;
  if (shared_->options.server_metrics) engine = shared_->options.server_metrics->finish_point(point.phase, point.ordinal);
  std::lock_guard lock(shared_->mu);
  Shared& s = *shared_;
  s.end_point();
  // Set for a trace only; its presence makes summary_lines report the replay's verdict rather than
  // the highest rate.
  if (!point.trace_lines.empty()) s.facts.trace_slo_holds = record.slo_holds;
  // In a run of conversations the turns are the requests, so turns_sent is preferred to sent when
  // present.
  s.facts.rate_requests_sent += record.turns_sent.value_or(record.sent);
  std::string energy;
  if (record.completed > 0) energy = energy_text(record.output_throughput, record.avg_power_w);
  if (!energy.empty() && record.slo_holds)
    s.keep_if_most_efficient({std::string(point.phase) + (std::isfinite(point.rate)
                                                             ? " rate=" + text::rate_text(point.rate) + "/s"
                                                             : " all at once"),
                              record.output_throughput / *record.avg_power_w, record.output_throughput,
                              *record.avg_power_w});
  uint64_t over_length = 0;
  for (const OpenLoopRecord& r : run.records) over_length += r.sample.over_model_length;
  std::vector<std::string> out{rate_point_end_line(point.phase, point.requests, record, Style{s.options.colour},
                                                   over_length) +
                               energy + engine_end_text(engine, broken_bounds(record), s.distortion_warned())};
  for (std::string& l : failure_lines(run.records)) out.push_back(std::move(l));
  s.add_distortion_lines(out);
  s.lines(out);
}

void LiveView::on_result_written(const Json& environment) {
  std::lock_guard lock(shared_->mu);
  shared_->facts.environment = environment;
}

void LiveView::on_run_summary(const RunSummary& summary) {
  std::lock_guard lock(shared_->mu);
  shared_->facts.summary = summary;
}

void LiveView::on_run_end(const Result<RunOutcome>& outcome) {
  std::lock_guard lock(shared_->mu);
  // A fault can end the run in the middle of a point, which then never ends:
  // its counters are not to be read past this call.
  shared_->end_point();
  // Read at the end so that the totals cover the whole run.
  if (shared_->options.distortion) shared_->facts.distorted = shared_->options.distortion->distorted();
  if (shared_->options.client) shared_->facts.connections = shared_->options.client->connection_counts();
  std::vector<std::string> summary = summary_lines(outcome, shared_->facts, shared_->options.events_place);
  // Before the line that says where the events went, which ends the summary.
  if (outcome.ok() && shared_->efficient && !summary.empty())
    summary.insert(summary.end() - 1, efficient_point_line(*shared_->efficient));
  shared_->lines(summary);
}

}  // namespace corvel::live
