#include "generator/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "generator/tls_transport.h"

namespace corvel::reactor {

namespace {

// Connection buffers a loop keeps for reuse (each kConnectionInputSize bytes).
constexpr size_t kSpareConns = 64;

// Hands an idle connection's transport to the client's pool: a plain socket as
// its bare descriptor, a TLS session whole (its state cannot leave without
// it). Anything else closes as `io` goes.
void give_back(HttpClient& client, const std::string& key, std::unique_ptr<Transport>& io) {
  if (const int fd = io->release(); fd >= 0) {
    client.keep_idle_socket(key, fd);
  } else if (auto* tls = dynamic_cast<TlsTransport*>(io.get()); tls && tls->handshaken()) {
    io.release();
    client.keep_idle_tls(key, std::unique_ptr<TlsTransport>(tls));
  }
}

}  // namespace

Conn::Conn() : buffer(new char[kConnectionInputSize]) {
  in.buf = buffer.get();
  in.size = kConnectionInputSize;
}

void Conn::reset() {
  io.reset();
  in.begin = in.end = 0;
  shaken = readable = writable = hung_up = false;
  wake_reads = 0;
  owner = nullptr;
}

Conn::Pumped Conn::pump(Exchange& x, Outgoing& out, ReadNotes* notes) {
  using Step = Exchange::Step;
  if (!shaken) {
    if (!readable && !writable) return {};
    switch (io->handshake()) {
      case Io::ok:
        shaken = true;
        break;
      case Io::want_read:
        readable = false;
        return {};
      case Io::want_write:
        writable = false;
        return {};
      case Io::closed:
      case Io::failed:
        return {x.failed(io->error().empty() ? std::nullopt : std::optional(io->error()), false)};
    }
  }
  if (x.want() == Exchange::Want::write) {
    while (out.written < out.size()) {
      if (!writable) return {};
      iovec iov[2];
      int n = 0;
      if (out.written < out.head.size()) {
        iov[n++] = {out.head.data() + out.written, out.head.size() - out.written};
        iov[n++] = {const_cast<char*>(out.body.data()), out.body.size()};
      } else {
        const size_t at = out.written - out.head.size();
        iov[n++] = {const_cast<char*>(out.body.data()) + at, out.body.size() - at};
      }
      size_t put = 0;
      switch (io->write(iov, n, put)) {
        case Io::ok:
          out.written += put;
          break;
        case Io::want_write:
          writable = false;
          return {};
        case Io::want_read:
          readable = false;
          return {};
        case Io::closed:
        case Io::failed:
          // A pooled connection the engine had closed: not its failure, so
          // the exchange tries the request once more on a fresh one.
          return {x.failed(std::nullopt, false)};
      }
    }
    if (const Step s = x.written(Clock::now()); s != Step::more) return {s};
  }
  while (x.want() == Exchange::Want::read) {
    if (!readable && !io->pending()) return {};
    if (wake_reads >= kReadsPerWake) return {Step::more, true};
    auto [at, room] = in.space();
    size_t got = 0;
    std::optional<Clock::time_point> arrived;
    const Io r = io->read(at, room, got, arrived);
    if (r == Io::ok) {
      ++wake_reads;
      in.end += got;
      if (got < room && !hung_up && io->short_read_drains()) readable = false;
      // A stamped read needs no clock reading of its own: the stamp is never
      // later than the read.
      const Clock::time_point now = arrived ? *arrived : Clock::now();
      const uint32_t pieces_before = x.pieces();
      const Step s = x.feed(in, now, arrived);
      if (notes != nullptr) {
        if (!arrived) {
          ++notes->unstamped;
        } else {
          ++notes->stamped;
          if (x.pieces() - pieces_before > 1) ++notes->shared;
        }
      }
      if (s != Step::more) return {s};
      continue;
    }
    if (r == Io::want_read) {
      readable = false;
      return {};
    }
    if (r == Io::want_write) {
      writable = false;
      return {};
    }
    if (r == Io::closed) return {x.closed(in, Clock::now())};
    return {x.failed(std::nullopt, false)};
  }
  return {};
}

int open_socket(const Endpoint& e) {
  const int fd = ::socket(e.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) stamp_arrivals(fd);  // refused: its reads keep the user-space stamp
  return fd;
}

Io dial(int fd, const Endpoint& e, int& err) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&e.addr), e.len) == 0) return Io::ok;
  err = errno;
  return err == EINPROGRESS ? Io::want_write : Io::failed;
}

int dial_result(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err;
}

ConnPool::~ConnPool() = default;

std::unique_ptr<Conn> ConnPool::make(std::unique_ptr<Transport> io, const std::string& key) {
  std::unique_ptr<Conn> c;
  if (spare_.empty()) {
    c = std::make_unique<Conn>();
  } else {
    c = std::move(spare_.back());
    spare_.pop_back();
  }
  c->io = std::move(io);
  c->key = key;
  return c;
}

bool ConnPool::watch(Conn& c) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &c;
  return epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd(), &ev) == 0;
}

std::unique_ptr<Conn> ConnPool::take_idle(const std::string& key) {
  for (size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i]->key == key) {
      std::unique_ptr<Conn> c = std::move(idle_[i]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      return c;
    }
  }
  const int fd = client_.take_idle_socket(key);
  std::unique_ptr<TlsTransport> tls = fd < 0 ? client_.take_idle_tls(key) : nullptr;
  if (fd < 0 && !tls) return nullptr;
  std::unique_ptr<Conn> c = make(tls ? std::move(tls) : plain_transport(fd), key);
  c->shaken = true;
  if (!watch(*c)) {
    close(std::move(c));
    return nullptr;
  }
  c->writable = true;
  return c;
}

void ConnPool::keep(std::unique_ptr<Conn> c) {
  c->owner = nullptr;
  // The peer's end, or bytes nobody asked for, may have come in the edge that
  // ended the message: no later readiness would tell, and the next request
  // would write into a closed connection or read them as its answer.
  if (c->hung_up || c->io->pending() || (c->readable && !c->io->still_idle())) {
    close(std::move(c));
    return;
  }
  if (policy_ == Policy::loop) {
    idle_.push_back(std::move(c));
    return;
  }
  epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd(), nullptr);
  give_back(client_, c->key, c->io);
  close(std::move(c));
}

void ConnPool::close(std::unique_ptr<Conn> c) {
  c->io.reset();
  c->owner = nullptr;
  graveyard_.push_back(std::move(c));
}

void ConnPool::check_idle(Conn* c) {
  if (c->io->still_idle()) {
    c->readable = false;
    return;
  }
  auto it = std::find_if(idle_.begin(), idle_.end(), [c](const auto& p) { return p.get() == c; });
  if (it == idle_.end()) return;
  std::unique_ptr<Conn> gone = std::move(*it);
  idle_.erase(it);
  close(std::move(gone));
}

void ConnPool::recycle() {
  for (auto& c : graveyard_) {
    if (spare_.size() < kSpareConns) {
      c->reset();
      spare_.push_back(std::move(c));
    }
  }
  graveyard_.clear();
}

void ConnPool::hand_back() {
  for (auto& c : idle_) give_back(client_, c->key, c->io);
  idle_.clear();
}

}  // namespace corvel::reactor
