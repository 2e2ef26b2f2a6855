// One reactor thread's event loop: an epoll instance with every connection
// registered once (edge-triggered), a wake-up descriptor for work posted from
// other threads, a heap of deadlines (at most one live entry per task,
// re-armed lazily, so moving a deadline later costs nothing), a run queue,
// and the list of tasks whose read budget ran out in this turn, taken up again
// once every other ready connection had its turn. When it hosts the point's
// lag ticks it waits no longer than the next tick.
//
// A loop that woke for a few readings while many requests are open lets the
// rest of the engine's burst gather before it waits again (kGatherPause).
//
// It knows nothing of requests: a Task does, and the Host says what was
// posted, how many requests it has going and when the loop is done.
//
// Thread-safety: everything runs on the loop's thread except wake(), which
// any thread may call.
#pragma once

#include <sys/epoll.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <queue>
#include <system_error>
#include <vector>

#include "generator/connection.h"
#include "records/lag_ticks.h"

namespace corvel::reactor {

// What a loop runs: a worker's requests, one after another.
class Task {
 public:
  virtual ~Task() = default;
  virtual void run() = 0;                        // taken from the run queue
  virtual void ready(Conn& c) = 0;               // `c`, its connection, became ready
  virtual void expired(Clock::time_point now) = 0;  // its deadline passed
  virtual void go_on(Conn& c) = 0;               // its read budget is renewed

  // The loop's bookkeeping.
  Clock::time_point deadline{};  // moves only later within a request, or is disarmed
  bool armed = false;
  bool in_heap = false;
  Clock::time_point heap_when{};
  bool deferred = false;
};

// An engine writes a step's pieces over a millisecond or two, and a loop that
// reads faster than they come goes back to sleep after a few of them; on a
// virtual machine a sleep and a wake cost as much as reading several pieces.
// So once its reads come with the kernel's stamp, after a wait that brought
// fewer than kThinWake readinesses, with more than kGatherRequests requests
// going, the loop pauses before it waits again, and reads what gathered in
// one turn. Pieces timed by the kernel's receive stamp keep their times; the
// pause shows in their reading lateness, which the distortion watch reports.
// It is at most kGatherPause and at most a thousandth of the shortest request
// the loop has seen end (before the first ends, of the time since its latest
// request went out: no request open can end sooner), so a worker's next
// request goes out at most that much later than it would have. It ends early
// at the loop's next deadline and at work posted to it. The loop never
// pauses again once a read brought bytes without a stamp (those pieces are
// timed when parsed), nor once more than one read in ten right after a pause
// of kBlamedPause or more brought two pieces of a stream at once (they come
// closer together than the pause, and would share the later one's stamp).
// CORVEL_GATHER_US=N sets kGatherPause in microseconds; 0 never pauses.
inline constexpr Clock::duration kGatherPause = std::chrono::milliseconds(2);
inline constexpr int kThinWake = 16;
inline constexpr size_t kGatherRequests = 16;
inline constexpr Clock::duration kBlamedPause = std::chrono::microseconds(100);

class Loop {
 public:
  // What a loop serves, beyond its tasks.
  class Host {
   public:
    virtual ~Host() = default;
    // Someone called wake(): take what was posted.
    virtual void take_posted() = 0;
    // The run queue is empty: whether the loop is done.
    virtual bool over() = 0;
    // Requests it has going, waiting or open.
    virtual size_t requests() const { return 0; }
  };

  // Why a loop could not have its descriptors: the system's reason, and which.
  struct Shortfall {
    std::error_code code;
    const char* what = "";
  };
  // A loop, or null with `failed` set.
  static std::unique_ptr<Loop> open(HttpClient& client, ConnPool::Policy policy, Shortfall& failed);
  ~Loop();

  // Runs until the host says it is over; then hands the idle connections to
  // the client's pool.
  void run(Host& host);
  void wake();

  void queue(Task& t) { runq_.push_back(&t); }
  // The task's deadline is `when`: ends it then unless disarmed or moved.
  void arm(Task& t, Clock::time_point when);
  void disarm(Task& t) { t.armed = false; }
  // `t` used its read budget on `c`: it goes on after the others' turn.
  void defer(Task& t, Conn& c);

  ConnPool& conns() { return conns_; }
  // Where the loop's tasks note their reads (Conn::pump).
  ReadNotes& reads() { return reads_; }
  // The longest pause to let a burst gather (kGatherPause unless
  // CORVEL_GATHER_US says); zero never pauses.
  void gather_for(Clock::duration d) { gather_for_ = d; }
  // A request of the loop went out at `at`; one ended, `took` after it went out.
  void request_went(Clock::time_point at) { latest_sent_ = std::max(latest_sent_, at); }
  void request_took(Clock::duration took) { shortest_ = std::min(shortest_, took); }
  // Pauses taken so far.
  uint64_t gathered() const { return gathered_; }
  // This loop checks the point's lag ticks (one loop of a session does).
  void host_ticks() { hosts_ticks_ = true; }

 private:
  Loop(HttpClient& client, ConnPool::Policy policy, int ep, int wake);
  struct TimerEntry {
    Clock::time_point when;
    Task* task;
    bool operator>(const TimerEntry& o) const { return when > o.when; }
  };
  int wait(std::vector<epoll_event>& events);
  bool gathers(const Host& host, int last_wake);
  Clock::duration gather();
  void expire();
  void go_on_deferred();
  std::optional<Clock::time_point> tick_due();

  int ep_, wake_;
  ConnPool conns_;
  std::vector<Task*> runq_;
  std::vector<std::pair<Task*, Conn*>> deferred_;
  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers_;
  ReadNotes reads_;
  Clock::duration gather_for_;
  Clock::duration shortest_ = Clock::duration::max();  // of the requests that ended
  Clock::time_point latest_sent_{};
  uint64_t after_pause_reads_ = 0, after_pause_shared_ = 0;  // stamped reads right after a pause
  uint64_t gathered_ = 0;
  bool hosts_ticks_ = false;
  uint64_t ticks_generation_ = UINT64_MAX;
  std::shared_ptr<LagTicks> ticks_;
};

}  // namespace corvel::reactor
