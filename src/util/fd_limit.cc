/*
 * Raises the soft descriptor limit through setrlimit and counts open descriptors by listing
 * /proc/self/fd.
 */
#include "util/fd_limit.h"

#include <dirent.h>
#include <sys/resource.h>

namespace corvel::util {

uint64_t raise_open_file_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return UINT64_MAX;
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    // Updated only on success, so a failed setrlimit reports the old soft limit.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

size_t open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  size_t n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  // Entries 0, 1, 2 and 3 give 3.
  return n > 0 ? n - 1 : 0;  // not the one reading the folder
}

}  // namespace corvel::util
