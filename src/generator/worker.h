// The workers of a reactor session, as its loops run them: a Lane is one loop
// thread of a session with the workers it was given and the one-shot requests
// handed to it; a worker (a Slot) runs its requests one after another, each an
// Exchange over a connection it takes from the pool or opens (the host's
// addresses in turn), and reports each sample to its feed.
//
// Thread-safety: post() and post_send() may be called from any thread; the
// rest runs on the lane's loop thread.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "generator/loop.h"
#include "generator/reactor.h"

namespace corvel::reactor {

struct Slot;

// What a session's loops share.
struct Common {
  Common(HttpClient& c, Session::Pool p) : client(c), pool(p) {}
  HttpClient& client;
  Session::Pool pool;
  std::mutex fault_mu;
  std::exception_ptr fault;

  void record_fault(std::exception_ptr ep) {
    std::lock_guard lock(fault_mu);
    if (!fault) fault = ep;
  }
};

// One loop thread of a session and the workers it runs.
struct Lane final : Loop::Host {
  Lane(Common& s, std::unique_ptr<Loop> l);
  ~Lane() override;

  Common& shared;
  std::unique_ptr<Loop> loop;
  std::thread thread;
  std::mutex mu;  // guards inbox, sends and sealed
  std::vector<std::unique_ptr<Slot>> inbox;
  struct Send {
    StreamFeed* feed;
    StreamJob job;
    Staged staged;
  };
  std::vector<Send> sends;
  bool sealed = false;
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<Slot*> free_slots;  // one-shot slots between requests
  size_t active = 0;

  // Starts a worker taking its requests from `feed`.
  void add_worker(StreamFeed& feed);
  // No more workers: the loop ends once those it has are done.
  void seal();
  void post(std::unique_ptr<Slot> slot, bool seal);
  void post_send(Send m);
  void take_posted() override;
  bool over() override;
  size_t requests() const override { return active; }
};

}  // namespace corvel::reactor
