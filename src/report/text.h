// The terminal report: for each run a header, one row per measured point in
// run order, the headline in words and the notes; a warning first when runs
// with different bench_version are compared.
//
// Colour is the caller's decision (a terminal, and NO_COLOR not set); without
// it the text is plain ASCII layout, identical but for the escape sequences.
//
// Pure; thread-safety: plain values.
#pragma once

#include <string>
#include <vector>

#include "report/run.h"

namespace corvel::report {

std::string render_text(const std::vector<Run>& runs, bool colour);

// The sentence saying which runs cannot be compared (they sent different
// requests), or empty when every run has the same bench_version.
std::string comparability(const std::vector<Run>& runs);

}  // namespace corvel::report
