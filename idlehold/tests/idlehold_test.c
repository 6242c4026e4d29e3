// End-to-end tests of idlehold: the real binary, real signals, real wait
// statuses. Usage: idlehold_test PATH-TO-IDLEHOLD EXPECT-STATIC(0|1)
#define _GNU_SOURCE

#include <elf.h>
#include <link.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "emulator.h"

static const char *binary;
static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// Generous: the machine is shared and the sanitizer build starts slowly.
enum { LIMIT_MS = 20000, STEP_MS = 10 };

struct child {
    pid_t pid;
    int output; // read end of the pipe holding the child's stdout and stderr
};

// Starts idlehold with default dispositions for every signal (whatever our
// own parent ignores must not leak into the test) and `blocked` as its
// inherited signal mask.
static struct child start(const sigset_t *blocked)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        perror("pipe2");
        exit(2);
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        exit(2);
    }
    if (pid == 0) {
        for (int s = 1; s < NSIG; s++)
            if (s != SIGKILL && s != SIGSTOP)
                signal(s, SIG_DFL);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, STDIN_FILENO);
        sigprocmask(SIG_SETMASK, blocked, NULL);
        // Arguments are ignored, whatever they look like.
        char *args[] = {"--help", "-v", "", "sleep 1; echo hi"};
        char *argv[MAX_EMULATOR_WORDS + 6];
        int n = 0;
        for (int i = 0; i < emulator_words; i++)
            argv[n++] = emulator[i];
        argv[n++] = emulator_words ? (char *)binary : "idlehold";
        for (size_t i = 0; i < sizeof args / sizeof args[0]; i++)
            argv[n++] = args[i];
        argv[n] = NULL;
        execv(emulator_words ? emulator[0] : binary, argv);
        _exit(127);
    }
    close(fds[1]);
    return (struct child){pid, fds[0]};
}

static bool read_proc_line(pid_t pid, const char *file, char *buf, size_t size)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, file);
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    bool ok = fgets(buf, (int)size, f) != NULL;
    fclose(f);
    return ok;
}

static bool same_file(const char *a, const char *b)
{
    char ra[4096], rb[4096];
    return realpath(a, ra) && realpath(b, rb) && strcmp(ra, rb) == 0;
}

// Under an emulator /proc shows the emulator's executable and the host's
// system call numbers. The process is then known by its command line (the
// emulator's words, then our binary), and asleep in sigsuspend by the
// kernel function it waits in, or where that is hidden, by its state.
static bool emulated_is_ours(pid_t pid)
{
    char path[64], cmdline[4096];
    snprintf(path, sizeof path, "/proc/%d/cmdline", (int)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, cmdline, sizeof cmdline - 1);
    close(fd);
    if (n <= 0)
        return false;
    cmdline[n] = '\0';
    const char *word = cmdline;
    for (int i = 0; i < emulator_words; i++) {
        word += strlen(word) + 1;
        if (word >= cmdline + n)
            return false;
    }
    return same_file(word, binary);
}

static bool asleep_by_state(pid_t pid)
{
    char line[512];
    if (!read_proc_line(pid, "stat", line, sizeof line))
        return false;
    const char *end = strrchr(line, ')');
    return end && end[1] == ' ' && end[2] == 'S';
}

// True when the process is our binary and asleep in rt_sigsuspend. Where
// /proc/PID/syscall cannot be read, a sleeping state has to do.
static bool sleeping_in_sigsuspend(pid_t pid)
{
    if (emulator_words) {
        if (!emulated_is_ours(pid))
            return false;
        char wchan[128];
        if (read_proc_line(pid, "wchan", wchan, sizeof wchan) && strcmp(wchan, "0") != 0)
            return strncmp(wchan, "sigsuspend", 10) == 0;
        return asleep_by_state(pid);
    }
    char exe_link[64], exe[4096];
    snprintf(exe_link, sizeof exe_link, "/proc/%d/exe", (int)pid);
    ssize_t n = readlink(exe_link, exe, sizeof exe - 1);
    if (n <= 0)
        return false;
    exe[n] = '\0';
    if (!same_file(exe, binary))
        return false;

    char line[512];
    if (read_proc_line(pid, "syscall", line, sizeof line)) {
        long nr = strtol(line, NULL, 10);
        if (strncmp(line, "running", 7) == 0)
            return false;
        return nr == SYS_rt_sigsuspend;
    }
    return asleep_by_state(pid);
}

static bool wait_asleep(pid_t pid)
{
    for (int waited = 0; waited < LIMIT_MS; waited += STEP_MS) {
        if (sleeping_in_sigsuspend(pid))
            return true;
        if (waitpid(pid, NULL, WNOHANG) == pid)
            return false;
        sleep_ms(STEP_MS);
    }
    return false;
}

static long voluntary_switches(pid_t pid)
{
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    long value = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "voluntary_ctxt_switches: %ld", &value) == 1)
            break;
    fclose(f);
    return value;
}

// Waits for the child to end; kills it when it outlives the limit.
static bool wait_end(pid_t pid, int *status)
{
    for (int waited = 0; waited < LIMIT_MS; waited += STEP_MS) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return true;
        sleep_ms(STEP_MS);
    }
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

static size_t drain(int fd)
{
    size_t total = 0;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            total += (size_t)n;
    close(fd);
    return total;
}

static bool still_running(pid_t pid)
{
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// Ends the child with SIGTERM and checks that it dies of exactly that and
// printed nothing over its whole life.
static void finish_with_sigterm(struct child c, const char *label)
{
    kill(c.pid, SIGTERM);
    int status = 0;
    if (!wait_end(c.pid, &status))
        FAIL("%s: SIGTERM did not end it", label);
    else if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM)
        FAIL("%s: SIGTERM gave status 0x%x", label, status);
    size_t printed = drain(c.output);
    CHECK(printed == 0, "%s: printed %zu bytes", label, printed);
}

