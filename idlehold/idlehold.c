// idlehold: a process that only exists. It sleeps until a signal whose
// default action ends a process arrives, and uses no processor time
// meanwhile. It takes no input, writes no output and opens no files.
//
// No handler is installed on purpose: every signal keeps its default
// action, so a fatal one ends the process with the usual "killed by
// signal" status and an ignored one (SIGCHLD, SIGWINCH, ...) is discarded
// by the kernel without waking it.
#define _POSIX_C_SOURCE 200809L

#include <signal.h>

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;

    // Empty, so that signals blocked by whoever started us are still
    // delivered while we sleep.
    sigset_t nothing_blocked;
    sigemptyset(&nothing_blocked);

    // sigsuspend only returns after a handler ran; with none installed
    // that cannot happen, but looping keeps the process alive if it ever
    // does.
    for (;;)
        sigsuspend(&nothing_blocked);
}
