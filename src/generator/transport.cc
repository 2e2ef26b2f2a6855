/*
 * Moves bytes over a plain TCP socket and supplies the defaults other transports may inherit.
 * Plain turns each system call's result into an Io: an interrupted call is repeated, a full or
 * empty socket becomes a wait, and other errors are kept for error().
 */
#include "generator/transport.h"

#include "generator/rx_stamp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace corvel::reactor {

// Only the first non-empty buffer is offered, so the caller must advance by `put` and call again
// for the rest.
Io Transport::write(const iovec* parts, int count, size_t& put) {
  for (int i = 0; i < count; ++i)
    if (parts[i].iov_len > 0) return write(parts[i].iov_base, parts[i].iov_len, put);
  put = 0;
  return Io::ok;
}

// An end of file returns 0 and a stray byte returns 1, so both answer false; the peek leaves that
// byte in the socket.
bool Transport::still_idle() {
  char byte;
  return ::recv(fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

namespace {

class Plain final : public Transport {
 public:
  explicit Plain(int fd) : fd_(fd) {}
  ~Plain() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Io handshake() override { return Io::ok; }

  Io read(void* buf, size_t len, size_t& got, std::optional<Clock::time_point>& arrived) override {
    for (;;) {
      const rx_stamp::Received r = rx_stamp::receive(fd_, buf, len);
      const ssize_t n = r.n;
      arrived = r.arrived;
      if (n > 0) {
        got = static_cast<size_t>(n);
        return Io::ok;
      }
      got = 0;
      // A zero `len` would also give 0 here and pass for a close, hence the precondition on
      // read().
      if (n == 0) return Io::closed;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::want_read;
      return fail(errno);
    }
  }

  Io write(const void* buf, size_t len, size_t& put) override {
    iovec one{const_cast<void*>(buf), len};
    return write(&one, 1, put);
  }

  Io write(const iovec* parts, int count, size_t& put) override {
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(parts);
    m.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
      // which by default ends the process.
      const ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        put = static_cast<size_t>(n);
        return Io::ok;
      }
      put = 0;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::want_write;
      return fail(errno);
    }
  }

  std::string error() const override {
    return err_ == 0 ? std::string() : std::system_category().message(err_);
  }
  int fd() const override { return fd_; }
  // The -1 left behind keeps the destructor from closing a descriptor the caller now owns.
  int release() override { return std::exchange(fd_, -1); }

 private:
  Io fail(int err) {
    err_ = err;
    return Io::failed;
  }
  int fd_;
  int err_ = 0;
};

}  // namespace

std::unique_ptr<Transport> plain_transport(int fd) { return std::make_unique<Plain>(fd); }

void stamp_arrivals(int fd) { rx_stamp::enable(fd); }

}  // namespace corvel::reactor
