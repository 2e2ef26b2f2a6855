#include "generator/loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace corvel::reactor {

std::unique_ptr<Loop> Loop::open(HttpClient& client, ConnPool::Policy policy, Shortfall& failed) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    failed = {std::error_code(errno, std::generic_category()), "reactor epoll"};
    return nullptr;
  }
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    failed = {std::error_code(errno, std::generic_category()), "reactor eventfd"};
    ::close(ep);
    return nullptr;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    // A loop nobody can wake would never see its work or its end.
    failed = {std::error_code(errno, std::generic_category()), "reactor epoll"};
    ::close(wake);
    ::close(ep);
    return nullptr;
  }
  return std::unique_ptr<Loop>(new Loop(client, policy, ep, wake));
}

namespace {

Clock::duration gather_pause() {
  const char* v = std::getenv("CORVEL_GATHER_US");
  if (v == nullptr || *v == '\0') return kGatherPause;
  char* end = nullptr;
  const long us = std::strtol(v, &end, 10);
  if (*end != '\0' || us < 0) return kGatherPause;
  return std::chrono::microseconds(std::min(us, 100000L));
}

}  // namespace

Loop::Loop(HttpClient& client, ConnPool::Policy policy, int ep, int wake)
    : ep_(ep), wake_(wake), conns_(client, ep, policy), gather_for_(gather_pause()) {}

Loop::~Loop() {
  if (ticks_) ticks_->release();
  ::close(wake_);
  ::close(ep_);
}

void Loop::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
}

void Loop::run(Host& host) {
  std::vector<epoll_event> events(256);
  int n = 0;
  for (;;) {
    while (!runq_.empty()) {
      Task* t = runq_.back();
      runq_.pop_back();
      t->run();
    }
    if (host.over()) break;
    // A pause shorter than kBlamedPause moves no piece by more than the
    // harness's accuracy: merges after it are not taken as its doing.
    const bool paused = gathers(host, n) && gather() >= kBlamedPause;
    n = wait(events);
    const ReadNotes before = reads_;
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Conn*>(events[i].data.ptr);
      if (c == nullptr) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
        host.take_posted();
        continue;
      }
      if (c->fd() < 0) continue;  // closed earlier in this batch
      const uint32_t e = events[i].events;
      if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->readable = true;
      if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->hung_up = true;
      if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c->writable = true;
      if (c->owner != nullptr) {
        c->wake_reads = 0;
        c->owner->ready(*c);
      } else {
        conns_.check_idle(c);
      }
    }
    if (paused) {
      after_pause_reads_ += reads_.stamped - before.stamped;
      after_pause_shared_ += reads_.shared - before.shared;
    }
    // Reads cut short by their budget go on before any deadline is judged:
    // bytes that came in time must not be left unread when the timer ends
    // their request.
    go_on_deferred();
    expire();
    conns_.recycle();
  }
  if (ticks_) ticks_->release();
  ticks_.reset();
  conns_.hand_back();
}

void Loop::arm(Task& t, Clock::time_point when) {
  t.armed = true;
  t.deadline = when;
  if (!t.in_heap || t.heap_when > when) {
    timers_.push({when, &t});
    t.in_heap = true;
    t.heap_when = when;
  }
}

void Loop::defer(Task& t, Conn& c) {
  if (t.deferred) return;
  t.deferred = true;
  deferred_.emplace_back(&t, &c);
}

// The tasks that used their receives in this turn go on, once the others had
// theirs (one whose request ended meanwhile has nothing to go on with).
void Loop::go_on_deferred() {
  if (deferred_.empty()) return;
  std::vector<std::pair<Task*, Conn*>> now;
  now.swap(deferred_);
  for (auto [t, c] : now) {
    t->deferred = false;
    if (c->owner != t || c->fd() < 0) continue;
    c->wake_reads = 0;
    t->go_on(*c);
  }
}

// The point's lag ticks, when this loop hosts them: checked whenever the loop
// is about to wait, so a loop that is reading only wakes for a tick when
// nothing else woke it in time.
std::optional<Clock::time_point> Loop::tick_due() {
  if (!hosts_ticks_) return std::nullopt;
  if (const uint64_t g = metered_generation(); g != ticks_generation_) {
    ticks_generation_ = g;
    if (ticks_) ticks_->release();
    ticks_ = metered();
    if (ticks_) ticks_->hold();
  }
  if (!ticks_ || ticks_->stopped()) return std::nullopt;
  return ticks_->poll(Clock::now());
}

bool Loop::gathers(const Host& host, int last_wake) {
  if (gather_for_ <= Clock::duration::zero()) return false;
  if (reads_.unstamped > 0 || (after_pause_shared_ > 8 && after_pause_shared_ * 10 > after_pause_reads_)) {
    gather_for_ = Clock::duration::zero();
    return false;
  }
  return reads_.stamped > 0 && last_wake > 0 && last_wake < kThinWake && runq_.empty() && deferred_.empty() &&
         host.requests() > kGatherRequests;
}

// Sleeps on the wake-up descriptor alone, so posted work ends the pause, and
// no later than the next deadline. How long it meant to pause (zero: not at all).
Clock::duration Loop::gather() {
  if (shortest_ == Clock::duration::max() && latest_sent_ == Clock::time_point{}) return {};
  const Clock::time_point now = Clock::now();
  const Clock::duration shortest = shortest_ != Clock::duration::max() ? shortest_ : now - latest_sent_;
  Clock::duration d = std::min<Clock::duration>(gather_for_, shortest / 1000);
  if (!timers_.empty()) d = std::min<Clock::duration>(d, timers_.top().when - now);
  if (d <= Clock::duration::zero()) return {};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pollfd p{wake_, POLLIN, 0};
  ::ppoll(&p, 1, &ts, nullptr);
  ++gathered_;
  return d;
}

// Waits for readiness until the next deadline or tick, to the nanosecond.
int Loop::wait(std::vector<epoll_event>& events) {
  const int max = static_cast<int>(events.size());
  if (!runq_.empty() || !deferred_.empty()) return epoll_wait(ep_, events.data(), max, 0);
  std::optional<Clock::time_point> by = tick_due();
  if (!timers_.empty() && (!by || timers_.top().when < *by)) by = timers_.top().when;
  if (!by) return epoll_wait(ep_, events.data(), max, -1);
  const auto left = std::max<Clock::duration>(*by - Clock::now(), Clock::duration::zero());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const int n = epoll_pwait2(ep_, events.data(), max, &ts, nullptr);
  if (n >= 0 || errno != ENOSYS) return n;
  // Kernels before 5.11: milliseconds, rounded up so no deadline fires early.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return epoll_wait(ep_, events.data(), max, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

void Loop::expire() {
  if (timers_.empty()) return;
  const Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.top().when <= now) {
    const TimerEntry e = timers_.top();
    timers_.pop();
    Task& t = *e.task;
    if (!t.in_heap || e.when != t.heap_when) continue;  // superseded by an earlier entry
    t.in_heap = false;
    if (!t.armed) continue;
    if (t.deadline > now) {
      arm(t, t.deadline);
      continue;
    }
    t.armed = false;
    t.expired(now);
  }
}

}  // namespace corvel::reactor
