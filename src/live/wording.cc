/*
 * Turns measurements into the text of the live view: point end lines, explained failures, phase
 * announcements, the redrawn status and the closing summary. The functions take records and return
 * strings without printing or keeping anything; the view joins and writes the results. Parts
 * within a line are joined by a common separator, which fit_status relies on when it shortens a
 * status by whole parts. Optional figures add their part only when present, so a line shrinks with
 * the data. The order of lines can matter to the caller: on_run_end inserts one before the last
 * that summary_lines returns.
 */
#include "live/wording.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "generator/stream.h"
#include "ladder/judgments.h"
#include "ladder/summary.h"
#include "live/wording_text.h"
#include "rules/failed_share.h"
#include "suite/v2.h"

namespace corvel::live {

using namespace text;
namespace v2 = suite::v2;

// Precision falls as the value grows: 0.4 gives "0.40 ms", 7.5 gives "7.5 ms", 250 gives "250 ms"
// and 12300 gives "12.3 s". Seconds start at 10000 ms, so 9999 still prints in milliseconds. NaN
// and infinity give "?".
std::string ms_text(double ms) {
  if (!std::isfinite(ms)) return "?";
  if (ms >= 10000) return fixed(ms / 1000.0, 1) + " s";
  if (ms >= 100) return fixed(ms, 0) + " ms";
  if (ms >= 1) return fixed(ms, 1) + " ms";
  return fixed(ms, 2) + " ms";
}

// Rounds to whole seconds before splitting, so the seconds cannot come out as 60: 59.6 gives 1:00,
// and 3725 gives 1:02:05. Hours appear from 3600 s on. Negative and non-finite input counts as 0,
// because it has no meaningful unsigned value.
std::string clock_text(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  auto s = static_cast<uint64_t>(std::llround(seconds));
  char buf[48];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return buf;
}

// The first matching cause wins. A request that was not sent is handled before the failure
// reasons, and an error the engine reported inside the stream comes before the switch, since its
// own words say more than the category. first_token_budget_ms must already include the extra 0.5 s
// that the text mentions, as in probe_lines, which passes budget_ms + 500.
std::string explain_failure(const RequestSample& s, std::optional<double> first_token_budget_ms) {
  const double limit_s = std::chrono::duration<double>(kRequestLimit).count();
  if (s.over_model_length) return "not sent: with the answers so far, it would pass the engine's model length";
  if (s.not_sent) return "not sent: an earlier turn of its conversation failed";
  if (!s.failure_reason) return "no failure";
  if (s.engine_error) return "the engine reported an error mid-stream: " + escaped(*s.engine_error, 200);
  switch (*s.failure_reason) {
    case RequestFailureReason::http_error: {
      std::string out = "HTTP " + (s.http_status ? count(*s.http_status) : std::string("error"));
      if (s.error_body && !s.error_body->empty()) out += ": \"" + escaped(*s.error_body, 200) + "\"";
      else out += " with an empty body";
      return out;
    }
    case RequestFailureReason::connection_failed:
      if (s.os_error) return "could not connect to the engine: " + escaped(*s.os_error, 200);
      return "could not connect to the engine or send the request";
    case RequestFailureReason::first_token_timeout:
      if (first_token_budget_ms)
        return "the first-token deadline passed: no token within " + ms_text(*first_token_budget_ms) +
               " (the probe's budget plus 0.5 s)";
      return "the first-token deadline passed: no token within the " + fixed(limit_s, 0) + " s request limit";
    case RequestFailureReason::decode_timeout:
      return "the stream went silent for the whole " + fixed(limit_s, 0) + " s request limit after " +
             plural(s.output_tokens, "token", "tokens");
    case RequestFailureReason::empty_response:
      return "the stream ended without a single token" +
             (s.finish_reason ? " (finish_reason \"" + escaped(*s.finish_reason, 40) + "\")" : std::string());
    case RequestFailureReason::connection_interrupted:
      return s.no_first_token ? std::string("the connection broke before the first token")
                              : "the connection broke after " + plural(s.output_tokens, "token", "tokens") +
                                    ", before the stream ended";
    case RequestFailureReason::invalid_completion: {
      // The order of the tests below matters: too many tokens is reported whatever the
      // finish_reason, and a missing finish_reason must be caught before it is dereferenced. A
      // max_tokens of 0 means no known budget: the text leaves it out and the first test is
      // skipped. With 256 allowed and 300 received the first test applies.
      const uint32_t got = s.output_tokens, want = s.max_tokens;
      const std::string budget = want ? " for max_tokens " + count(want) : std::string();
      if (want && got > want)
        return "the engine sent " + count(got) + " tokens" + budget +
               ", so it does not honour the output budget (max_tokens, min_tokens/ignore_eos)";
      if (!s.finish_reason)
        return "the stream ended after " + count(got) + " tokens" + budget +
               " without a finish_reason, so the engine does not honour min_tokens/ignore_eos";
      if (*s.finish_reason == "length")
        return "the engine reported finish_reason \"length\" after " + count(got) + " tokens" + budget;
      if (*s.finish_reason == "stop" || *s.finish_reason == "eos_token" || *s.finish_reason == "stop_sequence")
        return "the engine stopped (finish_reason \"" + *s.finish_reason + "\") after " + count(got) + " tokens" +
               budget;
      return "the engine ended with an unknown finish_reason \"" + escaped(*s.finish_reason, 40) + "\" after " +
             count(got) + " tokens" + budget;
    }
  }
  return std::string(failure_reason_name(*s.failure_reason));
}

std::string point_end_line(std::string_view phase, const LadderPoint& point, const Style& style, uint64_t not_sent,
                           uint64_t over_length) {
  const Json& m = point.metrics;
  const uint64_t completed = static_cast<uint64_t>(num(m, "completed").value_or(0));
  const uint64_t prompts = point.num_prompts;
  std::string line = "[bench] " + std::string(phase) + " c=" + count(point.concurrency) + ": ";
  line += ok_count_text(completed, prompts, m, not_sent, over_length);
  const std::optional<double> ttft = num(m, "p99_ttft_ms"), tpot = num(m, "p99_tpot_ms");
  if (ttft) line += std::string(kSep) + bound_text("p99 TTFT", *ttft, v2::kSloTtftMs);
  if (tpot) line += std::string(kSep) + bound_text("p99 TPOT", *tpot, v2::kSloTpotMs);
  line += kSep;
  // Latency is judged on completed requests only: beside many failures it
  // is not the point's verdict.
  const std::optional<bool> holds = slo_holds_at(m);
  // The difference is clamped so that a completed count above prompts gives 0 failures and not a
  // huge unsigned number. With 100 prompts and 70 completed, 30 failures of 100 go to the rule,
  // which decides whether there is something to show.
  const std::optional<std::string> failed = rules::failed_beside_verdict(prompts - std::min(completed, prompts), prompts);
  if (holds == true && failed) line += painted(*failed, "33", style);
  else line += verdict_text(holds, "p99 TTFT", ttft, tpot, completed, ")", style);
  if (completed > 0) {
    if (std::optional<double> t = point_throughput(m)) line += std::string(kSep) + fixed(*t, 0) + " tok/s";
    if (point.power.avg_w) line += std::string(kSep) + fixed(*point.power.avg_w, 0) + " W";
  }
  return line;
}

namespace {

// Works for closed-loop and open-loop records alike, as both have an index and a sample. A request
// without a failure_reason is not listed, even if it is not ok. Counting goes on past the limit
// for the closing line: 12 failures with shown = 5 give five lines and then "7 more failed
// requests".
template <typename Record>
std::vector<std::string> failures_of(const std::vector<Record>& requests, size_t shown) {
  std::vector<std::string> out;
  uint64_t failed = 0;
  for (const Record& r : requests) {
    if (r.sample.ok || !r.sample.failure_reason) continue;
    if (++failed <= shown) out.push_back("[bench]   request " + count(r.index) + ": " + explain_failure(r.sample));
  }
  if (failed > shown)
    out.push_back("[bench]   and " + plural(failed - shown, "more failed request", "more failed requests"));
  return out;
}

}  // namespace

std::vector<std::string> failure_lines(const std::vector<RequestRecord>& requests, size_t shown) {
  return failures_of(requests, shown);
}

std::vector<std::string> failure_lines(const std::vector<OpenLoopRecord>& requests, size_t shown) {
  return failures_of(requests, shown);
}

// Splits the order into the opening points and the ones after them. For 1, 64, 2, 4 with opening 2
// the line names 1 and 64 first, then 2 and 4. Without a search, or with nothing left, the second
// list is dropped; min keeps opening within the vector.
std::string ladder_plan_line(const std::vector<uint32_t>& order, size_t opening, bool search) {
  std::vector<uint32_t> first(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min(opening, order.size())));
  std::vector<uint32_t> rest(order.begin() + static_cast<std::ptrdiff_t>(first.size()), order.end());
  std::string line = "[bench] ladder: concurrency " + concurrency_list(first);
  if (!search || rest.empty()) return line + (search ? ", then the search" : "");
  return line + ", then " + concurrency_list(rest) + " while throughput still grows by " +
         fixed(v2::kLadderPlateauGain * 100, 0) + " % (it may stop at a plateau)";
}

