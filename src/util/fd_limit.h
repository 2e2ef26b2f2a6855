// The process's limit on open files.
//
// Call once at start-up, before threads open files.
#pragma once

namespace corvel::util {

// Raises the soft limit on open files to the hard limit, so that thousands of
// concurrent connections are not refused descriptors. Failure changes nothing.
void raise_open_file_limit();

}  // namespace corvel::util
