// The real engine: the phase driver's calls made over HTTP with the load
// generator, and the two capacity reads (/metrics and /v1/models).
//
// With a workload in the job, the warm-up and the probe use its API, and once
// the probe has answered the workload is built. Where something must be
// sized, the engine's /tokenize is probed once: with it every text is cut to
// its exact count (sizing/sizing.h), before any clock; without it, at the
// characters per token learned from the warm-up's and the probe's known
// texts. The corpus's identity is renamed to the workload's (a trace
// replay's, once its prompts are built), so that every line the run writes
// names the traffic it sent. Before anything is sent, a conversation that
// cannot fit the engine's model length is refused.
// Each point then sends the workload's requests, every record tagged with
// its conversation, turn and prefix group.
//
// Thread-safety: as Engine. Borrows the client, job and corpus, which must
// outlive it; the corpus's id is rewritten once, on the driver's task, before
// the first point.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "corpus/corpus.h"
#include "generator/conversation.h"
#include "generator/http_client.h"
#include "generator/request.h"
#include "job/job.h"
#include "generator/open_loop.h"
#include "generator/tokenize.h"
#include "phases/engine_interface.h"
#include "sizing/sizing.h"
#include "trace/prompts.h"
#include "sizing/ratio.h"
#include "workload/workload.h"

namespace corvel {

class NetworkEngine final : public Engine {
 public:
  NetworkEngine(HttpClient& client, const Job& job, Corpus& corpus) : client_(client), job_(job), corpus_(corpus) {}

  boost::asio::awaitable<Result<void>> check_inputs() override;
  boost::asio::awaitable<std::vector<RequestRecord>> warmup() override;
  boost::asio::awaitable<ProbeRun> probe(double budget_ms, uint32_t max_tokens) override;
  boost::asio::awaitable<PointRun> point(uint32_t concurrency, uint32_t num_prompts, PointProgress* progress,
                                         const ClockStarted& clock_started) override;
  boost::asio::awaitable<CapacityInputs> capacity() override;
  boost::asio::awaitable<OpenLoopRun> open_loop_point(std::vector<double> offsets_s,
                                                      std::optional<uint32_t> max_concurrency,
                                                      PointProgress* progress,
                                                      const ClockStarted& clock_started) override;
  boost::asio::awaitable<OpenLoopRun> trace_point(const TraceReplay& replay, std::optional<uint32_t> max_concurrency,
                                                  PointProgress* progress,
                                                  const ClockStarted& clock_started) override;

 private:
  RequestApi api() const { return job_.workload ? job_.workload->api : RequestApi::completions; }
  bool replays_trace() const { return job_.arrival && job_.arrival->trace; }
  // The workload's requests of a point, record index i being request i.
  std::vector<PreparedRequest> workload_requests(uint32_t count) const;
  // The first `count` conversations of the workload, every turn prepared.
  std::vector<Conversation> workload_conversations(uint32_t count) const;
  // Asks once whether the engine counts tokens for us, and says on standard
  // error how prompts will be sized; true when it does. Also learns the
  // tokens the engine adds to every prompt of the run's API.
  boost::asio::awaitable<bool> exact_sizing();
  // Probes /tokenize once and counts the overhead; says nothing.
  boost::asio::awaitable<void> find_tokenizer();
  // Drives every cut to its end with the engine's counts, before any clock.
  boost::asio::awaitable<void> run_cuts_on_engine(std::span<Cut> cuts, const CutText& text);
  // Cuts synthetic prompts up to request `count` to their exact count, before
  // the point that sends them; without /tokenize they stay at the ratio.
  boost::asio::awaitable<void> size_synthetic(uint32_t count);
  // The shared prefixes cut to their exact count; nothing without /tokenize.
  boost::asio::awaitable<std::optional<std::vector<std::string>>> exact_prefixes();

  HttpClient& client_;
  const Job& job_;
  Corpus& corpus_;
  std::vector<KnownText> known_;      // the warm-up's and the probe's texts, for sizing
  std::optional<Workload> workload_;  // built after the probe when the job has one
  std::optional<TokenRatio> ratio_;   // learned after the probe when something needs sizes
  bool tokenizer_probed_ = false;
  bool sizing_announced_ = false;
  std::optional<Tokenizer> tokenizer_;  // the engine's /tokenize, when it answers
  uint64_t overhead_ = 0;               // tokens the engine adds to any prompt (start token, template)
  // A sessions workload's model length and every corpus text's tokens (or
  // their estimate), once check_inputs has read them: each conversation ends
  // before a turn that would pass it.
  std::optional<double> session_model_len_;
  std::vector<uint64_t> session_text_tokens_;
};

// The requests of a trace replay, request i from line i with prompt i, every
// body built (on every core for text). A line whose image fails is left out.
std::vector<ScheduledRequest> prepare_trace_requests(const TraceReplay& replay, const TracePrompts& prompts,
                                                     const Corpus& corpus, std::string_view base_url,
                                                     std::string_view model, RequestApi api,
                                                     std::vector<std::string>* prompt_hashes = nullptr);

// Adds a not_sent record for every index below `planned` that `records` lacks
// (the turns a failed turn cancelled, each sent_s at the record before it),
// then orders the records by index: every prepared request is accounted for.
// An open-loop not_sent record is not finished: it never went out.
void add_unsent_turns(std::vector<RequestRecord>& records, uint64_t planned);
void add_unsent_turns(std::vector<OpenLoopRecord>& records, uint64_t planned);

// Reads the engine's cache configuration and longest sequence length; every
// failure only leaves a value absent.
boost::asio::awaitable<CapacityInputs> read_capacity_inputs(HttpClient& client, std::string_view base_url);

// max_model_len of a models answer: data[0].max_model_len when it is a number
// above 0. Pure; used on whatever body the engine sent.
std::optional<double> parse_models_answer(std::string_view body);

}  // namespace corvel
