// The real engine: the phase driver's calls made over HTTP with the load
// generator, and the two capacity reads (/metrics and /v1/models).
//
// Thread-safety: as Engine. Borrows the client, job and corpus, which must
// outlive it.
#pragma once

#include <optional>
#include <string_view>

#include "corpus/corpus.h"
#include "generator/http_client.h"
#include "job/job.h"
#include "phases/engine.h"

namespace corvel {

class NetworkEngine final : public Engine {
 public:
  NetworkEngine(HttpClient& client, const Job& job, const Corpus& corpus) : client_(client), job_(job), corpus_(corpus) {}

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
  HttpClient& client_;
  const Job& job_;
  const Corpus& corpus_;
};

// Reads the engine's cache configuration and longest sequence length; every
// failure only leaves a value absent.
boost::asio::awaitable<CapacityInputs> read_capacity_inputs(HttpClient& client, std::string_view base_url);

// max_model_len of a models answer: data[0].max_model_len when it is a number
// above 0. Pure; used on whatever body the engine sent.
std::optional<double> parse_models_answer(std::string_view body);

}  // namespace corvel
