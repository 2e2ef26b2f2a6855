// How the reactor's connection moves bytes over a connected, non-blocking
// socket: plain TCP here, TLS beside it (tls_transport.h), so that one request
// state machine and one connection serve both. A transport never waits: every
// call does what the socket allows now and says what it needs to go on, and
// the connection waits for that readiness on its loop (edge-triggered epoll:
// a transport that answers want_read has consumed the edge).
//
// It does not connect, resolve, pool, time or parse: the connection opens the
// socket, runs handshake() until ok before the first write, and hands what
// read() returns to the request's state machine.
//
// Thread-safety: a transport is used by one loop thread at a time (a pooled
// idle one may move to another loop between requests).
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvel::reactor {

using Clock = std::chrono::steady_clock;

// What a transport call came to.
//  ok:         progress (bytes moved, or the handshake is complete)
//  want_read:  nothing more until the socket is readable
//  want_write: nothing more until the socket is writable
//  closed:     the peer ended the stream cleanly (a read's end of file)
//  failed:     the connection is unusable; error() says why
enum class Io : uint8_t { ok, want_read, want_write, closed, failed };

class Transport {
 public:
  virtual ~Transport() = default;  // closes the socket unless release() took it

  // The opening the transport needs on a freshly connected socket before the
  // request goes out. Called again on each readiness it asked for until it
  // answers ok or failed. Plain TCP: ok at once.
  virtual Io handshake() = 0;

  // Reads at most `len` bytes into `buf`. On ok, `got` > 0 and `arrived` is
  // the kernel's receive stamp of the newest byte read when the transport has
  // one (empty otherwise: the caller then stamps the read itself).
  // REQUIRES: handshake() answered ok; len > 0.
  virtual Io read(void* buf, size_t len, size_t& got, std::optional<Clock::time_point>& arrived) = 0;

  // Whether a read that returned less than asked means the socket has nothing
  // more until its next readiness edge. True for a plain socket (it spares a
  // receive that would only answer EAGAIN); a transport that decodes records
  // (TLS) answers false and is read until it says want_read.
  virtual bool short_read_drains() const { return true; }

  // Bytes the transport holds already (decoded past the socket) that no
  // readiness edge of the socket will announce: the connection reads on.
  virtual bool pending() const { return false; }

  // An idle connection's socket became readable: true when it can still carry
  // a request (nothing came, or only the protocol's own), false when the peer
  // closed it or sent bytes nobody asked for. Plain: a peek that finds nothing.
  virtual bool still_idle();

  // Writes at most `len` bytes of `buf`; on ok, `put` > 0 bytes went out.
  // REQUIRES: handshake() answered ok.
  virtual Io write(const void* buf, size_t len, size_t& put) = 0;

  // Writes from the `count` buffers in order, as one write where the
  // transport can (plain: one sendmsg for a request's head and body); on ok,
  // `put` bytes of their concatenation went out. The default writes from the
  // first buffer with bytes left.
  virtual Io write(const iovec* parts, int count, size_t& put);

  // Why the last call answered failed, in the system's or the library's words
  // (for the request's os_error); empty when nothing failed.
  virtual std::string error() const = 0;

  // The socket, for readiness registration.
  virtual int fd() const = 0;

  // Gives up the socket without closing it (to keep it idle in the client's
  // pool as a bare descriptor); -1 when the transport cannot hand its state
  // over that way (TLS), and the caller closes it by destroying the transport.
  virtual int release() = 0;
};

// Plain TCP over `fd`, which it owns from here on. Its reads carry the
// kernel's receive stamp once stamp_arrivals(fd) asked for it.
std::unique_ptr<Transport> plain_transport(int fd);

// Asks the kernel to stamp what `fd` receives (right after the socket is made:
// stamping starts a moment after the first socket of the system asks). A
// socket the kernel refuses keeps user-space stamps.
void stamp_arrivals(int fd);

}  // namespace corvel::reactor
