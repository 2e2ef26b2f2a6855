// The event stream on standard output: one compact JSON object per line, for the
// phase, point and result events. The Emitter is the only writer of that stream
// during a measured run.
//
// Each line is rendered whole before the process-wide output lock is taken and
// written and flushed in one piece under it, so lines never interleave. Write
// failures are ignored: a controller that went away must not end the run.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "jsonval/jsonval.h"

namespace corvel {

// Where finished lines go. The real one is standard output; tests capture.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes `line` (which ends in "\n") whole. Never fails.
  virtual void write_line(std::string_view line) = 0;
};

// Standard output under the process-wide lock, flushed after every line.
class StdoutSink final : public LineSink {
 public:
  void write_line(std::string_view line) override;
};

// The process-wide lock of standard output; every writer of stdout takes it.
std::mutex& stdout_mutex();

// Writes one document or line to standard output (adds "\n") under the lock.
void write_stdout_line(const Json& value);

class Emitter {
 public:
  explicit Emitter(LineSink& sink) : sink_(sink) {}

  void phase(std::string_view name);
  void point(std::string_view phase, uint32_t concurrency, uint32_t num_prompts, Json summary);
  void result(std::string_view status, std::string_view bench_version, Json columns, Json metrics);
  // Renders `value` compactly and writes it as one line.
  void write_line(const Json& value);

 private:
  LineSink& sink_;
};

}  // namespace corvel
