// The kernel's receive stamp of a TCP socket: the instant the newest byte a
// read returns reached this host, whatever the reading thread was doing then.
//
// Linux stamps every received segment in software once SO_TIMESTAMPING asks
// for it; recvmsg then hands back, beside the data, the stamp of the newest
// segment it read. A piece whose line a read completes takes that read's
// stamp: for a piece split over two reads, the second's.
//
// The kernel switches stamping on a moment after the first socket of the
// system asks for it (and off again when the last such socket closes), so
// the first reads after enable() may come without a stamp: enable a socket
// when it opens, and take the user-space stamp for a read that has none.
//
// Thread-safety: the functions keep no state; a socket is read by one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>

namespace corvel::rx_stamp {

using Clock = std::chrono::steady_clock;

// Asks the kernel to stamp what `fd` receives. False where the platform or the
// socket refuses (errno says why): that socket keeps user-space stamps.
bool enable(int fd);

struct Received {
  ssize_t n;  // as recv(2) returns it; errno is recv's when n < 0
  // When the newest byte of this read arrived, on the harness's clock; empty
  // when the read brought no data or the kernel gave no stamp with it.
  std::optional<Clock::time_point> arrived;
};

// recv(fd, buf, len, 0) that also returns the receive stamp.
Received receive(int fd, void* buf, size_t len);

}  // namespace corvel::rx_stamp
