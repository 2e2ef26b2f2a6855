// Runs the report program as a person would: arguments, environment, standard
// input, and either pipes or a pseudo-terminal for its standard output.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace corvel::report::testing {

struct Ran {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

// `terminal`: standard output (and error) is a pseudo-terminal, as in an
// interactive shell; `out` then holds what the terminal received.
Ran run_report(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
               const std::string& input = "", bool terminal = false);

std::string fixture(const std::string& name);  // path of tests/report/fixtures/NAME
std::string read_file(const std::string& path);
std::string temp_path(const std::string& name);  // in a fresh folder per process

}  // namespace corvel::report::testing
