// The corvane process frame: the start-up sequence, the one-shot mode and
// the daemon path, the stop-signal handler and the exit statuses. It holds
// no logic of its own beyond that order; everything else is called.
#pragma once

#include <expected>
#include <string>

#include "config.h"

namespace corvane {

// Must run first, before the process opens any descriptor: each of 0, 1
// and 2 that is closed gets the null device, so that nothing the daemon
// opens for itself (a pipe, a socket, the history file) takes its number
// and reads or receives what was meant for it. A standard output closed at
// start still fails the one-shot summary (and the usage and version
// texts), with status 1.
void fill_standard_descriptors();

// Must run before anything else in the process: a write to a closed socket
// or pipe then fails with EPIPE instead of killing the daemon.
void ignore_sigpipe();

// Must run before any child is started: SIGCHLD back to its default
// action. Inherited as ignored (a parent that ignores it passes that on
// through exec), it would have the system reap every child at once, and
// no tool's run could be waited for.
void default_sigchld();

// SIGTERM/SIGINT handler: a release store of true into STOP_REQUESTED, of
// the signal's number for the stopper, and one byte to wake the stopper
// where there is one; nothing else (no allocation, no lock, no output).
void on_stop_signal(int signo);

// The control-token step of the start: loads the token when control is on
// (empty otherwise), and in every case removes CORVANE_TOKEN from the
// process environment so that no child program inherits the secret. Must
// run before any thread is started (it changes the environment). The error
// is the start-up message.
std::expected<std::string, std::string> take_control_token(const Config& cfg);

// Ends the process with `status` after flushing standard streams and
// ending the process group of every child still running (see
// end_child_groups), without running static destructors: detached threads
// may still be running. Once a stop signal has come where the stopper
// thread runs (no history file), the stopper ends the process by that
// signal instead, and this waits for it. Where the history saver runs, the
// saver ends the process after its last save, as at a stop signal, and
// with `status` (the first non-zero one asked for, where several threads
// end it); only a save that does not end within 20 s is cut short, and
// the process then ends at once.
[[noreturn]] void end_process(int status);

// Runs the whole process and returns its exit status. Detached threads may
// still be running when it returns: the caller must end the process with
// end_process, never by returning from main.
int app_main(int argc, char** argv);

}  // namespace corvane
