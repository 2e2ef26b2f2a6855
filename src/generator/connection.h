// The reactor's connections: one socket's transport and input buffer, reused
// request after request, and a loop's pool of them. A connection moves bytes
// between its transport and a request's Exchange: the transport's opening
// (a TLS handshake) before the first write, the request's head and body, then
// reads into its buffer, each handed to the exchange with the instant of its
// arrival, at most kReadsPerWake per readiness so one flooding peer cannot
// hold its loop. It does not parse, time or decide: the exchange does.
//
// Readiness is edge-triggered: the loop sets `readable`/`writable` from
// epoll's events, and a connection clears them once its transport said it
// has nothing more (want_read, want_write, or a short plain read).
//
// Thread-safety: a connection and a pool belong to one loop thread; idle
// sockets cross threads only through the client's pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "generator/exchange.h"
#include "generator/http_client.h"
#include "generator/resolve.h"
#include "generator/transport.h"

namespace corvel::reactor {

class Task;  // what owns a busy connection (loop.h)

// Receives one connection may take per wake before the loop turns to the
// others' readiness (and comes back to it after them): a stream whose peer
// floods it cannot hold its loop while the pieces of the others wait to be
// stamped. A streamed piece takes one receive, so this binds only bursts.
inline constexpr uint32_t kReadsPerWake = 4;

// What a request writes: its head, built once per connection it goes out on,
// then its body.
struct Outgoing {
  std::string head;
  std::string_view body;
  size_t written = 0;
  size_t size() const { return head.size() + body.size(); }
};

// What a loop's reads came to, for its rule on letting a burst gather (loop.h):
// the reads that came with a kernel stamp, those that brought bytes without
// one (their pieces are timed when parsed, so a later read would move them),
// and the stamped reads that completed more than one piece of their stream
// (those pieces share the newest one's stamp).
struct ReadNotes {
  uint64_t stamped = 0;
  uint64_t unstamped = 0;
  uint64_t shared = 0;
};

struct Conn {
  Conn();
  std::unique_ptr<Transport> io;
  std::string key;  // the client's pool key of its engine
  std::unique_ptr<char[]> buffer;
  Input in;
  bool shaken = false;  // the transport's handshake answered ok
  bool readable = false, writable = false;
  // The peer's end may come in the same edge as its last bytes: after it
  // every receive returns at once, so the socket never counts as drained.
  bool hung_up = false;
  uint32_t wake_reads = 0;  // receives since the loop last turned to it
  Task* owner = nullptr;    // null while idle

  int fd() const { return io ? io->fd() : -1; }
  // Ready for another socket, keeping its buffer.
  void reset();

  // What pump() came to: the exchange's step, and whether the read budget
  // stopped it with bytes still to read (the loop comes back in this turn).
  struct Pumped {
    Exchange::Step step = Exchange::Step::more;
    bool yielded = false;
  };
  // Moves `x` on as far as the socket allows now: handshake, the rest of
  // `out`, then reads, each noted in `notes` when given. Stops at the first
  // step that is not `more`.
  Pumped pump(Exchange& x, Outgoing& out, ReadNotes* notes = nullptr);
};

// A non-blocking socket for `e`'s family, or -1 (errno says why).
int open_socket(const Endpoint& e);
// Starts connecting `fd` to `e`. ok: connected already; want_write: in
// progress (writable tells); failed: `err` says why.
Io dial(int fd, const Endpoint& e, int& err);
// 0 once a connect in progress went through, else its error.
int dial_result(int fd);

// A loop's connections: the idle ones it keeps for its next requests and the
// buffers of closed ones. A closed connection may still be named by a later
// event of the loop's batch: it is reused only after recycle().
class ConnPool {
 public:
  enum class Policy : uint8_t { loop, client };
  ConnPool(HttpClient& client, int epoll_fd, Policy policy) : client_(client), ep_(epoll_fd), policy_(policy) {}
  ~ConnPool();

  // A connection over `io` for the engine `key`, not yet registered.
  std::unique_ptr<Conn> make(std::unique_ptr<Transport> io, const std::string& key);
  // Registers `c` with the loop's epoll for every readiness, edge-triggered.
  bool watch(Conn& c);
  // An idle connection to `key`: this loop's own, else one from the client's
  // pool (registered here); null when there is none.
  std::unique_ptr<Conn> take_idle(const std::string& key);
  // A connection whose answer ended cleanly: kept by the loop for its next
  // request, or given back to the client's pool, as the policy says.
  void keep(std::unique_ptr<Conn> c);
  void close(std::unique_ptr<Conn> c);
  // An idle connection became readable: its peer closed it or sent what
  // nobody asked for, so it cannot carry another request.
  void check_idle(Conn* c);
  // Buffers of the connections closed since the last call become reusable.
  void recycle();
  // The idle connections outlive the loop, in the client's pool.
  void hand_back();

 private:
  HttpClient& client_;
  int ep_;
  Policy policy_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::vector<std::unique_ptr<Conn>> spare_;
  std::vector<std::unique_ptr<Conn>> graveyard_;
};

}  // namespace corvel::reactor
