/*
 * Runs the warm-up and then the probe, and turns what they show into a Qualification that tells
 * the caller whether to measure at all. Trouble in the harness or the probe comes back as an
 * error, whereas a failed test is an ordinary value carrying its reason.
 */
#include "phases/qualify.h"

#include <span>

#include "ladder/capacity.h"
#include "phases/shortage.h"
#include "suite/v2.h"

namespace corvel {

boost::asio::awaitable<Result<Qualification>> qualify(const Job& job, Emitter& emitter, Engine& engine,
                                                      RunObserver& observer, std::ostream& err) {
  emitter.phase("warmup");
  observer.on_phase("warmup");
  const std::vector<RequestRecord> warmed = co_await engine.warmup();
  observer.on_warmup(warmed);
  // The engine's answers to the warm-up do not matter, but a connection this
  // machine could not make says every later one will fail the same way.
  if (std::optional<BenchError> shortage = phases::local_shortage_error(warmed, "the warm-up"))
    co_return std::move(*shortage);

  emitter.phase("probe");
  observer.on_phase("probe");
  ProbeRun probed = co_await engine.probe(suite::v2::caps(job.profile).ttft_ms, suite::v2::kProbeOutputTokens);
  observer.on_probe(probed);
  // Tested before the probe's own outcome, so that a local shortage is reported as such and not as
  // whatever error the outcome holds.
  if (probed.request)
    if (std::optional<BenchError> shortage =
            phases::local_shortage_error(std::span<const RequestRecord>(&*probed.request, 1), "the probe"))
      co_return std::move(*shortage);
  if (!probed.outcome.ok()) co_return probed.outcome.error();
  Qualification q{std::move(probed.outcome).value(), std::nullopt};
  // Points into q, so it is taken only after the outcome has moved there; null when the probe gave
  // no result.
  const ProbeResult* result = q.probe.result ? &*q.probe.result : nullptr;

  // Returns before check_disqualification, so this reason stands and nothing is written to err.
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
