// The process's limit on open files, and how many it holds.
//
// Call raise_open_file_limit once at start-up, before threads open files;
// open_descriptors may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvel::util {

// Raises the soft limit on open files to the hard limit, so that thousands of
// concurrent connections are not refused descriptors. Failure changes nothing.
// Returns the soft limit in force afterwards (UINT64_MAX for no limit).
uint64_t raise_open_file_limit();

// The descriptors this process has open now (the entries of /proc/self/fd),
// or 0 when that cannot be read.
size_t open_descriptors();

}  // namespace corvel::util
