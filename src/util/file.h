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
};

// The whole content of the file at `path`, or why it could not be read. A
// directory fails with EISDIR before any read; reads interrupted by a signal
// are retried. Stops with too_large as soon as more than `max_bytes` arrived.
std::variant<std::string, FileReadFailure> read_whole_file(
    const std::string& path, size_t max_bytes = std::numeric_limits<size_t>::max());

}  // namespace corvel::util
