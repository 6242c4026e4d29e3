// End-to-end tests of wanclock: the real binary, with the stand-in
// libraries pointed at a fixture tree (HARLOW_ROOT) and settings file
// (MESKET_STORE). Usage: wanclock_test PATH-TO-WANCLOCK
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "emulator.h"

static const char *binary;
static char root[256];  // fixture tree standing for "/"
static char store[300]; // settings file of the stand-in store

// Ends the program when the test's own setup fails. Status 2 keeps that apart from the 1
// check_summary() gives for failed checks.
static void die(const char *what)
{
    perror(what);
    exit(2);
}

// Uptime in whole seconds, so two calls within the same second return the same value.
static int64_t uptime_now(void)
{
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        die("sysinfo");
    return (int64_t)info.uptime;
}

static void write_file(const char *path, const void *data, size_t len)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data, len) != (ssize_t)len || close(fd) != 0)
        die(path);
}

// Removes what the last case left, the settings file included, and makes an empty uptime
// directory. It must run before a case writes its files.
static void clear_fixture(void)
{
    char cmd[600];
    snprintf(cmd, sizeof cmd, "rm -rf '%s/var' '%s'", root, store);
    if (system(cmd) != 0)
        die("rm");
    snprintf(cmd, sizeof cmd, "mkdir -p '%s/var/lib/misc'", root);
    if (system(cmd) != 0)
        die("mkdir");
}

// Writes a stored uptime under the fixture root; `rel` is relative to
// /var/lib/misc/ of the fixture.
static void write_uptime_file(const char *rel, const void *data, size_t len)
{
    char path[600];
    snprintf(path, sizeof path, "%s/var/lib/misc/%s", root, rel);
    write_file(path, data, len);
}

// What one run left behind: the raw waitpid status, to be taken apart with the W macros, and both
// outputs, each cut to 255 bytes and terminated.
struct run {
    int status;
    char out[256];
    char err[256];
    bool seccomp_failed;
};

// Reads until the other side closes, even once buf is full: the surplus is dropped, but the pipe
// keeps draining, so a talkative child doesn't block on it. Closes fd.
static void read_all(int fd, char *buf, size_t size)
{
    size_t used = 0;
    for (;;) {
        char scratch[256];
        ssize_t n = read(fd, scratch, sizeof scratch);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n && used + 1 < size; i++)
            buf[used++] = scratch[i];
    }
    buf[used] = '\0';
    close(fd);
}

// Makes sysinfo fail with EPERM for the rest of this process and whatever
// it executes.
static bool deny_sysinfo(void)
{
    // The two jump numbers are instructions to skip. When the call is sysinfo, 0 are skipped and
    // the EPERM return comes next; otherwise 1 is skipped, which lands on ALLOW.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sysinfo, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
    // The kernel takes a filter from an unprivileged process only after no_new_privs is set, so
    // the order of the two calls matters.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
}

// Exit status by which the child says the filter could not be installed. It differs from the 126
// and 127 of the child's other early exits and from the 0 and 1 the tests expect.
enum { SECCOMP_UNAVAILABLE = 125 };

// Runs wanclock with `args` (NULL-terminated, without the program name),
// its standard output into a pipe or, when `out_path` is set, into that file.
static struct run run_wanclock(const char *const *args, bool without_sysinfo,
                               const char *out_path)
{
    // Close-on-exec keeps the original pipe ends out of the executed program; the copies dup2
    // makes on descriptors 1 and 2 don't carry the flag and stay open.
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        die("pipe2");
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        int out_fd = out_path ? open(out_path, O_WRONLY | O_CLOEXEC) : out[1];
        if (out_fd < 0)
            _exit(126);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        setenv("HARLOW_ROOT", root, 1);
        setenv("MESKET_STORE", store, 1);
        if (without_sysinfo && !deny_sysinfo())
            _exit(SECCOMP_UNAVAILABLE);
        // Room for the fullest case: 8 emulator words, the program, 6 arguments and the closing
        // NULL make 16.
        const char *argv[MAX_EMULATOR_WORDS + 8];
        int n = 0;
        for (int i = 0; i < emulator_words; i++)
            argv[n++] = emulator[i];
        // An emulator has to be given the path of the binary to load. In a native run execv gets
        // the path separately, and argv[0] is just the name.
        argv[n++] = emulator_words ? binary : "wanclock";
        for (int i = 0; args[i] && i < 6; i++)
            argv[n++] = args[i];
        argv[n] = NULL;
        // execv does not search PATH, so the emulator's first word and the binary must both be
        // usable as paths.
        execv(emulator_words ? emulator[0] : binary, (char *const *)argv);
        _exit(127);
    }
    // The parent has to drop its own write ends, or read_all would never see the end of either
    // pipe.
    close(out[1]);
    close(err[1]);
    struct run r = {0};
    read_all(out[0], r.out, sizeof r.out);
    read_all(err[0], r.err, sizeof r.err);
    if (waitpid(pid, &r.status, 0) != pid)
        die("waitpid");
    // Status 125 is read as a missing filter only when one was asked for; in other runs it stays
    // an ordinary unexpected status.
    r.seccomp_failed = without_sysinfo && WIFEXITED(r.status) &&
                       WEXITSTATUS(r.status) == SECCOMP_UNAVAILABLE;
    return r;
}

