// What an interrupted run says before it ends. On the first SIGINT or SIGTERM
// the process still ends at once, with the signal's own default action (so its
// status stays 128 + the signal number), but first writes one "[bench] " line
// naming the point that was cut and where the event lines went. A second signal
// ends it without that line.
//
// The signal handler only counts and writes one byte to a pipe; a thread of its
// own composes and writes the line, waiting briefly for an event line being
// written to finish so that every event line on standard output stays whole.
//
// Thread-safety: install_interrupt_notice is called once from main before any
// other thread starts; set_cut_point and the accessors from any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvel::interrupt {

// Installs the handlers and starts the notice thread. Also records, before
// anything can reuse the descriptors, whether standard error was open and
// where standard output leads.
void install_interrupt_notice();

// What the notice names as cut, e.g. "ladder c=64 (600 requests) was cut; it
// has no point event". Empty: "no point was running".
void set_cut_point(std::string what);

// "standard output" or the path of the regular file standard output leads to
// (escaped), as recorded by install_interrupt_notice (computed on first use
// when it was not installed).
const std::string& events_place();

// False when standard error was closed when the process started: nothing may
// then be written to descriptor 2, which may by now be a socket or a file.
bool stderr_was_open();

// The notice line (with its newline) for `signal_number`; for tests.
std::string interrupt_line(int signal_number, std::string_view cut, std::string_view place);

}  // namespace corvel::interrupt
