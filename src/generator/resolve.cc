#include "generator/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace corvel::reactor {

namespace {

Endpoint endpoint_from(const sockaddr* sa, socklen_t len) {
  Endpoint e;
  std::memcpy(&e.addr, sa, std::min<size_t>(len, sizeof e.addr));
  e.len = len;
  e.family = sa->sa_family;
  return e;
}

std::optional<Endpoint> literal_endpoint(const Url& url) {
  Endpoint e;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&e.addr);
  if (inet_pton(AF_INET, url.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(url.port);
    e.len = sizeof(sockaddr_in);
    return e;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
  if (inet_pton(AF_INET6, url.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(url.port);
    e.len = sizeof(sockaddr_in6);
    e.family = AF_INET6;
    return e;
  }
  return std::nullopt;
}

// How long a host name may take to resolve. The system resolver cannot be
// interrupted, so it runs on a thread of its own that is left behind when the
// deadline passes; the requests to that name then fail as connection
// failures that say the name did not resolve.
constexpr auto kResolveDeadline = std::chrono::seconds(5);

std::vector<Endpoint> resolve_name(const std::string& host, uint16_t port) {
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<Endpoint> found;
  };
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* res = nullptr;
      std::vector<Endpoint> found;
      if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) == 0) {
        for (addrinfo* a = res; a != nullptr; a = a->ai_next)
          if (a->ai_family == AF_INET || a->ai_family == AF_INET6)
            found.push_back(endpoint_from(a->ai_addr, a->ai_addrlen));
        ::freeaddrinfo(res);
      }
      std::lock_guard lock(pending->mu);
      pending->found = std::move(found);
      pending->done = true;
      pending->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};
  }
  std::unique_lock lock(pending->mu);
  pending->cv.wait_for(lock, kResolveDeadline, [&] { return pending->done; });
  return pending->done ? std::move(pending->found) : std::vector<Endpoint>{};
}

}  // namespace

// Every host and port the reactor has served, resolved once for the whole run
// before the first request to it goes out: a name that resolves differently
// later is not followed.
std::shared_ptr<Addresses> addresses_of(const Url& url) {
  static std::mutex mu;
  static std::map<std::pair<std::string, uint16_t>, std::shared_ptr<Addresses>> known;
  // A name that did not resolve is not asked again for a while: every request
  // of a warm-up would otherwise wait for the resolver before going its way.
  static std::map<std::pair<std::string, uint16_t>, Clock::time_point> failed_until;
  constexpr auto kRetryAfter = std::chrono::seconds(30);
  const auto key = std::make_pair(url.host, url.port);
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(key); it != known.end()) return it->second;
    if (auto it = failed_until.find(key); it != failed_until.end() && Clock::now() < it->second) return nullptr;
  }
  auto found = std::make_shared<Addresses>();
  if (std::optional<Endpoint> e = literal_endpoint(url)) {
    found->list.push_back(*e);
  } else {
    found->list = resolve_name(url.host, url.port);
    if (found->list.empty()) {
      std::lock_guard lock(mu);
      failed_until[key] = Clock::now() + kRetryAfter;
      return nullptr;
    }
  }
  std::lock_guard lock(mu);
  return known.emplace(key, std::move(found)).first->second;
}

}  // namespace corvel::reactor