std::string plateau_line(const LadderStopInfo& stop) {
  std::string line = "[bench] ladder stopped at c=" + count(stop.concurrency) + ": a plateau";
  // The comparison needs both throughputs, and a ceiling above 0. The share is one minus the
  // plateau gain: a gain of 0.05 would print 95 %.
  if (stop.throughput && stop.ceiling_throughput && *stop.ceiling_throughput > 0)
    line += ", its " + fixed(*stop.throughput, 0) + " tok/s already at least " +
            fixed((1.0 - v2::kLadderPlateauGain) * 100, 0) + " % of the " + fixed(*stop.ceiling_throughput, 0) +
            " tok/s at the highest concurrency, c=" + count(stop.ceiling);
  return line;
}

std::string bisection_line(uint32_t step, uint32_t max_steps, uint32_t holds, uint32_t fails, uint32_t concurrency) {
  std::string line = "[bench] bisection step " + count(step) + " of at most " + count(max_steps) + ": ";
  // 0 stands for no such concurrency yet, both for holds and for fails.
  line += holds ? "SLO holds at c=" + count(holds) : std::string("no concurrency holds the SLO yet");
  line += fails ? ", fails at c=" + count(fails) : std::string(", none fails yet");
  return line + "; measuring c=" + count(concurrency);
}

