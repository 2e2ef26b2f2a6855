// TLS on a connected non-blocking socket, for the reactor's connections: the
// handshake, reads and writes each return at once, saying what the socket must
// become (readable, writable) before the call is worth making again, so an
// event loop drives them as it drives a plain socket.
//
// The socket is read through a BIO of this module's own rather than
// SSL_set_fd: every receive goes through rx_stamp::receive, so the kernel's
// stamp of the newest segment survives decryption (arrived()), and a receive
// that returns less than it asked tells that the socket is drained, which
// spares the loop a receive that would only say "nothing yet".
//
// The peer is verified as the rest of the client verifies it: the trust store
// and verify mode of the SSL_CTX given (the client's, see
// HttpClient::tls_context), SNI for a host name (never for an IP literal), and
// the certificate must name the host (a DNS name, or the IP address for a
// literal). A peer that does not verify fails the handshake; there is no
// unverified fallback. No close_notify is sent or awaited: a connection ends by
// closing its socket, and a peer's close without one reads as the end of input.
//
// It does not own the socket, keeps no clock and no deadline (the loop's timers
// close the socket), and never blocks.
//
// Thread-safety: one thread at a time per transport (the loop that owns the
// connection, or the thread it was handed to); SSL_CTX is shared read-only.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace corvel {

class TlsTransport {
 public:
  using Clock = std::chrono::steady_clock;

  // What a call came to. `ok`: it did what it was asked (or moved `n` bytes);
  // `want_read` / `want_write`: call again once the socket is readable /
  // writable; `closed`: the peer ended the connection (reads only); `failed`:
  // the connection is unusable (verification, a protocol or socket error).
  enum class Step : uint8_t { ok, want_read, want_write, closed, failed };

  // A client for `host` (the URL's host, without brackets) on `fd`, which must
  // be connected and non-blocking, with ctx's verification. Nothing when
  // OpenSSL cannot make the session or take the host name.
  static std::unique_ptr<TlsTransport> create(SSL_CTX* ctx, int fd, const std::string& host);
  ~TlsTransport();
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // Drives the handshake one step; ok once it is done and the peer verified.
  Step handshake();
  // Whether the handshake failed on the peer's certificate (not on the socket
  // or the protocol); valid after handshake() returned failed.
  bool verify_failed() const { return verify_failed_; }

  // Up to `len` decrypted bytes into `buf`: ok with n > 0, or another step
  // with n == 0.
  Step read(char* buf, size_t len, size_t& n);
  // Decrypted or undecrypted bytes held here that no readiness of the socket
  // will announce: read() has more to give before the socket must be read.
  bool pending() const;
  // The last receive under read() returned less than it asked, or nothing yet:
  // the socket is drained and an edge-triggered loop waits for its next edge
  // (once pending() is false).
  bool drained() const { return drained_; }
  // The kernel's receive stamp of the newest bytes a read() since the last
  // take_arrived() pulled off the socket; empty when none came with one.
  std::optional<Clock::time_point> take_arrived() { return std::exchange(arrived_, std::nullopt); }

  // Writes the bytes of `iov` as one record (or as few as fit): ok with `n`
  // their count once all are written; want_write (or want_read) with n == 0
  // when the socket did not take them all. The bytes are then held here: call
  // again with the same iov once the socket is ready, and ok reports them all.
  Step write(const iovec* iov, int count, size_t& n);

  // An idle connection became readable: true when what came was only the
  // protocol's own (a session ticket) and the connection can carry a request;
  // false when the peer closed it or sent bytes nobody asked for.
  bool still_idle();

  // The socket's error when a step failed on it (errno), else 0.
  int os_error() const { return os_error_; }

 private:
  TlsTransport() = default;
  Step step_of(int ret, bool reading);
  static int bio_read(BIO* bio, char* buf, int len);
  static int bio_write(BIO* bio, const char* buf, int len);

  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool drained_ = false;
  bool verify_failed_ = false;
  int os_error_ = 0;
  std::optional<Clock::time_point> arrived_;
  // A write that the socket did not take whole: OpenSSL wants the same bytes
  // again, so they are kept here until it has taken them.
  std::string out_;
  size_t out_done_ = 0;
};

}  // namespace corvel