// What a case stores in an uptime file.
enum stored_kind {
    NOTHING,      // no file
    AGO,          // 8 bytes: the uptime `value` seconds before now
    ABSOLUTE,     // 8 bytes: `value` itself
    SHORT,        // 4 bytes only
};

struct stored {
    const char *file; // under /var/lib/misc/, or "../" paths for strays
    enum stored_kind kind;
    int64_t value;
};

// One row of test_outputs. An entry of files without a name ends the list, and the first entry is
// the one the printed time is checked against.
struct wan_case {
    const char *label;
    const char *args[4];
    const char *settings; // contents of the settings store
    struct stored files[3];
    // The expected output: "0", or the seconds since the time stored in
    // files[0] (checked against the uptime before and after the run).
    bool expect_zero;
};

// Builds the fixture, runs the program once and checks exit status, silence on standard error and
// the printed number. The uptime is taken before and after the run, because the second may change
// while the program is working.
static void run_case(const struct wan_case *c)
{
    clear_fixture();
    write_file(store, c->settings, strlen(c->settings));

    int64_t before = uptime_now();
    int64_t first_stored = 0;
    for (int i = 0; i < 3 && c->files[i].file; i++) {
        const struct stored *s = &c->files[i];
        // With an uptime of 10000, AGO 3600 stores 6400, and AGO -500 stores 10500, a time still
        // to come.
        int64_t v = s->kind == AGO ? before - s->value : s->value;
        if (i == 0)
            first_stored = v;
        if (s->kind == SHORT)
            write_uptime_file(s->file, "\x10\x0e\x00\x00", 4);
        else if (s->kind != NOTHING)
            write_uptime_file(s->file, &v, sizeof v);
    }

    struct run r = run_wanclock(c->args, false, NULL);
    int64_t after = uptime_now();

    CHECK(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0, "%s: status 0x%x", c->label, r.status);
    CHECK(!r.err[0], "%s: wrote to stderr: %s", c->label, r.err);
    size_t len = strlen(r.out);
    // Requires at least one character and a single newline at the very end, which the checks below
    // rely on when they print len - 1 characters or look for '\n' after the number.
    if (len < 2 || r.out[len - 1] != '\n' || strchr(r.out, '\n') != r.out + len - 1) {
        FAIL("%s: output is not one line: '%s'", c->label, r.out);
        return;
    }
    if (c->expect_zero) {
        CHECK(strcmp(r.out, "0\n") == 0, "%s: printed '%.*s', expected 0", c->label, (int)len - 1,
              r.out);
        return;
    }
    char *end;
    errno = 0;
    long long shown = strtoll(r.out, &end, 10);
    // With 6400 stored, 10000 before and 10001 after, 3600 and 3601 both pass. A stored time in
    // the future makes the bounds negative, so a negative answer is expected there. The INT64_MIN
    // case has returned above as expect_zero; here its subtraction would overflow.
    int64_t low = before - first_stored, high = after - first_stored;
    if (errno || *end != '\n' || shown < low || shown > high)
        FAIL("%s: printed '%.*s', expected %" PRId64 "..%" PRId64, c->label, (int)len - 1, r.out,
             low, high);
}

