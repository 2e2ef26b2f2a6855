// How many event loops the reactor runs for a number of streams, and what
// each one holds of the process's descriptors. One rule for the reactor that
// starts the loops and for the start-up check that must leave room for them.
//
// loop_count reads the environment and the CPU affinity; safe from any thread.
#pragma once

#include <cstddef>

namespace corvel::reactor {

// Streams a loop takes before the next core gets a loop of its own. Every
// engine step wakes each loop once per burst of pieces, and on a virtual
// machine a wake costs as much as reading several pieces: with few streams one
// loop reads the burst for less CPU (at 32 streams about a fifth less) at the
// price of reading it in turn (64 pieces take a loop about 0.5 ms).
inline constexpr size_t kStreamsPerLoop = 64;

// Each loop holds an epoll instance and the eventfd that wakes it.
inline constexpr size_t kDescriptorsPerLoop = 2;

// CORVEL_IO_THREADS when set (at most `workers_hint`), else one loop per
// kStreamsPerLoop of `workers_hint` up to one per usable core; at least one.
size_t loop_count(size_t workers_hint);

}  // namespace corvel::reactor
