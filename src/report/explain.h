// The headline of a run in words: what the result line's figures mean for a
// person, with the disqualification, pruning, early stop and environment
// warnings explained rather than named. Shared by the terminal report and the
// page, so both say the same thing.
//
// Pure; thread-safety: plain values.
#pragma once

#include <string>
#include <vector>

#include "report/run.h"

namespace corvel::report {

struct HeadlineItem {
  enum class Tone { plain, good, warn, bad };
  std::string term;  // short label: "c_slo_max", "goodput", ...
  std::string text;  // one or two sentences
  Tone tone = Tone::plain;
};

std::vector<HeadlineItem> headline(const Run& run);

// Compact number for sentences and cells: four significant digits, no
// exponent, whole numbers from 1000 up ("1276", "568.3", "0.769", "0.0002").
std::string fmt(double v);

}  // namespace corvel::report
