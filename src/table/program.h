// What the programs' main functions share: their exit statuses, the
// messages of failed reads and writes, and writing messages to standard
// error. Only a program's main calls these.
#pragma once

#include <string>
#include <string_view>

namespace tp {

// A record or an input that cannot be used; the run stops there.
inline constexpr int exit_bad_input = 1;
// Reading the input or writing the output failed, or the environment
// asks for something impossible.
inline constexpr int exit_io_error = 2;

// Writes to standard error, best effort: there is nowhere left to report
// its own failure.
void write_message(std::string_view text);

// strerror's text for an errno value, or "unknown error" for 0.
std::string error_text(int error_number);

// trajectory_pvalue's: each writes its message ("trajectory_pvalue: error:
// cannot write the output: REASON.") and returns exit_io_error.
int fail_output(int error_number);
int fail_input(int error_number);

}  // namespace tp