std::string repeat_line(uint32_t index, uint32_t count_, uint32_t concurrency) {
  return "[bench] repeat " + count(index) + " of " + count(count_) + " at c=" + count(concurrency) +
         " (the point measured before counts as the first)";
}

std::string capacity_line(const KvCapacity& c) {
  if (!c.kv_tokens && !c.seats_at_profile)
    return "[bench] capacity: the engine did not report its cache configuration, so none is known";
  std::string line = "[bench] capacity: ";
  if (c.kv_tokens) line += "the KV cache holds " + fixed(*c.kv_tokens, 0) + " tokens";
  if (c.kv_capacity)
    line += (c.kv_tokens ? ": " : "") + fixed(*c.kv_capacity, 0) + " sequences of the model's full length (kv_capacity)";
  if (c.seats_at_profile)
    line += (c.kv_capacity ? ", " : c.kv_tokens ? ": " : "") + std::string("about ") + fixed(*c.seats_at_profile, 0) +
            " requests of this profile at once";
  return line;
}

std::string warmup_line(const std::vector<RequestRecord>& requests) {
  uint64_t ok = 0;
  const RequestRecord* first_failed = nullptr;
  for (const RequestRecord& r : requests) {
    if (r.sample.ok) ++ok;
    else if (!first_failed) first_failed = &r;
  }
  std::string line = "[bench] warm-up: " + count(ok) + " of " + count(requests.size()) + " untimed requests answered";
  if (first_failed) line += "; the first failure: " + explain_failure(first_failed->sample);
  return line;
}

std::vector<std::string> probe_lines(const ProbeRun& probe, double budget_ms) {
  std::vector<std::string> out;
  // Null when the probe has no request record; the uses below check it and fall back on a shorter
  // text.
  const RequestSample* s = probe.request ? &probe.request->sample : nullptr;
  if (!probe.outcome.ok()) {
    // A failed request explains more than the outcome's error, so the error is shown only when the
    // request is missing or ok. 500 ms is added because explain_failure words its deadline as the
    // budget plus 0.5 s.
    out.push_back("[bench] probe failed: " +
                  (s && !s->ok ? explain_failure(*s, budget_ms + 500) : probe.outcome.error().display()));
    return out;
  }
  const ProbeOutcome& o = *probe.outcome;
  if (!o.result) {
    out.push_back("[bench] probe failed: " + (s ? explain_failure(*s, budget_ms + 500) : std::string("no request")));
    return out;
  }
  const ProbeResult& r = *o.result;
  // Tested before the first token, so refused images are not reported as a missing token.
  if (r.profile_unavailable) {
    out.push_back("[bench] probe: the engine refused image input" +
                  (s ? " (" + explain_failure(*s) + ")" : std::string()));
  } else if (!r.ttft_ms) {
    out.push_back("[bench] probe: no first token" + (s ? ": " + explain_failure(*s, budget_ms + 500) : std::string()));
  } else {
    std::string line = "[bench] probe: first token in " + ms_text(*r.ttft_ms) + " (budget " + ms_text(budget_ms) +
                       "), " + plural(r.output_tokens, "token", "tokens");
    if (r.itl_ms) line += ", mean ITL " + ms_text(*r.itl_ms);
    out.push_back(line);
  }
  return out;
}

