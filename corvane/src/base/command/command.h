// Runs an outside program with an argument list (never a shell) and a time
// limit, capturing both outputs; every outcome becomes the standard output
// or one error text that starts with the command line. Starts no thread and
// leaves no process, descriptor or thread behind when it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// "<program> <args joined by single blanks>", without quoting; with no
// arguments the text ends in a blank. Every failure text starts with it.
std::string command_line(const std::string& program, const std::vector<std::string>& args);

// The reason text for a child that did not exit with status 0, from its wait
// status: "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV)
// (core dumped)"; a signal without a name shows only its number.
std::string exit_status_text(int wait_status);

// The signal's name without "SIG" ("KILL"); empty for signals without one,
// such as the real-time signals.
std::string_view signal_abbrev(int sig);

// Most bytes of standard output taken from one run, far above any listing
// of the tools the daemon runs; a program that writes more fails.
inline constexpr size_t OUTPUT_MAX = size_t{16} << 20;

// Most bytes of standard error kept for a failure text: its start and its
// end, with a mark between them where the middle was cut (see TextEnds).
inline constexpr size_t ERROR_TEXT_MAX = 4096;

// Success: the program's whole standard output, with every maximal
// sequence that is not valid UTF-8 replaced by one U+FFFD (standard error
// in a failure text likewise).
// Failure: "<program> <args joined by blanks>: <reason>"; the reason is
// "out of memory while reading its output" when the output of a program
// that exited with status 0 did not fit in memory, and "output larger than
// 16 MiB" as soon as it writes more than OUTPUT_MAX bytes to standard
// output (the program is then ended like one that ran out of time);
// "not started: the daemon is stopping" once end_child_groups has begun. Of
// its standard error at most ERROR_TEXT_MAX bytes are kept.
//
// The program runs in a process group of its own, and the limit bounds the
// whole call. At the limit the group is killed and the call fails with
// "timed out", whatever was read being dropped. When the program ends in
// time, whatever it left running in its group is killed, the output still
// in the pipes is read, and the program's own exit status decides the
// result; output that processes outside the group write later is lost.
// The process group is known to end_child_groups until the call returns.
// Blocks the calling thread for at most about the limit (a child stuck in
// the kernel while it is being killed can hold it longer).
std::expected<std::string, std::string> run_command(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    std::chrono::nanoseconds limit);

// Why a run failed: the text run_command gives, and whether the run
// reached its limit ("timed out"), which a caller may treat apart from the
// program's own failures.
struct CommandFailure {
  std::string text;
  bool timed_out = false;
};

// run_command, telling a time-out apart.
std::expected<std::string, CommandFailure> run_command_detailed(const std::string& program,
                                                                const std::vector<std::string>& args,
                                                                std::chrono::nanoseconds limit);

}  // namespace corvane
