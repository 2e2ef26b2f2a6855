/*
 * Takes each figure from the kernel's files under /proc/self at the moment of the call and keeps
 * no state in between. Both memory readings share one line parser, and the settling wait is a loop
 * over the descriptor count.
 */
#include "process_stats.h"

#include <dirent.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace corvel::hostile {
namespace {

int64_t status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    // The colon check keeps a key from matching a longer name that starts with it. For "VmRSS:
    // 1234 kB" stoll skips the padding and stops at the unit, giving 1234.
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::stoll(line.substr(n + 1));
  }
  return -1;
}

}  // namespace

int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;
}

int64_t rss_kb() { return status_kb("VmRSS"); }
int64_t peak_rss_kb() { return status_kb("VmHWM"); }

bool reset_peak_rss() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  bool ok = std::fputs("5", f) >= 0;
  // fputs may only fill the buffer, so a refused write can surface at fclose. Calling fclose first
  // in the && closes the file even when fputs failed.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

int descriptors_settled_at(int want, std::chrono::milliseconds patience) {
  auto until = std::chrono::steady_clock::now() + patience;
  int n = open_descriptors();
  while (n > want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = open_descriptors();
  }
  return n;
}

void trim_heap() { malloc_trim(0); }

}  // namespace corvel::hostile
