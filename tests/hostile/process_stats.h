// What the test process itself holds: open descriptors and resident memory, read
// from /proc. The hostile-engine and load tests compare these before and after
// a run to catch leaks that no single request shows.
//
// Linux only. Readings are of the whole process: call them from the test thread
// when the runtime's work of interest has finished.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvel::hostile {

// Entries of /proc/self/fd (the directory handle used to list them excluded).
int open_descriptors();

// VmRSS and VmHWM of /proc/self/status, in kB; -1 when unreadable.
// Resident-memory figures say nothing under AddressSanitizer or ThreadSanitizer
// (shadow memory, freed blocks held in quarantine); there LeakSanitizer and the
// race detector stand in, and only descriptors are counted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentFiguresMeaningful = false;
#else
inline constexpr bool kResidentFiguresMeaningful = true;
#endif

int64_t rss_kb();
int64_t peak_rss_kb();

// Restarts the VmHWM peak at the current resident size, so that a peak read
// later belongs to what ran in between. False when the kernel refuses.
bool reset_peak_rss();

// Polls until at most `want` descriptors are open or `patience` has passed and
// returns the last count. Closing a socket can trail the completion that freed
// it by a handler run on another thread; a real leak never reaches `want`.
// Callers check the count against `want` as a bound, not for equality: one
// AddressSanitizer run in CI counted two descriptors fewer at the end than at
// the baseline, taken before the code under test ran at all; fewer is never a
// leak.
// Sanitized builds close their sockets much later under load: allow them longer.
inline constexpr std::chrono::milliseconds kSettlePatience{kResidentFiguresMeaningful ? 3000 : 10000};
int descriptors_settled_at(int want, std::chrono::milliseconds patience = kSettlePatience);

// Returns freed heap pages to the system, so that resident size reflects what is
// still allocated rather than what the allocator keeps cached.
void trim_heap();

}  // namespace corvel::hostile
