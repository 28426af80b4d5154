/*
 * Formats read and write failures as one line on standard error and hands back an exit status;
 * nothing here ends the process.
 */
#include "table/program.h"

#include <cstring>

#include "table/trajectory_table.h"

namespace tp {

void write_message(std::string_view text) { (void)write_all(2, text); }

std::string error_text(int error_number) {
  // The string holds its own copy, since a later strerror call may overwrite the buffer.
  return error_number != 0 ? std::strerror(error_number) : "unknown error";
}

int fail_output(int error_number) {
  write_message("trajectory_pvalue: error: cannot write the output: " +
                error_text(error_number) + ".\n");
  return exit_io_error;
}

int fail_input(int error_number) {
  write_message("trajectory_pvalue: error: cannot read the input: " +
                error_text(error_number) + ".\n");
  return exit_io_error;
}

}  // namespace tp