namespace {

// How much of `text` fits in `columns` terminal columns: the bytes (escape
// sequences whole, no code point split) and the columns they take, counting
// code points outside escape sequences.
struct Fit {
  size_t bytes = 0, columns = 0;
};
// Escape sequences are taken to end at m, as colour sequences do, and count no columns. UTF-8
// continuation bytes (10xxxxxx) count nothing either, and the loop stops only at the start of a
// code point that no longer fits, so the bytes of the last one stay together. For "a×b" and 2
// columns it gives 3 bytes, as × takes two.
Fit fit(std::string_view text, size_t columns) {
  Fit f;
  bool in_escape = false;
  for (; f.bytes < text.size(); ++f.bytes) {
    const auto c = static_cast<unsigned char>(text[f.bytes]);
    if (in_escape) {
      in_escape = c != 'm';
      continue;
    }
    if (c == 0x1b) {
      in_escape = true;
      continue;
    }
    if ((c & 0xc0) != 0x80) {
      // Stopping here, and not as soon as the limit is reached, lets a colour reset right after
      // the last visible character stay in the cut.
      if (f.columns == columns) break;
      ++f.columns;
    }
  }
  return f;
}

size_t columns_of(std::string_view text) { return fit(text, std::string_view::npos).columns; }

// `text` cut at `columns` columns, keeping escape sequences whole.
std::string cut_to(std::string_view text, size_t columns) { return std::string(text.substr(0, fit(text, columns).bytes)); }

}  // namespace

// Drops whole parts from the right until the rest fits, so the figures at the front survive
// longest. Only when a single part is still too wide is it cut within the text.
std::string fit_status(std::string_view text, size_t columns) {
  std::string_view kept = text;
  while (columns_of(kept) > columns) {
    const size_t sep = kept.rfind(kSep);
    if (sep == std::string_view::npos || sep == 0) break;
    kept = kept.substr(0, sep);
  }
  if (columns_of(kept) <= columns) return std::string(kept);  // whole parts keep their colours closed
  std::string out = cut_to(kept, columns);
  // The cut may have removed the sequence that ends a colour; without a reset it would run on into
  // later output.
  if (out.find('\x1b') != std::string::npos) out += "\x1b[0m";
  return out;
}

