// A trace read from text, for the tests of what is built from traces: the
// whole text, no window or limit. A text the reader refuses fails the calling
// test with the reader's words and gives an empty trace.
#pragma once

#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "trace/reader.h"

namespace corvel {

inline Trace trace_of(std::string_view text) {
  TraceSpec spec;
  spec.path = "t";
  Result<Trace> t = parse_trace(text, spec);
  EXPECT_TRUE(t.ok()) << t.error().display();
  return t.ok() ? std::move(t).value() : Trace{};
}

}  // namespace corvel
