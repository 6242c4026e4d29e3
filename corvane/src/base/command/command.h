// Runs an outside program with an argument list (never a shell) and a time
// limit, capturing both outputs; every outcome becomes the standard output
// or one error text that starts with the command line.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace corvane {

// "<program> <args joined by single blanks>", without quoting; with no
// arguments the text ends in a blank. Every failure text starts with it.
std::string command_line(const std::string& program, const std::vector<std::string>& args);

// The reason text for a child that did not exit with status 0, from its wait
// status: "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV)
// (core dumped)"; a signal without a name shows only its number.
std::string exit_status_text(int wait_status);

// Success: the program's whole standard output (empty if not valid UTF-8).
// Failure: "<program> <args joined by blanks>: <reason>".
std::expected<std::string, std::string> run_command(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    std::chrono::nanoseconds limit);

}  // namespace corvane
