// Whole-file reading with plain system calls. Callers word their own messages
// from the failure, so each keeps its established error text.
//
// Safe from any thread; blocks on the file system.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <variant>

namespace corvel::util {

struct FileReadFailure {
  int os_error = 0;          // errno of the failed call; EISDIR for a directory
  bool too_large = false;    // the file holds more than the caller's limit (os_error is 0)
  const char* not_regular = nullptr;  // regular_only: what the path is instead ("a FIFO"); os_error is 0
};

// What a file of this mode is, in words: "a FIFO", "a character device", ...
// ("a regular file" for one).
const char* file_kind(unsigned mode);

// Opens `path` for reading without blocking on it (a FIFO with no writer
// would hold open() forever), then makes the descriptor blocking again.
// Returns the descriptor, or -1 with errno set.
int open_for_reading(const std::string& path);

// The whole content of the file at `path`, or why it could not be read. A
// directory fails with EISDIR before any read; with `regular_only`, anything
// else that is not a regular file (a FIFO, a device) fails with not_regular,
// also before any read. Reads interrupted by a signal are retried. Stops with
// too_large as soon as more than `max_bytes` arrived.
std::variant<std::string, FileReadFailure> read_whole_file(
    const std::string& path, size_t max_bytes = std::numeric_limits<size_t>::max(), bool regular_only = false);

}  // namespace corvel::util
