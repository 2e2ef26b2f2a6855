// The files a run writes, checked against the files it reads and against each
// other before anything is opened for writing: a log named like its job or
// trace would truncate it, two logs on one file would interleave into one
// corrupt file, and a FIFO nothing reads would hold the run at open().
//
// Blocks on the file system only (stat, a non-blocking open); one thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "error/error.h"

namespace corvel {

// A path with the words that name it to a person: "--requests", "the job file".
struct NamedPath {
  std::string role;
  std::string path;
};

// Holds a FIFO output open for writing between the check and the log's own
// open, so its reader never sees an end of file in between and the log's
// open finds a reader and does not block. Release it once the logs are open.
class OutputHold {
 public:
  OutputHold() = default;
  OutputHold(OutputHold&& other) noexcept : fds_(std::move(other.fds_)) { other.fds_.clear(); }
  OutputHold& operator=(OutputHold&&) = delete;
  ~OutputHold();
  void add(int fd) { fds_.push_back(fd); }

 private:
  std::vector<int> fds_;
};

// Usage errors: an output that is one of `inputs`, another output or the file
// behind this process's standard output or standard error (the same file by
// device and inode; by resolved path where it does not exist yet), naming
// both; an output that is a FIFO with no reader. Character devices
// (/dev/null, a terminal) may be named by several outputs.
Result<OutputHold> check_outputs(std::span<const NamedPath> inputs, std::span<const NamedPath> outputs);

}  // namespace corvel