static void test_outputs(void)
{
    // Where a row has two files, the second holds twice the age of the first, so reading the wrong
    // one gives a number outside the accepted range. Rows that expect 0 although a usable time is
    // stored show that the answer comes from the connection state or the prefix, not from a
    // missing file.
    static const struct wan_case cases[] = {
        {"no argument reads the file of \"wan\"",
         {NULL},
         "wan_up=1\nwan0_up=1\n",
         {{"wan_time", AGO, 3600}, {"wan0_time", AGO, 7200}},
         false},
        {"a seven-character prefix is cut to five",
         {"wan0xyz", NULL},
         "wan0x_up=1\nwan0xyz_up=1\n",
         {{"wan0x_time", AGO, 3600}, {"wan0xyz_time", AGO, 7200}},
         false},
        {"only the first argument counts",
         {"wan1", "wan2", NULL},
         "wan1_up=1\nwan2_up=1\n",
         {{"wan1_time", AGO, 60}, {"wan2_time", AGO, 120}},
         false},
        {"connection down",
         {"wan1", NULL},
         "wan_up=1\nwan1_up=0\n",
         {{"wan1_time", AGO, 3600}},
         true},
        {"connection unknown to the settings store",
         {NULL},
         "wan1_up=1\n",
         {{"wan_time", AGO, 3600}},
         true},
        {"uptime file missing", {NULL}, "wan_up=1\n", {{"wan_time", NOTHING, 0}}, true},
        {"uptime file of 4 bytes", {NULL}, "wan_up=1\n", {{"wan_time", SHORT, 0}}, true},
        {"stale file: stored uptime in the future",
         {NULL},
         "wan_up=1\n",
         {{"wan_time", AGO, -500}},
         false},
        {"connection up since boot", {NULL}, "wan_up=1\n", {{"wan_time", ABSOLUTE, 0}}, false},
        {"largest stored value still subtracts",
         {NULL},
         "wan_up=1\n",
         {{"wan_time", ABSOLUTE, INT64_MAX}},
         false},
        {"smallest stored value would overflow",
         {NULL},
         "wan_up=1\n",
         {{"wan_time", ABSOLUTE, INT64_MIN}},
         true},
        {"a prefix with a slash reads nothing outside the directory",
         {"/../a", NULL},
         "/../a_up=1\n",
         {{"../a_time", AGO, 3600}},
         true},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        run_case(&cases[i]);
}

// An unreadable system uptime is the one failure: status 1, no output.
static void test_sysinfo_failure(void)
{
    const char *label = "sysinfo fails";
    clear_fixture();
    const char settings[] = "wan_up=1\n";
    write_file(store, settings, strlen(settings));
    // The connection is up and the uptime file has its full 8 bytes, so the denied sysinfo is the
    // only obstacle set up in this case.
    int64_t t = 0;
    write_uptime_file("wan_time", &t, sizeof t);

    const char *args[] = {NULL};
    struct run r = run_wanclock(args, true, NULL);
    if (r.seccomp_failed) {
        fprintf(stderr, "note: %s: seccomp unavailable, case skipped\n", label);
        return;
    }
    CHECK(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1, "%s: status 0x%x, expected exit status 1",
          label, r.status);
    CHECK(!r.out[0] && !r.err[0], "%s: printed '%s' / '%s'", label, r.out, r.err);
}

// An answer that cannot be written is no success, whichever answer it is:
// a message on standard error and status 1.
static void test_unwritable_output(void)
{
    // Every write to /dev/full fails with ENOSPC. Opening it first lets a system without the
    // device skip these cases instead of failing them.
    int probe = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (probe < 0) {
        fprintf(stderr, "note: no /dev/full here, the unwritable output cases are skipped\n");
        return;
    }
    close(probe);
    // One case for each kind of answer, the computed seconds and the fixed "0", so that both ways
    // of printing have their write error checked.
    static const struct {
        const char *label;
        const char *settings;
    } cases[] = {
        {"uptime into a full device", "wan_up=1\n"},
        {"\"0\" of a connection down into a full device", "wan_up=0\n"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        clear_fixture();
        write_file(store, cases[i].settings, strlen(cases[i].settings));
        int64_t t = 0;
        write_uptime_file("wan_time", &t, sizeof t);
        const char *args[] = {NULL};
        struct run r = run_wanclock(args, false, "/dev/full");
        CHECK(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1,
              "%s: status 0x%x, expected exit status 1", cases[i].label, r.status);
        CHECK_STR(r.err, "wanclock: cannot write standard output: No space left on device\n",
                  cases[i].label);
    }
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s WANCLOCK\n", argv[0]);
        return 2;
    }
    binary = argv[1];
    // Must come before the first run_wanclock, which builds its command line from the words
    // collected here.
    read_emulator();
    const char *tmp = getenv("TMPDIR");
    snprintf(root, sizeof root, "%s/wanclock_test.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    // mkdtemp replaces the X's in root itself, so the store path can only be put together
    // afterwards.
    if (!mkdtemp(root))
        die("mkdtemp");
    snprintf(store, sizeof store, "%s/settings", root);

    test_outputs();
    test_sysinfo_failure();
    test_unwritable_output();

    // The settings file lies inside root, so removing the tree takes it along. A failed removal is
    // reported but leaves the test result as it is.
    char cmd[300];
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", root);
    if (system(cmd) != 0)
        fprintf(stderr, "could not remove %s\n", root);

    return check_summary();
}
