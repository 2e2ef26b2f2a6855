#include "phases/qualify.h"

#include "generator/probe.h"
#include "ladder/capacity.h"
#include "suite/v2.h"

namespace corvel {

boost::asio::awaitable<Result<Qualification>> qualify(const Job& job, const Corpus& corpus, Emitter& emitter,
                                                      HttpClient& client, std::ostream& err) {
  emitter.phase("warmup");
  co_await warmup(client, job.base_url, job.model, corpus);

  emitter.phase("probe");
  Result<ProbeOutcome> probed =
      co_await run_probe(client, job.base_url, job.model, corpus, suite::v2::caps(job.profile).ttft_ms, 32);
  if (!probed.ok()) co_return probed.error();
  Qualification q{std::move(probed).value(), std::nullopt};
  const ProbeResult* result = q.probe.result ? &*q.probe.result : nullptr;

  if (result && result->profile_unavailable) {
    q.disqualified_reason = "profile_unavailable: engine or model does not accept multimodal image input";
    co_return q;
  }
  if (std::optional<std::string> reason = check_disqualification(job.profile, result)) {
    err << "[bench] recipe disqualified: " << *reason << '\n';
    err.flush();
    q.disqualified_reason = std::move(reason);
  }
  co_return q;
}

}  // namespace corvel
