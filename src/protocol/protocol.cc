/*
 * Turns run events into JSON lines on standard output. Each event method of Emitter builds an
 * object and hands it to Emitter::write_line, which renders it, adds the newline and passes it to
 * the sink. Emitter takes no lock itself; StdoutSink holds the shared mutex across write and
 * flush.
 */
#include "protocol/protocol.h"

#include <cstdio>

#include "jsonval/write.h"

namespace corvel {

std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}

// The mutex is not recursive, so a thread that already holds stdout_mutex() must not call this.
void StdoutSink::write_line(std::string_view line) {
  std::lock_guard<std::mutex> lock(stdout_mutex());
  // A closed or full standard output is not the run's problem: the line is lost.
  if (std::fwrite(line.data(), 1, line.size(), stdout) == line.size()) std::fflush(stdout);
  // Resets the stream's error flag so that one failed line does not leave stdout marked as failed.
  std::clearerr(stdout);
}

void write_stdout_line(const Json& value) {
  std::string line = to_json(value);
  line.push_back('\n');
  StdoutSink().write_line(line);
}

void Emitter::write_line(const Json& value) {
  std::string line = to_json(value);
  line.push_back('\n');
  sink_.write_line(line);
}

void Emitter::phase(std::string_view name) {
  Json e = Json::object();
  e["event"] = "phase";
  e["phase"] = std::string(name);
  write_line(e);
}

void Emitter::point(std::string_view phase, uint32_t concurrency, uint32_t num_prompts, Json summary) {
  Json e = Json::object();
  e["concurrency"] = concurrency;
  e["event"] = "point";
  e["num_prompts"] = num_prompts;
  e["phase"] = std::string(phase);
  e["summary"] = std::move(summary);
  write_line(e);
}

void Emitter::result(std::string_view status, std::string_view bench_version, Json columns, Json metrics) {
  Json e = Json::object();
  e["bench_version"] = std::string(bench_version);
  e["columns"] = std::move(columns);
  e["event"] = "result";
  e["metrics"] = std::move(metrics);
  e["status"] = std::string(status);
  write_line(e);
}

}  // namespace corvel
