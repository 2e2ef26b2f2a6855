/*
 * Settles the reactor's loop count from an environment override, else from usable cores and
 * streams.
 */
#include "generator/loops.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace corvel::reactor {

size_t loop_count(size_t workers_hint) {
  const size_t hint = std::max<size_t>(1, workers_hint);
  // A value that atoi reads as zero or less is ignored.
  if (const char* v = std::getenv("CORVEL_IO_THREADS"); v && std::atoi(v) > 0)
    return std::min(hint, static_cast<size_t>(std::atoi(v)));
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
  // Rounds up: a hint of 65 gives 1 + 1 = 2, cores permitting.
  return std::min(cores, hint / kStreamsPerLoop + (hint % kStreamsPerLoop != 0));
}

}  // namespace corvel::reactor
