// The result columns: one flat row of headline figures per run, every column
// always present (null where the run has no value). The summary has already
// computed and rounded every figure; this only lays them out.
//
// Pure; safe from any thread.
#pragma once

#include "jsonval/jsonval.h"
#include "ladder/results.h"

namespace corvel {

// The 24-column row. `decision` is given only for a dominated result; without
// it the four pruning columns are null.
Json columns_json(const LadderSummary& summary, const PruneDecision* decision);

}  // namespace corvel
