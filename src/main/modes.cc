/*
 * Takes parsed arguments and a job to either one probe document on standard output or a full
 * measured run. Setup goes step by step, from output paths and the request log through corpus,
 * descriptor limit and HTTP client, and a step that fails returns its error before the next
 * begins. The probe branches off once the client exists; the measured run goes on to wire its
 * observers and hand them to the phases. Those observers are locals passed by pointer, so they
 * must outlive the run, and the logs are closed only after it.
 */
#include "main/modes.h"

#include <cstdlib>
#include <iostream>

#include <boost/asio/this_coro.hpp>

#include "corpus/corpus.h"
#include "corpus/loader.h"
#include "distortion/watch.h"
#include "generator/http_client.h"
#include "generator/loops.h"
#include "generator/probe.h"
#include "interrupt/interrupt.h"
#include "live/live_view.h"
#include "main/limits.h"
#include "main/outputs.h"
#include "phases/network_engine.h"
#include "phases/phases.h"
#include "power/nvml.h"
#include "requestlog/request_log.h"
#include "servermetrics/server_metrics.h"
#include "protocol/protocol.h"
#include "suite/v2.h"
#include "util/fd_limit.h"
#include "workload/workload.h"

namespace corvel {
namespace {

// An absent failure reason is written as null rather than left out, so the document has the same
// keys whatever the outcome.
Json probe_document(const ProbeResult& r) {
  Json p = Json::object();
  p["failure_reason"] = r.failure_reason ? Json(std::string(failure_reason_name(*r.failure_reason))) : Json(nullptr);
  p["itl_ms"] = float_or_null(r.itl_ms);
  p["output_tokens"] = r.output_tokens;
  p["timed_out"] = r.timed_out;
  p["ttft_ms"] = float_or_null(r.ttft_ms);
  return p;
}

// Checks its preconditions before sending anything, though the corpus is already loaded and the
// client made by then. Bad arguments give usage errors, while a probe without a measurable
// response gives an engine error.
boost::asio::awaitable<Result<void>> vision_compatibility(const Args& args, const Job& job, const Corpus& corpus,
                                                          HttpClient& client) {
  if (job.profile != LoadProfile::vision)
    co_return BenchError::usage("--vision-compatibility-probe requires profile=vision");
  if (!args.engine_evidence)
    co_return BenchError::usage(
        "--vision-compatibility-probe requires --engine-evidence with an immutable sha256 identity");
  if (!exact_engine_evidence(*args.engine_evidence))
    co_return BenchError::usage("--engine-evidence must be IMAGE@sha256:<64 hex> or sha256:<64 hex>");

  Result<ProbeOutcome> probed =
      co_await run_probe(client, job.base_url, job.model, corpus, suite::v2::caps(LoadProfile::vision).ttft_ms,
                         suite::v2::kProbeOutputTokens);
  if (!probed.ok()) co_return probed.error();
  const ProbeOutcome& outcome = *probed;
  // The probe can finish without an error and still have measured nothing. The message then
  // carries the reason in quotes, or a bare null when there is none.
  if (!outcome.result) {
    std::string reason =
        outcome.failure_reason ? "\"" + std::string(failure_reason_name(*outcome.failure_reason)) + "\"" : "null";
    co_return BenchError::engine("vision compatibility probe produced no measurable response; failure_reason=" +
                                 reason);
  }
  const ProbeResult& r = *outcome.result;
  Json doc = Json::object();
  doc["bench_binary_version"] = std::string(kBinaryVersion);
  doc["bench_version"] = corpus.id;
  doc["engine_artifact"] = *args.engine_evidence;
  doc["engine_base_url"] = job.base_url;
  doc["event"] = "vision_compatibility";
  doc["model"] = job.model;
  doc["probe"] = probe_document(r);
  doc["profile_unavailable"] = r.profile_unavailable;
  doc["schema_version"] = 1;
  doc["suite_identity"] = corpus.id;
  // An engine that lacks the profile is an answer, not a failure: the document is printed with
  // supported false and Ok is returned, so a caller has to read this field.
  doc["supported"] = !r.profile_unavailable;
  write_stdout_line(doc);
  co_return Ok{};
}

}  // namespace

boost::asio::awaitable<Result<void>> run_modes(const Args& args, const Job& job) {
  for (const std::string& note : unknown_key_notes(job)) std::cerr << note << std::endl;
  // A log must not write over what the run reads, nor share its file with the
  // other log; both are refused before anything is opened for writing.
  std::optional<OutputHold> outputs_held;
  // The probe returns before any log would be written, so it has no outputs to check.
  if (!args.vision_compatibility_probe) {
    std::vector<NamedPath> inputs{{"the job file", args.job_path}};
    if (job.arrival && job.arrival->trace) inputs.push_back({"the trace file", job.arrival->trace->path});
    // A corpus file that cannot be resolved is only left out of the comparison here; the load
    // further down decides whether the run can go on.
    if (Result<std::filesystem::path> corpus_file = resolve_corpus_file(job.profile, job.corpus_dir); corpus_file.ok())
      inputs.push_back({"the corpus file", corpus_file->string()});
    std::vector<NamedPath> outputs;
    if (args.requests_path) outputs.push_back({"--requests", *args.requests_path});
    if (args.server_metrics_path) outputs.push_back({"--server-metrics", *args.server_metrics_path});
    Result<OutputHold> checked = check_outputs(inputs, outputs);
    if (!checked.ok()) co_return checked.error();
    // Kept beyond this block because the hold must last until both logs have been opened.
    outputs_held.emplace(std::move(*checked));
  }
  // An unwritable log is refused before anything is loaded or sent.
  std::unique_ptr<RequestLog> request_log;
  if (args.requests_path && !args.vision_compatibility_probe) {
    Result<std::unique_ptr<RequestLog>> opened = RequestLog::open(*args.requests_path, std::cerr);
    if (!opened.ok()) co_return opened.error();
    request_log = std::move(*opened);
  }
  Result<std::unique_ptr<Corpus>> corpus = load(job.profile, job.objective, job.corpus_dir);
  if (!corpus.ok()) co_return corpus.error();

  // High concurrency needs one descriptor per stream; take what the host
  // allows, and refuse a job that needs more before anything is sent.
  const uint64_t file_limit = util::raise_open_file_limit();
  if (!args.vision_compatibility_probe) {
    // The count of open descriptors is taken now, so it already includes the request log and any
    // held FIFO.
    if (Result<void> fits = check_descriptor_limit(job, (*corpus)->conversations.size(), file_limit,
                                                   util::open_descriptors(), reactor::loop_count);
        !fits.ok())
      co_return fits.error();
  }
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  HttpClientOptions options;
  // Without the variable, api_key keeps its default. The same options are later passed to the
  // metrics scraper, so both use one key.
  if (const char* key = std::getenv(kApiKeyVariable)) options.api_key = key;
  Result<std::shared_ptr<HttpClient>> client = HttpClient::create(executor, options);
  if (!client.ok()) co_return client.error();
  if (std::optional<std::string> warning = api_key_warning(options, job.base_url)) std::cerr << *warning << std::endl;

  // Leaves before the metrics log, sampler and observers are created, so the probe runs with none
  // of them.
  if (args.vision_compatibility_probe) co_return co_await vision_compatibility(args, job, **corpus, **client);
  std::unique_ptr<ServerMetrics> server_metrics;
  if (args.server_metrics_path) {
    ScrapeOptions scrape{.base_url = job.base_url, .http = options, .interval = scrape_interval_from_environment()};
    Result<std::unique_ptr<ServerMetrics>> opened =
        ServerMetrics::open(*args.server_metrics_path, std::move(scrape), std::cerr);
    if (!opened.ok()) co_return opened.error();
    server_metrics = std::move(*opened);
  }
  outputs_held.reset();  // every log holds its own descriptor now
  NetworkEngine engine(**client, job, **corpus);
  std::shared_ptr<GpuSampler> sampler = choose_sampler(job.gpu_ids, std::cerr);
  ObserverList observers;
  DistortionWatch distortion(executor, std::cerr);
  // The live view before the others: it clears its status line before they
  // write theirs. Only the distortion watch comes before it, its lines held
  // for the view to print after each point's end line, so that line knows
  // whether the point was distorted.
  observers.add(&distortion);
  // Declared after the distortion watch, the metrics and the client it points to, so it is
  // destroyed before them. It stays empty when standard error was not open at the start.
  std::optional<live::LiveView> live_view;
  if (interrupt::stderr_was_open()) {
    // Lines are held only when there is a view to print them; without one, nothing here would
    // release them.
    distortion.hold_lines();
    live::LiveOptions view = live::stderr_options(job.profile);
    view.open_loop = job.arrival.has_value();
    if (job.workload) view.workload = workload_words(*job.workload);
    view.distortion = &distortion;
    view.server_metrics = server_metrics.get();
    view.client = client->get();
    observers.add(&live_view.emplace(executor, std::move(view)));
  }
  // The workload entry, if there is one, goes into the log ahead of the run entry, and both
  // precede anything the phases report.
  if (request_log) {
    if (job.workload) request_log->log_workload();
    request_log->log_run((*corpus)->id, profile_name(job.profile),
                         job.objective ? std::optional(objective_name(*job.objective)) : std::nullopt);
    observers.add(request_log.get());
  }
  if (server_metrics) observers.add(server_metrics.get());
  // The outcome is kept rather than returned at once, so a failed run also gets its logs closed
  // and any cut-short log reported before its error is passed on.
  Result<void> ran = co_await phases::run(job, **corpus, engine, std::move(sampler), executor, observers);
  // A log cut short is said again as the run's last line, beside its result.
  if (request_log) {
    if (std::optional<std::string> incomplete = request_log->close()) std::cerr << *incomplete << std::endl;
  }
  if (server_metrics) {
    if (std::optional<std::string> incomplete = server_metrics->close()) std::cerr << *incomplete << std::endl;
  }
  co_return ran;
}

}  // namespace corvel
