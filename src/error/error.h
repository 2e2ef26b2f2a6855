// BenchError: the one error value of the program, and Result<T>, the value-or-error
// that every fallible operation returns.
//
// An error is built where the facts are known (with one of the named factories) and
// passed up by value; only main turns it into output and an exit status. Nothing in
// the program throws across a module boundary. Request-level trouble is never a
// BenchError: it is a failure reason inside a request sample.
//
// Thread-safety: plain values; distinct objects may be used from any thread.
#pragma once

#include <cassert>
#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace corvel {

class BenchError {
 public:
  enum class Kind { Usage, JobRead, JobJson, JobInvalid, Corpus, SuiteUnsupported, Engine, Internal };

  static BenchError usage(std::string message) { return {Kind::Usage, std::move(message)}; }
  // system_error: the system's description of why the job file could not be read.
  static BenchError job_read(std::string system_error) { return {Kind::JobRead, std::move(system_error)}; }
  // description: the JSON reader's description of the problem, with its position.
  static BenchError job_json(std::string description) { return {Kind::JobJson, std::move(description)}; }
  static BenchError job_invalid(std::string message) { return {Kind::JobInvalid, std::move(message)}; }
  static BenchError corpus(std::string message) { return {Kind::Corpus, std::move(message)}; }
  // suite: the job's suite text, quoted back in the display.
  static BenchError suite_unsupported(std::string suite) { return {Kind::SuiteUnsupported, std::move(suite)}; }
  static BenchError engine(std::string message) { return {Kind::Engine, std::move(message)}; }
  // A fault of the harness itself (an exception nothing expected), never the engine's.
  static BenchError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  // The same for an exception nothing expected: its what() when it is a
  // standard exception, "unknown exception" otherwise. REQUIRES: ep.
  static BenchError internal(std::exception_ptr ep);

  Kind kind() const { return kind_; }
  // The payload exactly as given to the factory.
  const std::string& payload() const { return payload_; }
  // The text main prints after "[bench] harness failure: ".
  std::string display() const;

 private:
  BenchError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
};

// Result<T>: either a T or a BenchError. Construct from either; test with ok().
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(BenchError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  // REQUIRES: ok()
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // REQUIRES: !ok()
  const BenchError& error() const& { assert(!ok()); return std::get<1>(v_); }
  BenchError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, BenchError> v_;
};

struct Ok {};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Ok) {}
  Result(BenchError error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  const BenchError& error() const& { assert(failed_); return error_; }
  BenchError&& error() && { assert(failed_); return std::move(error_); }

 private:
  BenchError error_ = BenchError::usage("");
  bool failed_ = false;
};

}  // namespace corvel
