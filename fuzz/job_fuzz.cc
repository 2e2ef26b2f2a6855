// The job file is written by another program and may be anything: reading it
// must end in a Job or a BenchError, never in a crash, a hang or a Job that
// breaks its own invariants (its workload and open-loop members' too).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "error/error.h"
#include "job/job.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  corvel::Result<corvel::RawJob> raw = corvel::read_raw_job(text);
  corvel::Result<corvel::Job> job = corvel::Job::parse_json(text);

  // Validation only narrows what the literal reading accepted.
  if (job.ok()) FUZZ_CHECK(raw.ok());
  if (!raw.ok()) {
    FUZZ_CHECK(!job.ok());
    FUZZ_CHECK(raw.error().kind() == corvel::BenchError::Kind::JobJson);
    FUZZ_CHECK(job.error().kind() == corvel::BenchError::Kind::JobJson);
    FUZZ_CHECK(!raw.error().display().empty());
  }
  if (job.ok()) {
    const corvel::Job& j = job.value();
    FUZZ_CHECK(j.max_parallel >= 1);
    FUZZ_CHECK(j.base_url.empty() || j.base_url.back() != '/');
    FUZZ_CHECK(corvel::profile_from_name(corvel::profile_name(j.profile)) == j.profile);
    // A workload is kept only when it changes the traffic; the open loop's
    // rates or trace hold to what the pacer relies on.
    if (j.workload) FUZZ_CHECK(j.workload->changes_traffic(j.profile));
    if (j.arrival) {
      const corvel::ArrivalSpec& a = *j.arrival;
      FUZZ_CHECK(a.burstiness >= corvel::kMinBurstiness && std::isfinite(a.seconds) && a.seconds > 0);
      if (a.max_concurrency) FUZZ_CHECK(*a.max_concurrency >= 1);
      if (a.trace) {
        FUZZ_CHECK(a.rates.empty() && !a.trace->path.empty() && a.trace->block_tokens >= 1);
        FUZZ_CHECK(std::isfinite(a.trace->speedup) && a.trace->speedup > 0);
        if (a.trace->limit) FUZZ_CHECK(*a.trace->limit >= 1);
      } else {
        FUZZ_CHECK(!a.rates.empty() && a.rates.size() <= 32);
        for (size_t i = 0; i < a.rates.size(); ++i) {
          FUZZ_CHECK(std::isfinite(a.rates[i]) && a.rates[i] > 0);
          if (i > 0) FUZZ_CHECK(a.rates[i] > a.rates[i - 1]);
        }
      }
    }
  } else {
    (void)job.error().display();
  }
  return 0;
}