// Each signal whose default action ends a process ends it with that signal,
// also when the signal was blocked in the mask idlehold inherited: the
// empty suspend mask has to let it through.
static void test_fatal_signals(void)
{
    const int fatal[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2,
                         SIGALRM, SIGPIPE, SIGKILL, SIGRTMIN};
    for (int inherited = 0; inherited < 2; inherited++) {
        sigset_t mask;
        if (inherited)
            sigfillset(&mask);
        else
            sigemptyset(&mask);
        for (size_t i = 0; i < sizeof fatal / sizeof fatal[0]; i++) {
            int sig = fatal[i];
            char label[96];
            snprintf(label, sizeof label, "%s%s", strsignal(sig),
                     inherited ? " (all blocked at start)" : "");
            struct child c = start(&mask);
            if (!wait_asleep(c.pid)) {
                FAIL("%s: never went to sleep in sigsuspend", label);
                kill(c.pid, SIGKILL);
                waitpid(c.pid, NULL, 0);
                close(c.output);
                continue;
            }
            kill(c.pid, sig);
            int status = 0;
            if (!wait_end(c.pid, &status))
                FAIL("%s: the signal did not end it", label);
            else if (!WIFSIGNALED(status) || WTERMSIG(status) != sig)
                FAIL("%s: status 0x%x, not death by the signal", label, status);
            size_t printed = drain(c.output);
            CHECK(printed == 0, "%s: printed %zu bytes", label, printed);
        }
    }
}

// Signals whose default is to be ignored are discarded by the kernel: the
// process neither ends nor even wakes up.
static void test_ignored_signals(void)
{
    sigset_t none;
    sigemptyset(&none);
    struct child c = start(&none);
    if (!wait_asleep(c.pid)) {
        FAIL("ignored signals: never went to sleep in sigsuspend");
        kill(c.pid, SIGKILL);
        waitpid(c.pid, NULL, 0);
        close(c.output);
        return;
    }
    long before = voluntary_switches(c.pid);
    const int ignored[] = {SIGCHLD, SIGWINCH, SIGURG};
    for (int round = 0; round < 5; round++)
        for (size_t i = 0; i < sizeof ignored / sizeof ignored[0]; i++)
            kill(c.pid, ignored[i]);
    sleep_ms(300);
    if (!still_running(c.pid)) {
        FAIL("ignored signals ended the process");
        close(c.output);
        return;
    }
    CHECK(sleeping_in_sigsuspend(c.pid), "ignored signals: no longer asleep in sigsuspend");
    long after = voluntary_switches(c.pid);
    CHECK(before < 0 || after == before, "ignored signals woke it up (%ld -> %ld switches)", before,
          after);
    finish_with_sigterm(c, "ignored signals");
}

// Stop signals stop it; SIGCONT lets it sleep on rather than end it.
static void test_stop_and_continue(void)
{
    // Only SIGSTOP: the kernel drops SIGTSTP for a process in an orphaned
    // process group, which is what a CI runner or a background job gives us,
    // and the wait below would then never return.
    const int stoppers[] = {SIGSTOP};
    for (size_t i = 0; i < sizeof stoppers / sizeof stoppers[0]; i++) {
        int sig = stoppers[i];
        const char *label = strsignal(sig);
        sigset_t none;
        sigemptyset(&none);
        struct child c = start(&none);
        if (!wait_asleep(c.pid)) {
            FAIL("%s: never went to sleep in sigsuspend", label);
            kill(c.pid, SIGKILL);
            waitpid(c.pid, NULL, 0);
            close(c.output);
            continue;
        }
        int status = 0;
        kill(c.pid, sig);
        if (waitpid(c.pid, &status, WUNTRACED) != c.pid || !WIFSTOPPED(status) ||
            WSTOPSIG(status) != sig)
            FAIL("%s: not stopped (status 0x%x)", label, status);
        kill(c.pid, SIGCONT);
        CHECK(waitpid(c.pid, &status, WCONTINUED) == c.pid && WIFCONTINUED(status),
              "%s: SIGCONT did not continue it (status 0x%x)", label, status);
        CHECK(wait_asleep(c.pid), "%s: did not go back to sleep after SIGCONT", label);
        finish_with_sigterm(c, label);
    }
}

// A statically linked executable (static-pie included) names no program
// interpreter.
static void test_static(void)
{
    FILE *f = fopen(binary, "rb");
    if (!f) {
        FAIL("cannot open %s", binary);
        return;
    }
    ElfW(Ehdr) eh;
    if (fread(&eh, sizeof eh, 1, f) != 1 || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
        FAIL("not an ELF file of this machine's class");
        fclose(f);
        return;
    }
    bool interp = false;
    for (int i = 0; i < eh.e_phnum; i++) {
        ElfW(Phdr) ph;
        if (fseek(f, (long)(eh.e_phoff + (ElfW(Off))i * eh.e_phentsize), SEEK_SET) != 0 ||
            fread(&ph, sizeof ph, 1, f) != 1) {
            FAIL("cannot read program header %d", i);
            break;
        }
        if (ph.p_type == PT_INTERP)
            interp = true;
    }
    fclose(f);
    CHECK(!interp, "the binary names a program interpreter: it is dynamically linked");
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s IDLEHOLD EXPECT-STATIC\n", argv[0]);
        return 2;
    }
    binary = argv[1];
    read_emulator();
    if (strcmp(argv[2], "1") == 0)
        test_static();
    test_fatal_signals();
    test_ignored_signals();
    test_stop_and_continue();
    return check_summary();
}
