// Where the reactor connects: the addresses of a URL's host and port, from a
// literal address or a host name resolved once for the whole run (a name that
// resolves differently later is not followed). Resolution is bounded by a
// deadline: the system resolver cannot be interrupted, so it runs on a thread
// of its own that is left behind when the deadline passes.
//
// Thread-safety: addresses_of may be called from any thread at once; an
// Addresses is shared by every connection to its host and port.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "generator/http_client.h"

namespace corvel::reactor {

// One socket address, ready for connect().
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
};

// The addresses of one host and port, in the resolver's order, and the one
// that last accepted a connection (tried first).
struct Addresses {
  std::vector<Endpoint> list;
  std::atomic<size_t> preferred{0};
};

// The addresses of `url`'s host and port; nothing when a name does not
// resolve within a few seconds (it is then not asked again for half a
// minute). The first call for a name resolves it; every later one finds it.
std::shared_ptr<Addresses> addresses_of(const Url& url);

}  // namespace corvel::reactor
