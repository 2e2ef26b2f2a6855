// How many heaps the allocator may keep for the process's threads.
//
// Call once at start-up, before the threads that allocate start.
#pragma once

namespace corvel::util {

// The allocator's arenas the process may use. glibc gives each new thread an
// arena of its own up to eight per core and keeps every one it made, with its
// partly used pages, until the process ends: on a large host the stream loops
// of one wide point would leave tens of megabytes resident for good, each
// arena's share too fragmented to trim. The loops allocate nothing per piece
// beyond their records, so a few shared arenas cost no measurable contention.
inline constexpr int kAllocatorArenas = 2;

// Caps the allocator's arenas at kAllocatorArenas (glibc; elsewhere nothing).
// Failure changes nothing.
void bound_allocator_arenas();

}  // namespace corvel::util
