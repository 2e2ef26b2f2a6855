/*
 * Shows one point's latencies as several benchmark tools would define them, all computed from the
 * same requests, so that differences between rows come from the definitions alone. The point is
 * the one timeline_row picks, joined to the request log by its ordinal. Percentiles of the log's
 * stored values and of two per-request figures worked out here then fill a fixed table. Without a
 * row, a log or a matching log point there is no result.
 */
#include "report/definitions.h"

#include "jsonval/jsonval.h"
#include "report/explain.h"

namespace corvel::report {

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<std::string>& definition_sources() {
  static const std::vector<std::string> sources = {
      "vLLM bench serve: https://docs.vllm.ai/en/v0.11.0/api/vllm/benchmarks/serve.html (its printed "
      "\"Time per Output Token (excl. 1st token)\" and \"Inter-token Latency\")",
      "AIPerf: https://docs.nvidia.com/aiperf/reference/ai-perf-metrics-reference (Time to First Token, "
      "Inter Token Latency, Inter Chunk Latency)",
      "guidellm: https://blog.vllm.ai/guidellm/main/guides/metrics (Time to First Token, Time Per Output Token, "
      "Inter-Token Latency)",
  };
  return sources;
}

std::optional<Reconciled> reconcile_definitions(const Run& run) {
  const Row* row = timeline_row(run);
  if (row == nullptr || !run.log) return std::nullopt;
  const LogPoint* lp = run.log->point(row->ordinal);
  if (lp == nullptr) return std::nullopt;

  // Per request, from the same completed requests: the decode time per token
  // after the first, and the whole latency per token.
  std::vector<double> after_first, whole;
  for (const LoggedRequest& q : run.log->requests) {
    // Failed requests and those without an end time are left out, so both lists describe completed
    // requests only.
    if (q.point != row->ordinal || !q.failure.empty() || !q.e2e_ms) continue;
    // With TTFT 500 ms, E2E 2500 ms and 11 tokens, the whole latency per token is 2500/11, about
    // 227 ms, while the time after the first token is 2000/10 = 200 ms. A one-token answer enters
    // only the first list, as the second would divide by 0.
    if (q.output_tokens >= 1) whole.push_back(*q.e2e_ms / static_cast<double>(q.output_tokens));
    if (q.output_tokens >= 2 && q.ttft_ms)
      after_first.push_back((*q.e2e_ms - *q.ttft_ms) / static_cast<double>(q.output_tokens - 1));
  }
  const std::optional<double> ttft50 = percentile(lp->ttft_ms, 50), ttft99 = percentile(lp->ttft_ms, 99);
  const std::optional<double> tpot50 = percentile(lp->tpot_ms, 50), tpot99 = percentile(lp->tpot_ms, 99);
  // These repeat the TPOT formula on the log's requests, while tpot50 and tpot99 use the point's
  // stored values; the table shows both.
  const std::optional<double> dec50 = percentile(after_first, 50), dec99 = percentile(after_first, 99);
  const std::optional<double> whole50 = percentile(whole, 50), whole99 = percentile(whole, 99);

  Reconciled r;
  r.where = (row->open_loop && row->rate ? fmt(*row->rate) + " req/s"
             : row->concurrency         ? "c=" + std::to_string(*row->concurrency)
                                        : std::string("point")) +
            " (point " + std::to_string(row->ordinal) + ")";
  const std::string ttft_words = "from the send to the first streamed token";
  const std::string decode_words = "(E2E - TTFT) / (output tokens - 1), per request";
  const std::string gap_words = "each gap between streamed chunks, all requests pooled";
  // The last field names this harness's figure with the same definition. It is empty for the
  // harness's own rows and for the whole latency per token, which has no counterpart. Go by the
  // formula and not the label: two tools' "inter token" latencies map to TPOT, not ITL.
  r.rows = {
      {"this harness", "TTFT", ttft_words, ttft50, ttft99, ""},
      {"this harness", "TPOT", decode_words, tpot50, tpot99, ""},
      {"this harness", "ITL", gap_words, lp->itl_p50_ms, lp->itl_p99_ms, ""},
      {"vLLM bench serve", "TTFT", ttft_words, ttft50, ttft99, "TTFT"},
      {"vLLM bench serve", "TPOT", decode_words + " (\"excl. 1st token\")", dec50, dec99, "TPOT"},
      {"vLLM bench serve", "ITL", gap_words, lp->itl_p50_ms, lp->itl_p99_ms, "ITL"},
      {"AIPerf", "time to first token", ttft_words + " (empty first responses skipped)", ttft50, ttft99, "TTFT"},
      {"AIPerf", "inter token latency", "(request latency - TTFT) / (output tokens - 1), per request", dec50, dec99,
       "TPOT"},
      {"AIPerf", "inter chunk latency", gap_words, lp->itl_p50_ms, lp->itl_p99_ms, "ITL"},
      {"guidellm", "time to first token", ttft_words, ttft50, ttft99, "TTFT"},
      {"guidellm", "time per output token", "E2E / output tokens, per request: the wait for the first token counts",
       whole50, whole99, ""},
      {"guidellm", "inter-token latency", decode_words, dec50, dec99, "TPOT"},
  };
  return r;
}

}  // namespace corvel::report
