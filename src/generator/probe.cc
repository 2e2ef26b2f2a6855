/*
 * Sends the warm-up requests and the single probe request, and turns the probe's sample into a
 * verdict. The probe calls form a chain: run_probe supplies the standard request limit,
 * run_probe_with_limit keeps only the outcome, and run_probe_record prepares the request, streams
 * it under its limit and first-token budget, then hands the sample to probe_outcome. That last
 * step does no networking and works from the sample and corpus alone. Warm-up shares the request
 * preparation but does not judge its samples.
 */
#include "generator/probe.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>

#include "generator/request.h"
#include "generator/stream.h"
#include "jsonval/jsonval.h"
#include "suite/v2.h"
#include "util/space.h"

namespace corvel {

namespace {

// The search is case-sensitive, so the caller lowers the text first and passes lowercase words.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// The engine plainly refused the image input.
bool refuses_images(uint16_t status, std::string_view body) {
  // These two statuses count as a refusal whatever the body says; the three below also need
  // matching words in it.
  if (status == 404 || status == 405) return true;
  if (status != 400 && status != 415 && status != 422) return false;
  std::string lowered(body);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Both a subject and a refusal must appear: a 400 saying "Vision is not supported" matches,
  // while "image too large" does not and stays an ordinary HTTP error.
  return contains_any(lowered, {"image", "vision", "multimodal"}) &&
         contains_any(lowered, {"unsupported", "not supported", "does not support", "unavailable", "not available"});
}

}  // namespace

std::string warmup_prompt(int i) { return "Warmup request " + std::to_string(i) + "."; }

awaitable<std::vector<RequestRecord>> warmup(HttpClient& client, std::string_view base_url, std::string_view model,
                                             const Corpus& corpus, RequestApi api) {
  std::vector<RequestRecord> sent;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 5; ++i) {
    std::string prompt = warmup_prompt(i);
    auto r = prepare_request(corpus, base_url, model, prompt, suite::v2::kProbeOutputTokens, api);
    // A skipped request leaves a gap in the record indices, since each record keeps its own i.
    if (!r.ok()) continue;
    // Read before the await, so it marks the sending and not the end of the stream.
    const double sent_s = duration_s(Clock::now() - t0);
    RequestSample sample = co_await stream_completion(client, r->url, r->body, r->max_tokens, std::nullopt);
    sent.push_back(RequestRecord{.index = static_cast<uint64_t>(i), .sent_s = sent_s, .sample = std::move(sample)});
  }
  co_return sent;
}

awaitable<ProbeRun> run_probe_record(HttpClient& client, std::string_view base_url, std::string_view model,
                                     const Corpus& corpus, double budget_ms, uint32_t max_tokens,
                                     Clock::duration limit, RequestApi api) {
  auto r = prepare_request(corpus, base_url, model, corpus.probe_prompt, max_tokens, api);
  if (!r.ok()) co_return ProbeRun{std::nullopt, std::move(r).error()};
  // Whole milliseconds; anything beyond a century is as good as no budget.
  double whole = std::isnan(budget_ms) || budget_ms < 0 ? 0.0 : std::min(std::floor(budget_ms), 3.2e12);
  // The clamp above must come first: converting NaN or an out-of-range double to an integer is
  // undefined. A budget of 1500.9 becomes 1500 ms, and -3 becomes 0.
  auto budget = std::chrono::milliseconds(static_cast<int64_t>(whole));
  RequestSample sample = co_await stream_completion_with_timeout(client, r->url, r->body, r->max_tokens, limit, budget);
  // Judged before the next line moves the sample into the record.
  Result<ProbeOutcome> outcome = probe_outcome(corpus, sample);
  co_return ProbeRun{RequestRecord{.index = 0, .sent_s = 0, .sample = std::move(sample)}, std::move(outcome)};
}

awaitable<Result<ProbeOutcome>> run_probe_with_limit(HttpClient& client, std::string_view base_url,
                                                     std::string_view model, const Corpus& corpus, double budget_ms,
                                                     uint32_t max_tokens, Clock::duration limit) {
  ProbeRun run = co_await run_probe_record(client, base_url, model, corpus, budget_ms, max_tokens, limit);
  co_return std::move(run.outcome);
}

awaitable<Result<ProbeOutcome>> run_probe(HttpClient& client, std::string_view base_url, std::string_view model,
                                          const Corpus& corpus, double budget_ms, uint32_t max_tokens) {
  return run_probe_with_limit(client, base_url, model, corpus, budget_ms, max_tokens, kRequestLimit);
}

Result<ProbeOutcome> probe_outcome(const Corpus& corpus, const RequestSample& sample) {
  return probe_outcome(corpus, sample, std::cerr);
}

Result<ProbeOutcome> probe_outcome(const Corpus& corpus, const RequestSample& sample, std::ostream& err) {
  if (sample.ok) {
    ProbeResult p;
    p.ttft_ms = sample.ttft_ms;
    p.output_tokens = sample.output_tokens;
    // With 5 tokens or fewer itl_ms keeps its default; from 6 on it is the mean of the recorded
    // gaps.
    if (sample.output_tokens > 5) p.itl_ms = mean(sample.itl_ms);
    return ProbeOutcome{p, std::nullopt};
  }
  std::string line = "[bench] probe request failed: \"";
  line += sample.failure_reason ? failure_reason_name(*sample.failure_reason) : "connection_failed";
  line += "\"\n";
  err << line << std::flush;

  // The HTTP status is tested before the missing first token, so an answered error is reported
  // with its status and body.
  if (sample.http_status) {
    std::string_view body = sample.error_body ? std::string_view(*sample.error_body) : std::string_view{};
    if (corpus.image && refuses_images(*sample.http_status, body)) {
      ProbeResult p;
      p.profile_unavailable = true;
      p.failure_reason = sample.failure_reason;
      return ProbeOutcome{p, std::nullopt};
    }
    return BenchError::engine("probe request failed with HTTP " + std::to_string(*sample.http_status) + ": " +
                              std::string(util::trim_unicode_space(body)));
  }
  // Silence up to the first token is a result of the probe, not an error; timed_out carries over
  // whether the time limit caused it.
  if (sample.no_first_token) {
    ProbeResult p;
    p.timed_out = sample.timed_out;
    p.failure_reason = sample.failure_reason;
    return ProbeOutcome{p, std::nullopt};
  }
  // Other failures, without an HTTP status or the no-first-token mark, give no result, only the
  // reason.
  return ProbeOutcome{std::nullopt, sample.failure_reason};
}

}  // namespace corvel
