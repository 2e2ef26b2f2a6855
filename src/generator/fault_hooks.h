// Places where a test can make the load generator's own machinery fail, to
// check that a fault of the harness ends the run as one and is never counted
// as the engine's: the start of a closed-loop worker, the start of the
// open-loop pacing thread and the task of one open-loop request.
//
// The program never installs hooks; each place costs one test of an empty
// function when none is installed.
//
// Thread-safety: install and remove hooks only while no point runs; the hooks
// themselves are called from the point's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace corvel::fault_hooks {

struct Hooks {
  // Before each closed-loop worker starts, with how many already run.
  std::function<void(size_t started)> before_worker_start;
  // Before the open-loop pacing thread is started.
  std::function<void()> before_pacer_start;
  // At the start of the task of open-loop request `index`.
  std::function<void(uint32_t index)> in_request_task;
};

// The hooks in force; empty unless a test installed some.
const Hooks& current();

// Installs `hooks` for its lifetime, restoring the empty set afterwards.
class Scoped {
 public:
  explicit Scoped(Hooks hooks);
  ~Scoped();
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
};

}  // namespace corvel::fault_hooks
