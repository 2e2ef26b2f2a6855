// The program as a person runs it: exit statuses and messages, standard input,
// colour on a terminal only and never with NO_COLOR, the page written.
#include <gtest/gtest.h>

#include "program.h"

namespace corvel::report {
namespace {

using testing::fixture;
using testing::read_file;
using testing::run_report;
using testing::temp_path;

TEST(Program, ExitStatusesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
  } cases[] = {
      {{fixture("dominated.jsonl")}, 0, ""},
      {{}, 2, "[report] no event stream given\n[report] see gpu-corvel-report --help\n"},
      {{fixture("dominated.jsonl"), "--color"}, 2, "[report] unknown option --color\n"},
      {{"/nonexistent/run.jsonl"}, 1, "[report] /nonexistent/run.jsonl: cannot be read: No such file or directory\n"},
      {{fixture("")}, 1, "[report] " + fixture("") + ": is a directory\n"},
      {{fixture("dominated.jsonl"), "--requests", fixture("make_logged.py")}, 1,
       "[report] " + fixture("make_logged.py") + ":1: not a request line"},
      {{fixture("logged.requests.jsonl")}, 0, ""},  // JSON lines that are no events: an empty report with a hint
  };
  for (const Case& c : cases) {
    testing::Ran r = run_report(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
    }
  }
  testing::Ran mixed_up = run_report({fixture("logged.requests.jsonl")});
  EXPECT_NE(mixed_up.out.find("it looks like a request log, which goes after --requests"), std::string::npos);
  testing::Ran help = run_report({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status: 0 the report was printed; 1 a file cannot be read"), std::string::npos);
}

// '-' reads the stream from standard input, as in `gpu-corvel-bench ... | gpu-corvel-report -`.
TEST(Program, StandardInput) {
  testing::Ran r = run_report({"-", "--label", "live"}, {}, read_file(fixture("cut_short.jsonl")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Run live (standard input)\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("missing: the stream ends before its result line"), std::string::npos);
}

// Colour codes reach a terminal, never a pipe, and never with NO_COLOR set.
TEST(Program, ColourOnlyOnATerminal) {
  const std::vector<std::string> args = {fixture("ok_serving.jsonl")};
  testing::Ran tty = run_report(args, {{"NO_COLOR", "<unset>"}}, "", true);
  EXPECT_EQ(tty.status, 0);
  EXPECT_NE(tty.out.find("\x1b[31mBROKEN\x1b[0m"), std::string::npos) << tty.out.substr(0, 300);
  EXPECT_NE(tty.out.find("\x1b[32mholds\x1b[0m"), std::string::npos);
  testing::Ran no_colour = run_report(args, {{"NO_COLOR", "1"}}, "", true);
  EXPECT_EQ(no_colour.status, 0);
  EXPECT_EQ(no_colour.out.find('\x1b'), std::string::npos);
  EXPECT_NE(no_colour.out.find("BROKEN"), std::string::npos);
  testing::Ran pipe = run_report(args, {{"NO_COLOR", "<unset>"}});
  EXPECT_EQ(pipe.out.find('\x1b'), std::string::npos);
  // The terminal turns line feeds into CR LF; otherwise the text is the same.
  std::string text = no_colour.out;
  for (size_t p; (p = text.find("\r\n")) != std::string::npos;) text.erase(p, 1);
  EXPECT_EQ(text, pipe.out);
}

TEST(Program, WritesThePage) {
  const std::string page = temp_path("program.html");
  testing::Ran r = run_report({fixture("logged.jsonl"), "--requests", fixture("logged.requests.jsonl"), "--html", page});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "[report] page written to " + page + "\n");
  EXPECT_NE(read_file(page).find("<svg id=\"plot-timeline-1\""), std::string::npos);
  testing::Ran bad = run_report({fixture("logged.jsonl"), "--html", "/nonexistent/dir/p.html"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("/nonexistent/dir/p.html: the page could not be written"), std::string::npos);
}

}  // namespace
}  // namespace corvel::report
