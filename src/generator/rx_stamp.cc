#include "generator/rx_stamp.h"

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace corvel::rx_stamp {
namespace {

int64_t ns_of(const timespec& ts) { return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; }

int64_t now_ns(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return ns_of(ts);
}

}  // namespace

bool enable(int fd) {
  const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0;
}

Received receive(int fd, void* buf, size_t len) {
  iovec iov{buf, len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(scm_timestamping))];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  Received r{recvmsg(fd, &m, 0), std::nullopt};
  if (r.n <= 0) return r;
  for (cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_TIMESTAMPING) continue;
    scm_timestamping ts;
    std::memcpy(&ts, CMSG_DATA(h), sizeof ts);
    if (ts.ts[0].tv_sec == 0 && ts.ts[0].tv_nsec == 0) break;
    // The stamp is on the wall clock; the offset is read now, so a step of the
    // wall clock moves no stamp taken after it. A stamp can never be later than
    // the read that returned it.
    const int64_t mono = now_ns(CLOCK_MONOTONIC);
    const int64_t at = std::min(mono, ns_of(ts.ts[0]) - (now_ns(CLOCK_REALTIME) - mono));
    r.arrived = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(at)));
  }
  return r;
}

}  // namespace corvel::rx_stamp
