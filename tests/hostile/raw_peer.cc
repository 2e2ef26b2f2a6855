/*
 * Serves one connection at a time on a background thread: wait for a client, read its request,
 * send the canned bytes, then close at once or linger until the client hangs up. The socket is
 * already listening when the thread starts, and the destructor raises a flag that the 50 ms polls
 * let the thread notice.
 */
#include "raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace corvel::hostile {
namespace {

// Reads one request: the head, then as many body bytes as it announces.
void read_request(int fd) {
  std::string in;
  char buf[4096];
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
    head_end = in.find("\r\n\r\n");
  }
  size_t length = 0;
  // Leaving off the first letter matches "Content-" and "content-" alike. The searched text is 14
  // characters long, so "ontent-Length: 52" yields 52.
  if (size_t at = in.find("ontent-Length:"); at != std::string::npos && at < head_end) {
    length = std::strtoul(in.c_str() + at + 14, nullptr, 10);
  } else if (size_t lower = in.find("ontent-length:"); lower != std::string::npos && lower < head_end) {
    length = std::strtoul(in.c_str() + lower + 14, nullptr, 10);
  }
  // Body bytes that arrived with the head count too: with head_end 120 and length 52, reading
  // stops at 176 bytes. Closing with input unread could reset the connection and lose part of the
  // answer.
  while (in.size() < head_end + 4 + length) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

RawPeer::RawPeer(std::string answer, bool hold_open) : answer_(std::move(answer)), hold_open_(hold_open) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_fd_, 16) != 0) return;
  // The bind left the port at 0, so the kernel picked a free one; base_url() needs that number.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawPeer::~RawPeer() {
  stopping_ = true;
  // The thread polls listen_fd_, so it has to end before the descriptor is closed. It was never
  // started if bind or listen failed.
  if (thread_.joinable()) thread_.join();
  close(listen_fd_);
}

void RawPeer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    read_request(fd);
    send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    while (hold_open_ && !stopping_) {
      pollfd c{fd, POLLIN, 0};
      char sink[4096];
      if (poll(&c, 1, 50) > 0 && recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    // An orderly close: the client sees end of input exactly where the bytes stop.
    shutdown(fd, SHUT_WR);
    close(fd);
  }
}

}  // namespace corvel::hostile
