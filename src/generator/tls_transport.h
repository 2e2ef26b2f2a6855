// TLS as a reactor transport: OpenSSL on the connection's non-blocking socket,
// the handshake, reads and writes each returning at once with what the socket
// must become (readable, writable) before the call is worth making again.
//
// The socket is read through a BIO of this module's own rather than
// SSL_set_fd: every receive goes through rx_stamp::receive, so the kernel's
// stamp of the newest segment survives decryption (read()'s `arrived`), and a
// receive that returned less than it asked tells that the socket is drained
// (short_read_drains()), which spares the loop a receive that would only say
// "nothing yet".
//
// The peer is verified as the rest of the client verifies it: the trust store
// and verify mode of the SSL_CTX given (the client's, HttpClient::tls_context),
// SNI for a host name (never for an IP literal), and the certificate must name
// the host (a DNS name, or the address of a literal). A peer that does not
// verify fails the handshake; there is no unverified fallback. A failed
// handshake, as it always had, gives no words of the system for the
// request (error() is empty): the request is a connection failure, nothing more.
// No close_notify is sent or awaited: a connection ends by closing its socket,
// and a peer's close without one reads as the end of input.
//
// It keeps no clock and no deadline (the loop's timers close the connection)
// and never blocks. It owns the socket and closes it when destroyed.
//
// Thread-safety: one thread at a time per transport; the SSL_CTX is shared
// read-only.
#pragma once

#include <string>

#include "generator/transport.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace corvel::reactor {

class TlsTransport final : public Transport {
 public:
  // A client for `host` (the URL's host, without brackets) on `fd`, which
  // must be connected and non-blocking and is owned from here on (closed also
  // when nothing is returned), with ctx's verification. Nothing when OpenSSL
  // cannot make the session or take the host name.
  static std::unique_ptr<TlsTransport> create(SSL_CTX* ctx, int fd, const std::string& host);
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  Io handshake() override;
  bool handshaken() const { return handshake_done_; }
  // Whether the handshake failed on the peer's certificate (its chain or its
  // names), not on the socket or the protocol.
  bool verify_failed() const { return verify_failed_; }

  // `arrived`: the kernel's stamp of the newest receive so far, which brought
  // the bytes returned or came after them (several records one receive
  // brought all carry its stamp); empty when that receive had none.
  Io read(void* buf, size_t len, size_t& got, std::optional<Clock::time_point>& arrived) override;
  // True only when the last receive under a read came short (or empty) and
  // nothing decrypted or undecrypted is left here: then no bytes will come
  // until the socket's next edge.
  bool short_read_drains() const override;
  // Bytes held here that no readiness of the socket will announce.
  bool pending() const override;

  // The bytes go as one record where they fit: ok with `put` their whole
  // count, or want_write (want_read) with put == 0 when the socket did not
  // take them all; they are then held here, and the call is to be repeated
  // with the same buffers once the socket is ready.
  Io write(const void* buf, size_t len, size_t& put) override;
  Io write(const iovec* parts, int count, size_t& put) override;

  // An idle connection became readable: true when what came was only the
  // protocol's own (a session ticket) and it can carry a request; false when
  // the peer closed it or sent bytes nobody asked for.
  bool still_idle() override;

  std::string error() const override;
  int fd() const override { return fd_; }
  int release() override { return -1; }  // the session's state cannot leave with the descriptor

 private:
  TlsTransport() = default;
  Io step_of(int ret, bool reading);
  static int bio_read(BIO* bio, char* buf, int len);
  static int bio_write(BIO* bio, const char* buf, int len);

  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool handshake_done_ = false;
  bool drained_ = false;
  bool verify_failed_ = false;
  int os_error_ = 0;
  std::optional<Clock::time_point> arrived_;  // the stamp of the newest receive
  // A write the socket did not take whole: OpenSSL wants the same bytes again
  // (at the same address), so they are kept here until it has taken them.
  std::string out_;
};

}  // namespace corvel::reactor