// The order of the parts matters, since fit_status drops them from the right: the point's name and
// progress stay longest, and the token speed goes first.
std::string status_text(const StatusFigures& f, const Style& style) {
  std::string where = std::string(f.phase);
  if (f.span_s) {
    if (f.speedup != 1.0) where += " " + rate_text(f.speedup) + "×";
  } else {
    where += f.rate ? " rate=" + rate_text(*f.rate) + "/s" : " c=" + count(f.concurrency);
  }
  std::string t = painted(where, "1", style);
  // An open-loop point sends on its schedule whatever the answers do, so what
  // it has sent tells how far it is; a closed loop is as far as its answers.
  // Due and total count the schedule's instants: conversations, in a run of them.
  const uint64_t scheduled = f.conversations_started.value_or(f.started);
  t += std::string(kSep) + (f.rate ? count(scheduled) + "/" + count(f.total) + " sent"
                                   : count(f.finished) + "/" + count(f.total) + " done");
  // The two counters are read one after the other while requests go on, so finished can appear
  // ahead of started; 0 is shown then.
  t += std::string(kSep) + count(f.started >= f.finished ? f.started - f.finished : 0) + " in flight";
  // With 120 instants passed and 100 sent, 20 are waiting; the comparison keeps the unsigned
  // difference from wrapping.
  if (f.rate && f.due > scheduled) t += std::string(kSep) + count(f.due - scheduled) + " waiting to be sent";
  if (f.failed) t += std::string(kSep) + painted(count(f.failed) + " failed", "31", style);
  if (f.span_s) {
    // A trace sends on its own instants: how far through them it is.
    t += std::string(kSep) + clock_text(f.elapsed_s) + " of " + clock_text(*f.span_s);
  } else {
    t += std::string(kSep) + clock_text(f.elapsed_s) + " elapsed";
  }
  if (f.span_s) {
  } else if (f.rate) {
    // The sending window is total / rate: 600 requests at 10/s take 60 s, so 45 s in shows 0:15
    // left. An infinite rate gives a window of 0 and no estimate.
    const double window_s = static_cast<double>(f.total) / *f.rate;
    if (f.started < f.total && window_s > f.elapsed_s)
      t += std::string(kSep) + "~" + clock_text(window_s - f.elapsed_s) + " left";
  } else if (f.finished > 0 && f.total > f.finished && f.elapsed_s > 0) {
    // Assumes the pace so far goes on: 40 of 100 done in 20 s is 2/s, so the 60 left take 0:30.
    double rate = static_cast<double>(f.finished) / f.elapsed_s;
    t += std::string(kSep) + "~" + clock_text(static_cast<double>(f.total - f.finished) / rate) + " left";
  }
  if (f.median_ttft_ms) t += std::string(kSep) + "TTFT p50 " + ms_text(*f.median_ttft_ms);
  if (f.median_tpot_ms) t += std::string(kSep) + "TPOT p50 " + ms_text(*f.median_tpot_ms);
  if (f.elapsed_s > 0 && f.output_tokens > 0)
    t += std::string(kSep) + fixed(static_cast<double>(f.output_tokens) / f.elapsed_s, 0) + " tok/s";
  return t;
}

namespace {

// The highest rate that held the SLO and the peak throughput of an open-loop run.
std::string open_loop_summary(const RunSummary& s) {
  std::string line = "[bench] run ended: status ok";
  if (s.max_rate_slo)
    line += "; the SLO holds up to " + rate_text(*s.max_rate_slo) + " requests/s (max_rate_slo)";
  else
    line += "; no measured rate holds the SLO (max_rate_slo is null)";
  if (s.peak_tokens_per_s)
    line += "; peak " + fixed(*s.peak_tokens_per_s, 0) + " output tok/s at " + rate_text(s.peak_at_rate) + "/s";
  return line;
}

}  // namespace

std::string connections_line(const ConnectionCounts& c, const RunFacts& f) {
  std::string line = "[bench] connections: " + count(c.opened) + " opened (warm-up and probe included" +
                     (c.spares > 0 ? ", and " + count(c.spares) + " spares the pacer opened ahead of need)" : ")");
  // closed_points is ordered by concurrency, so its last key is the highest one measured. A run
  // without entries there is described by the requests its rate points sent.
  if (!f.closed_points.empty())
    line += " for at most " + plural(f.closed_points.rbegin()->first, "stream", "streams") + " at once";
  else if (f.rate_requests_sent > 0)
    line += " for " + plural(f.rate_requests_sent, "request", "requests");
  if (c.unended == 0 && c.close_asked == 0) return line + "; none given up after a whole answer";
  std::string why;
  if (c.unended > 0)
    why = count(c.unended) + " because the message did not end within " +
          count(static_cast<uint64_t>(kMessageEndGrace.count())) + " ms of the stream's [DONE]";
  if (c.close_asked > 0)
    why += (why.empty() ? "" : ", ") + count(c.close_asked) + " because the engine asked to close";
  line += "; given up after an answer: " + why + " (the next request on each paid a connect inside its TTFT)";
  if (c.unended >= kUnendedBeforeGivingUp)
    line += "; after " + count(kUnendedBeforeGivingUp) +
            " unended messages the client stopped waiting and closed each later connection at its [DONE]";
  return line;
}

