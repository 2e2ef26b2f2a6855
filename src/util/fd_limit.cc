/*
 * Lifts the soft descriptor limit to the hard one, a step that needs no privilege.
 */
#include "util/fd_limit.h"

#include <sys/resource.h>

namespace corvel::util {

void raise_open_file_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace corvel::util
