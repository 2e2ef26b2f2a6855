/*
 * Holds one process-wide hook set that Scoped replaces and current() reads.
 */
#include "generator/fault_hooks.h"

#include <utility>

namespace corvel::fault_hooks {
namespace {

Hooks& installed() {
  static Hooks hooks;
  return hooks;
}

}  // namespace

const Hooks& current() { return installed(); }

Scoped::Scoped(Hooks hooks) { installed() = std::move(hooks); }

// Clears everything, so an outer Scoped's hooks are not restored.
Scoped::~Scoped() { installed() = Hooks{}; }

}  // namespace corvel::fault_hooks