// After a failed outcome a single line is returned. Otherwise the order is fixed: the run's
// status, its warnings, distortion, connections, environment, and last the place of the events,
// which on_run_end relies on when it inserts a line before it. Every outcome in the switch must
// add at least one line, because the workload is appended to the first.
std::vector<std::string> summary_lines(const Result<RunOutcome>& outcome, const RunFacts& facts,
                                       std::string_view events_place) {
  std::vector<std::string> out;
  const std::string where = "[bench] the event lines went to " + std::string(events_place);
  if (!outcome.ok()) {
    // substr(8) drops the leading "[bench] ", which is 8 characters, as the text continues a line
    // that already has it.
    out.push_back("[bench] run ended without a result; " + where.substr(8));
    return out;
  }
  const std::string_view result_event = facts.open_loop ? "open_loop_result" : "result";
  switch (*outcome) {
    case RunOutcome::disqualified:
      out.push_back("[bench] run ended: status disqualified (the reason is in the " + std::string(result_event) +
                    " event)");
      break;
    case RunOutcome::dominated:
      out.push_back("[bench] run ended early: status dominated, its bound cannot beat the incumbent's figure");
      break;
    case RunOutcome::ok:
      // Tested before open_loop, which is also set for a trace and would choose the wording about
      // rates.
      if (facts.trace_slo_holds) {
        const RunSummary run = facts.summary.value_or(RunSummary{});
        std::string line = std::string("[bench] run ended: status ok; the trace's replay ") +
                           (*facts.trace_slo_holds ? "holds" : "does not hold") + " the SLO";
        if (run.peak_tokens_per_s) line += "; " + fixed(*run.peak_tokens_per_s, 0) + " output tok/s";
        out.push_back(line);
        break;
      }
      if (facts.open_loop) {
        out.push_back(open_loop_summary(facts.summary.value_or(RunSummary{})));
        break;
      }
      const RunSummary run = facts.summary.value_or(RunSummary{});
      const LadderSummary s = run.ladder.value_or(LadderSummary{});
      std::string line = "[bench] run ended: status ok";
      if (s.c_slo_max) {
        const auto at = facts.closed_points.find(*s.c_slo_max);
        const RunFacts::PointShare share = at == facts.closed_points.end() ? RunFacts::PointShare{} : at->second;
        const std::optional<std::string> failed = rules::failed_beside_verdict(share.failed, share.requests);
        // c_slo_max is judged on the latency of completed requests, so a notable share of failures
        // at that point changes the wording.
        if (failed) line += "; c_slo_max is c=" + count(*s.c_slo_max) + " on latency alone: " + *failed + " there";
        else line += "; the SLO holds up to c=" + count(*s.c_slo_max) + " (c_slo_max)";
        if (std::optional<std::string> bounded = rules::bounded_by_prompts(*s.c_slo_max, share.prompts))
          line += " (" + *bounded + ")";
      } else {
        line += "; no measured concurrency holds the SLO";
      }
      // summarize_ladder can report a goodput of 0 without a concurrency; nothing is printed then.
      if (s.goodput_rps && s.goodput_concurrency)
        line += "; goodput " + fixed(*s.goodput_rps, 2) + " requests/s at c=" + count(*s.goodput_concurrency);
      if (s.tokens_per_sec_multi) line += "; peak " + fixed(*s.tokens_per_sec_multi, 0) + " output tok/s";
      if (s.kv_capacity) line += "; KV capacity " + fixed(*s.kv_capacity, 0) + " full-length sequences";
      out.push_back(line);
      if (run.failed_points > 0)
        out.push_back("[bench] warning: " + plural(run.failed_points, "point", "points") +
                      " completed no request; the ladder stopped there");
      if (s.error_rate_max && *s.error_rate_max > 0)
        out.push_back("[bench] warning: up to " + fixed(*s.error_rate_max * 100, 1) +
                      " % of a point's requests failed");
      break;
  }
  // The run's line says what traffic its figures are of.
  if (!facts.workload.empty()) out.front() += "; workload: " + facts.workload;
  if (std::optional<std::string> d = distortion_line(facts.distorted)) out.push_back(std::move(*d));
  if (facts.connections) out.push_back(connections_line(*facts.connections, facts));
  // The environment is present once on_result_written has been called. With no warnings, the
  // samples count decides the wording: only above 0 does the line say that the machine raised
  // none.
  if (facts.environment) {
    std::vector<std::string> env = environment_lines(*facts.environment);
    const bool none = env.empty();
    for (std::string& l : env) out.push_back(std::move(l));
    std::string last = where;
    if (none && num(*facts.environment, "samples").value_or(0) > 0) last += "; the machine raised no warning";
    else if (none) last += "; no environment warning, though without GPU readings throttling was not checked";
    out.push_back(last);
  } else if (facts.open_loop) {
    out.push_back(where);
  } else {
    out.push_back(where + "; the machine's warnings, if any, are in the result event");
  }
  return out;
}

}  // namespace corvel::live
