#include "generator/tls_transport.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "generator/rx_stamp.h"

namespace corvel::reactor {

namespace {

// The most of a written request's gathered bytes a connection keeps for the next.
constexpr size_t kKeptOut = 64 * 1024;

bool is_ip_literal(const std::string& host) {
  unsigned char addr[16];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// One method table for every transport's BIO, made on first use.
BIO_METHOD* socket_method(int (*read)(BIO*, char*, int), int (*write)(BIO*, const char*, int)) {
  static BIO_METHOD* method = nullptr;
  static std::once_flag once;
  std::call_once(once, [&] {
    method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvel socket");
    if (method == nullptr) return;
    BIO_meth_set_read(method, read);
    BIO_meth_set_write(method, write);
    // OpenSSL flushes after every record it writes: each write is already on the socket.
    BIO_meth_set_ctrl(method, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(method, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
  });
  return method;
}

}  // namespace

int TlsTransport::bio_read(BIO* bio, char* buf, int len) {
  auto* t = static_cast<TlsTransport*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const rx_stamp::Received r = rx_stamp::receive(t->fd_, buf, static_cast<size_t>(len));
    if (r.n > 0) {
      // Whatever a read decrypts next came with this receive or before it.
      t->arrived_ = r.arrived;
      if (r.n < len) t->drained_ = true;
      return static_cast<int>(r.n);
    }
    if (r.n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      t->drained_ = true;
      BIO_set_retry_read(bio);
      return -1;
    }
    t->os_error_ = errno;
    return -1;
  }
}

int TlsTransport::bio_write(BIO* bio, const char* buf, int len) {
  auto* t = static_cast<TlsTransport*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(t->fd_, buf, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(bio);
      return -1;
    }
    t->os_error_ = errno;
    return -1;
  }
}

std::unique_ptr<TlsTransport> TlsTransport::create(SSL_CTX* ctx, int fd, const std::string& host) {
  std::unique_ptr<TlsTransport> t(new TlsTransport);
  t->fd_ = fd;
  BIO_METHOD* method = socket_method(&TlsTransport::bio_read, &TlsTransport::bio_write);
  if (ctx == nullptr || method == nullptr) return nullptr;
  t->ssl_ = SSL_new(ctx);
  if (t->ssl_ == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, t.get());
  SSL_set_bio(t->ssl_, bio, bio);  // the session owns the BIO from here on
  SSL_set_connect_state(t->ssl_);
  // One receive takes whatever has arrived (several records), not a record
  // header and then its body.
  SSL_set_read_ahead(t->ssl_, 1);
  // A peer that closes without close_notify ends the input, as a plain
  // socket's end does; a message cut short is the HTTP framing's to tell.
  SSL_set_options(t->ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_verify(t->ssl_, SSL_VERIFY_PEER, nullptr);
  // SSL_set1_host checks an IP literal against the certificate's addresses
  // and a name against its DNS names; SNI carries names only.
  if (SSL_set1_host(t->ssl_, host.c_str()) != 1) return nullptr;
  if (!is_ip_literal(host) && SSL_set_tlsext_host_name(t->ssl_, host.c_str()) != 1) return nullptr;
  return t;
}

TlsTransport::~TlsTransport() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

Io TlsTransport::step_of(int ret, bool reading) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return Io::want_read;
    case SSL_ERROR_WANT_WRITE:
      return Io::want_write;
    case SSL_ERROR_ZERO_RETURN:
      return reading ? Io::closed : Io::failed;
    case SSL_ERROR_SYSCALL:
      // No error queued and no errno: the socket ended.
      if (reading && os_error_ == 0 && ERR_peek_error() == 0) return Io::closed;
      return Io::failed;
    default:
      return Io::failed;
  }
}

Io TlsTransport::handshake() {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    handshake_done_ = true;
    return Io::ok;
  }
  const Io s = step_of(r, /*reading=*/false);
  if (s == Io::failed) verify_failed_ = SSL_get_verify_result(ssl_) != X509_V_OK;
  ERR_clear_error();
  return s;
}

Io TlsTransport::read(void* buf, size_t len, size_t& got, std::optional<Clock::time_point>& arrived) {
  got = 0;
  drained_ = false;
  ERR_clear_error();
  if (SSL_read_ex(ssl_, buf, len, &got) == 1) {
    arrived = arrived_;
    return Io::ok;
  }
  got = 0;
  const Io s = step_of(0, /*reading=*/true);
  ERR_clear_error();
  return s;
}

bool TlsTransport::pending() const { return SSL_has_pending(ssl_) == 1; }

bool TlsTransport::short_read_drains() const { return drained_ && !pending(); }

Io TlsTransport::write(const void* buf, size_t len, size_t& put) {
  iovec one{const_cast<void*>(buf), len};
  return write(&one, 1, put);
}

Io TlsTransport::write(const iovec* parts, int count, size_t& put) {
  put = 0;
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  if (out_.empty()) {
    // OpenSSL takes one buffer: the pieces are gathered once and kept until written.
    for (int i = 0; i < count; ++i) out_.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
  }
  if (!out_.empty()) {
    ERR_clear_error();
    size_t w = 0;
    // Without partial writes OpenSSL answers 1 only once every byte is out.
    if (SSL_write_ex(ssl_, out_.data(), out_.size(), &w) != 1) {
      const Io s = step_of(0, /*reading=*/false);
      ERR_clear_error();
      return s;
    }
    out_.clear();
    // A prompt of megabytes is not kept per idle connection.
    if (out_.capacity() > kKeptOut) std::string().swap(out_);
  }
  put = total;
  return Io::ok;
}

bool TlsTransport::still_idle() {
  char scratch[256];
  size_t got = 0;
  std::optional<Clock::time_point> arrived;
  // Only want_read says the connection is as it was: application bytes nobody
  // asked for, the peer's end and an error all make it unusable.
  return read(scratch, sizeof scratch, got, arrived) == Io::want_read;
}

std::string TlsTransport::error() const {
  if (!handshake_done_ || os_error_ == 0) return {};
  return std::system_category().message(os_error_);
}

}  // namespace corvel::reactor
