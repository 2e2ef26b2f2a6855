/*
 * Builds an internal error from a caught exception and words each error kind for display, putting
 * the payload into a phrase chosen by kind_.
 */
#include "error/error.h"

#include <stdexcept>

namespace corvel {

BenchError BenchError::internal(std::exception_ptr ep) {
  try {
    // Rethrowing gives access to the exception's type; what() is copied into the error while the
    // exception is still alive.
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return internal(std::string(e.what()));
  } catch (...) {
    return internal(std::string("unknown exception"));
  }
}

std::string BenchError::display() const {
  switch (kind_) {
    case Kind::Usage: return "usage error: " + payload_;
    case Kind::JobRead: return "job file could not be read: " + payload_;
    case Kind::JobJson: return "job file is not valid JSON: " + payload_;
    case Kind::JobInvalid: return "job is invalid: " + payload_;
    case Kind::Corpus: return "corpus error: " + payload_;
    case Kind::SuiteUnsupported: return "suite version " + payload_ + " is not supported by this binary";
    case Kind::Engine: return "engine produced no measurable response: " + payload_;
    case Kind::Internal: return "internal error: " + payload_;
  }
  // Reached only if kind_ holds none of the listed values.
  return payload_;
}

}  // namespace corvel
