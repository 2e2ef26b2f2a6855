// The top-level task of the program: start-up (TLS provider, command line, job
// file, corpus directory), then the mode the executable hands in. Returns its
// error to main, which alone prints it.
#pragma once

#include <functional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error/error.h"
#include "job/job.h"
#include "main/cli.h"

namespace corvel {

// Reads the whole job file as UTF-8 text. Errors are JobRead with the system's
// description (a directory, a missing file, bytes that are not UTF-8, a file
// too large to be a job).
Result<std::string> read_job_file(const std::string& path);

// What the program does once the command line and the job are read: the
// measured run or another mode. The executable supplies it, so this start-up
// code does not depend on the layers that measure.
using ModeRunner = boost::asio::awaitable<Result<void>> (*)(const Args& args, const Job& job);

// The program's one top-level task: start-up, then `modes`.
boost::asio::awaitable<Result<void>> run(std::span<const std::string> args, ModeRunner modes);

// Starts run(args, modes) on `executor`; `done` is called once with its
// outcome. Nothing is meant to throw out of run: anything that does is the
// harness's own fault, handed to `done` as an internal error with its message
// rather than blamed on the engine or left to end the process. `args` must
// outlive the task.
void spawn_run(boost::asio::any_io_executor executor, std::span<const std::string> args, ModeRunner modes,
               std::function<void(Result<void>)> done);

}  // namespace corvel
