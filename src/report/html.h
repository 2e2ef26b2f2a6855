// The report as one self-contained HTML page: the terminal report's content
// (header, point tables, headline, notes) and the plots as inline SVG.
//
// The page fetches nothing: no script, font, style sheet or image leaves the
// file, and its Content-Security-Policy forbids any load. It has no script at
// all (tooltips are SVG titles), reads without JavaScript and prints (figures
// do not split across pages).
//
// Pure; thread-safety: plain values.
#pragma once

#include <string>
#include <vector>

#include "report/run.h"

namespace corvel::report {

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'";

std::string render_html(const std::vector<Run>& runs);

}  // namespace corvel::report
