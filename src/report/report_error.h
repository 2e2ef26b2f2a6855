// ReportError: the one error value of the report program, and Outcome<T>, the
// value-or-error its fallible operations return.
//
// The harness's BenchError names the harness's own inputs (job file, corpus,
// engine) in its fixed display texts; the report reads other things (saved
// event streams, request logs, its own command line), so it carries its own two
// kinds. An error is built where the file and line are known and printed only by
// main, which maps the kind to the exit status.
//
// Thread-safety: plain values.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace corvel::report {

struct ReportError {
  enum class Kind {
    usage,  // the command line is wrong: exit status 2
    input,  // a file cannot be read, or a line of it is not JSON: exit status 1
  };
  Kind kind;
  std::string message;  // complete sentence without the program prefix

  static ReportError usage(std::string m) { return {Kind::usage, std::move(m)}; }
  static ReportError input(std::string m) { return {Kind::input, std::move(m)}; }
  int exit_status() const { return kind == Kind::usage ? 2 : 1; }
};

template <typename T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(ReportError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  // REQUIRES: ok()
  T& value() & { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  // REQUIRES: !ok()
  const ReportError& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, ReportError> v_;
};

}  // namespace corvel::report
