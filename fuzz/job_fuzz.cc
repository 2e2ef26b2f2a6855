// The job file is written by another program and may be anything: reading it
// must end in a Job or a BenchError, never in a crash, a hang or a Job that
// breaks its own invariants.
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
  } else {
    (void)job.error().display();
  }
  return 0;
}
