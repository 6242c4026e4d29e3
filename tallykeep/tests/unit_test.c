/* Unit tests of the pure parts of tallykeep: id lines, file names, the
 * counter file reader and writer, and the history library (periods, history
 * file, reports, time-zone offset). The kernel exchange is covered end to
 * end by e2e.sh. */
#define _DEFAULT_SOURCE
#include "counter_file.h"
#include "history.h"
#include "tallykeep.h"

#include "check.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* A writable array, because mkdtemp in main replaces the X's in place. Until that has happened,
   tmp_path yields names in a directory that does not exist. */
static char tmpdir[] = "/tmp/tallykeep_unit_XXXXXX";

/* Hands out four static buffers in turn, so a result needs no free but lasts only until the fourth
   call after it. A test that keeps a path must count the calls it makes while still using it. */
static char *tmp_path(const char *name)
{
    static char buf[4][512];
    static int i;
    i = (i + 1) % 4;
    snprintf(buf[i], sizeof buf[i], "%s/%s", tmpdir, name);
    return buf[i];
}

/* Returns the file in a buffer the caller frees, or NULL with *len left unset if it cannot be
   opened. At most 1 MiB less one byte is read; the spare byte holds the terminator, so text can go
   straight to strcmp while binary callers rely on *len. */
static char *slurp(const char *path, size_t *len)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return NULL;
    char *buf = malloc(1 << 20);
    *len = fread(buf, 1, (1 << 20) - 1, f);
    buf[*len] = '\0';
    fclose(f);
    return buf;
}

/* Takes an explicit length so that the data may hold zero bytes, as the binary history files and
   the zero-byte counter file do. An existing file is emptied first. */
static void spit(const char *path, const char *data, size_t len)
{
    FILE *f = fopen(path, "wb");
    fwrite(data, 1, len, f);
    fclose(f);
}

static CounterRecord v4(const char *addr, int64_t counter)
{
    CounterRecord r;
    /* Clears the 12 address bytes IPv4 leaves unused, and any padding, so that tests can compare
       whole records with memcmp. */
    memset(&r, 0, sizeof r);
    r.family = 2;
    inet_pton(AF_INET, addr, r.address);
    r.counter = counter;
    return r;
}

static CounterRecord v6(const char *addr, int64_t counter)
{
    CounterRecord r;
    memset(&r, 0, sizeof r);
    /* Families are the plain numbers that appear in the file, 2 for IPv4 and 10 for IPv6, whereas
       inet_pton is given the platform's constants. */
    r.family = 10;
    inet_pton(AF_INET6, addr, r.address);
    r.counter = counter;
    return r;
}

/* The table pins these rules: leading blanks go, trailing ones stay, the id ends at the first CR
   or LF, and # starts a comment only as the first character that is not blank. */
static void test_id_lines(void)
{
    static const struct {
        const char *line;
        const char *id; /* NULL: skipped */
    } cases[] = {
        { "lan\n", "lan" },
        { " \t lan\r\n", "lan" },
        { "lan  \n", "lan  " },
        { "guest/wifi\n", "guest/wifi" },
        { "# comment\n", NULL },
        { "   # indented comment\n", NULL },
        { "\n", NULL },
        { " \t \n", NULL },
        { "", NULL },
        { "a#b\n", "a#b" },
        { "x\ry\n", "x" },
        { "no newline", "no newline" },
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        char buf[64];
        /* Each line is copied into a writable buffer, since the literals in the table must not be
           modified. */
        snprintf(buf, sizeof buf, "%s", cases[i].line);
        const char *got = id_of_line(buf);
        if (!cases[i].id)
            CHECK(got == NULL, "line [%s] should be skipped, got [%s]", cases[i].line,
                  got ? got : "");
        else
            CHECK(got && strcmp(got, cases[i].id) == 0, "line [%s]: got [%s] want [%s]",
                  cases[i].line, got ? got : "(skipped)", cases[i].id);
    }
}

static void test_file_paths(void)
{
    char out[TALLYKEEP_PATH_SIZE];
    counter_file_path("/data", "guest/wifi/5g", out, sizeof out);
    CHECK_STR(out, "/data/guest_wifi_5g", "slashes");
    /* The id is longer than 50 digits; only its first 50 may reach the file name, and the
       directory in front does not count towards that limit. */
    const char *long_id = "0123456789012345678901234567890123456789012345678901234567";
    counter_file_path("d", long_id, out, sizeof out);
    CHECK_STR(out, "d/01234567890123456789012345678901234567890123456789", "cut to 50");
    char dir[600];
    /* A directory of 599 characters leaves no room for the id at all, so the result must be cut to
       fit rather than run past the buffer. */
    memset(dir, 'x', sizeof dir - 1);
    dir[sizeof dir - 1] = '\0';
    counter_file_path(dir, "lan", out, sizeof out);
    CHECK(strlen(out) == 511, "path cut to 511, got %zu", strlen(out));
}

static void test_counter_file_written_form(void)
{
    /* The last record, of family 0, stands for an unfilled slot. It is written as a "-" line yet
       dropped on reading, so four records go out and three come back. */
    CounterRecord recs[4] = { v4("192.168.1.10", 1234), v6("2001:db8:0:0:1:0:0:1", -5),
                              v6("2001:db8:1:2:3:4:5:6", 7), { 0, { 0 }, 0 } };
    const char *path = tmp_path("written");
    /* Taking the clock on both sides of the write keeps the check valid when a second ticks over
       in between. */
    time_t before = time(NULL);
    CHECK(write_counter_file(recs, 4, path), "write");
    time_t after = time(NULL);
    size_t len;
    char *text = slurp(path, &len);
    /* Line 1: the time in a 15-character field. */
    CHECK(text && len > 16 && text[15] == '\n', "time field width");
    long t = atol(text);
    CHECK(t >= before && t <= after, "save time is the clock: %ld", t);
    /* Records start at byte 16, after the 15-character field and its newline. Short addresses are
       padded to 15 characters. The first IPv6 address has two zero runs of equal length, and only
       the first of them is shortened to "::". */
    CHECK_STR(text + 16,
              "2\t192.168.1.10   \t1234\n"
              "10\t2001:db8::1:0:0:1\t-5\n"
              "10\t2001:db8:1:2:3:4:5:6\t7\n"
              "0\t-              \t0\n",
              "record lines");

    uint32_t count;
    int64_t saved;
    CounterRecord *back = read_counter_file(path, &count, &saved);
    CHECK(back && count == 3, "read back 3 records (unfilled slot dropped), got %u", count);
    CHECK(saved == t, "saved time read back");
    if (back && count == 3) {
        /* Comparing the whole struct also proves that the reader zeroes the 12 bytes behind an
           IPv4 address; it works because v4 cleared the record first. */
        CHECK(memcmp(&back[0], &recs[0], sizeof recs[0]) == 0, "IPv4 record: 4 bytes + 12 zero");
        CHECK(back[1].counter == -5 && memcmp(back[1].address, recs[1].address, 16) == 0,
              "IPv6 record with negative counter");
    }
    free(back);
    free(text);
    /* The parent directory is missing, so the file cannot be created and the writer must report
       it. */
    CHECK(!write_counter_file(recs, 1, tmp_path("missing-dir/x")), "unwritable path fails");
}

static void test_counter_text_tokens(void)
{
    static const struct {
        const char *what, *text;
        int64_t time;
        uint32_t count;
        const char *first_addr; /* text of the first record, if any */
        int64_t first_counter;
    } cases[] = {
        { "empty", "", 0, 0, NULL, 0 },
        { "blank", " \n\t\r\n", 0, 0, NULL, 0 },
        { "time only", "1700000000     \n", 1700000000, 0, NULL, 0 },
        { "several records on one line", "5 2 1.2.3.4 10 2 5.6.7.8 20", 5, 2, "1.2.3.4", 10 },
        { "one record over three lines", "5\n2\n1.2.3.4\n10\n", 5, 1, "1.2.3.4", 10 },
        { "family 3 dropped, next read", "5 3 1.2.3.4 1 2 5.6.7.8 2", 5, 1, "5.6.7.8", 2 },
        { "bad IPv4 dropped", "5 2 1.2.3 1 2 5.6.7.8 2", 5, 1, "5.6.7.8", 2 },
        { "IPv6 text under family 2 dropped", "5 2 ::1 1 10 ::1 2", 5, 1, "::1", 2 },
        { "counter not a number dropped", "5 2 1.2.3.4 x 2 5.6.7.8 -2", 5, 1, "5.6.7.8", -2 },
        { "numbers read from token start", "12abc 2x 1.2.3.4 +7z", 12, 1, "1.2.3.4", 7 },
        { "time not a number", "T 2 1.2.3.4 1", 0, 1, "1.2.3.4", 1 },
        { "negative time", "-60 2 1.2.3.4 1", -60, 1, "1.2.3.4", 1 },
        { "leftover tokens ignored", "5 2 1.2.3.4 1 2 5.6.7.8", 5, 1, "1.2.3.4", 1 },
        { "lone sign is no number", "5 - 1.2.3.4 1", 5, 0, NULL, 0 },
        { "counter saturates", "5 2 1.2.3.4 99999999999999999999", 5, 1, "1.2.3.4", INT64_MAX },
        { "minimum counter", "5 2 1.2.3.4 -9223372036854775808", 5, 1, "1.2.3.4", INT64_MIN },
        { "garbage", "this is not\na counter file\n\t at all 42\n", 0, 0, NULL, 0 },
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        /* Starting both results at 99, a value no case expects, exposes a parser that leaves them
           unset for empty text. */
        uint32_t count = 99;
        int64_t saved = 99;
        CounterRecord *r = parse_counter_text(cases[i].text, &count, &saved);
        /* Even text without records must give a list that is not NULL, with count 0. For
           read_counter_file, NULL means that there was no usable file. */
        CHECK(r != NULL, "%s: list", cases[i].what);
        CHECK(count == cases[i].count, "%s: count %u want %u", cases[i].what, count,
              cases[i].count);
        CHECK(saved == cases[i].time, "%s: time %lld want %lld", cases[i].what,
              (long long)saved, (long long)cases[i].time);
        /* The count is tested as well, so that a case that wrongly yields no records fails above
           instead of reading r[0] here. */
        if (cases[i].first_addr && count > 0) {
            char text[64];
            address_text(r[0].family, r[0].address, text, sizeof text);
            CHECK_STR(text, cases[i].first_addr, cases[i].what);
            CHECK(r[0].counter == cases[i].first_counter, "%s: counter %lld", cases[i].what,
                  (long long)r[0].counter);
        }
        free(r);
    }
}

static void test_counter_file_reading(void)
{
    uint32_t count;
    int64_t saved;
    /* Restoring anything that is not a counter file as an empty one would
     * wipe the table. */
    const char *not_files[][2] = {
        { tmp_path("does-not-exist"), "missing file" },
        { tmpdir, "directory" },
        { "/dev/null", "character device" },
    };
    for (size_t i = 0; i < sizeof not_files / sizeof not_files[0]; i++) {
        CounterRecord *r = read_counter_file(not_files[i][0], &count, &saved);
        CHECK(r == NULL, "%s gives nothing (%u records)", not_files[i][1], count);
        free(r);
    }

    /* A zero byte ends the text: the record behind it is not read. */
    static const char zero[] = "9 2 1.2.3.4 1\n\0002 5.6.7.8 2\n";
    /* The -1 drops the literal's own terminator but keeps the zero byte inside. That byte is
       spelled with three octal digits, the most an escape takes, so the 2 after it stays a
       character of the text. */
    spit(tmp_path("zero"), zero, sizeof zero - 1);
    CounterRecord *r = read_counter_file(tmp_path("zero"), &count, &saved);
    CHECK(r && count == 1 && saved == 9, "zero byte ends the text (count %u)", count);
    free(r);

    /* Files around and well beyond the reader's growth steps read whole. */
    static const uint32_t sizes[] = { 0, 1, 180, 181, 182, 2000 };
    for (size_t s = 0; s < sizeof sizes / sizeof sizes[0]; s++) {
        uint32_t n = sizes[s];
        /* One element more than needed, so that n = 0 still asks for a nonzero size. */
        CounterRecord *recs = calloc(n + 1, sizeof *recs);
        for (uint32_t i = 0; i < n; i++) {
            char a[32];
            /* Splitting the index over two bytes keeps the addresses distinct and valid: record
               1999 is 10.0.7.207. */
            snprintf(a, sizeof a, "10.0.%u.%u", i / 256, i % 256);
            /* The step makes the counters differ in sign and length, from -77 for record 0 to
               1999005920 for record 1999, so line lengths vary where the reader has to grow its
               buffer. */
            recs[i] = v4(a, (int64_t)i * 1000003 - 77);
        }
        const char *path = tmp_path("many");
        write_counter_file(recs, n, path);
        CounterRecord *back = read_counter_file(path, &count, &saved);
        CHECK(back && count == n && (n == 0 || memcmp(back, recs, n * sizeof *recs) == 0),
              "%u records round trip (got %u)", n, count);
        free(back);
        free(recs);
    }
}

/* Reading costs time in proportion to the file's size: a 16 MiB file (a
 * short table padded with blanks) reads well within 10 s of processor time,
 * in a child that the limit ends otherwise. */
static void test_large_counter_file(void)
{
    const char *path = tmp_path("large");
    FILE *f = fopen(path, "w");
    if (!f) {
        FAIL("cannot create %s", path);
        return;
    }
    /* 64 KiB written 256 times makes the 16 MiB; static storage also keeps the block off the
       stack. */
    static char blanks[1 << 16];
    memset(blanks, ' ', sizeof blanks);
    fputs("1700000000\n2 10.0.0.1 5\n", f);
    for (int i = 0; i < 256; i++)
        fwrite(blanks, 1, sizeof blanks, f);
    /* This record lies behind all the padding, so the child finds a count of 2 only if the reader
       got to the end of the file. */
    fputs("2 10.0.0.2 6\n", f);
    /* Output is buffered, so a full disk may show only when the file is closed. */
    if (fclose(f) != 0) {
        FAIL("cannot write %s", path);
        return;
    }
    /* Empties the stdio buffers before the process is copied, so that no pending output exists in
       both parent and child. */
    fflush(NULL);
    pid_t pid = fork();
    if (pid == 0) {
        /* At 10 s of processor time the soft limit sends SIGXCPU, and at 12 s the hard limit
           kills. Either way the child does not exit normally, which the parent's WIFEXITED test
           catches. */
        struct rlimit cpu = { 10, 12 };
        setrlimit(RLIMIT_CPU, &cpu);
        uint32_t count;
        int64_t saved;
        CounterRecord *r = read_counter_file(path, &count, &saved);
        /* The child reports through its exit status alone. _exit skips the exit handlers and
           leaves the remaining tests to the parent. */
        _exit(r && count == 2 && saved == 1700000000 && r[1].counter == 6 ? 0 : 1);
    }
    int status = 0;
    /* pid must be tested first: after a failed fork it is -1, and waitpid would take that to mean
       any child. */
    CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
              WEXITSTATUS(status) == 0,
          "16 MiB counter file read whole within 10 s of processor time (status 0x%x)", status);
    unlink(path);
}

/* --- replacing files ------------------------------------------------------------- */

/* What a save writes over an earlier one: large enough that a limit of
 * 1 KiB stops it half-way. */
static bool write_counters_to(const char *path)
{
    CounterRecord recs[300];
    /* A record line takes at least 20 bytes (family, tab, 15-character address, tab, counter,
       newline), so 300 of them need some 6000 bytes, far above the limit of 1024. */
    for (int i = 0; i < 300; i++) {
        char a[32];
        snprintf(a, sizeof a, "10.1.%d.%d", i / 256, i % 256);
        recs[i] = v4(a, i);
    }
    return write_counter_file(recs, 300, path);
}

static bool write_history_to(const char *path)
{
    static int64_t values[600];
    /* From index 1 on the values are 2^40 and more, too large for the narrow form, so the record
       is stored with 8 bytes a value: 4800 bytes for the values alone. */
    for (int i = 0; i < 600; i++)
        values[i] = (int64_t)i << 40;
    HistoryRecord r;
    memset(&r, 0, sizeof r);
    r.family = 2;
    r.count = 600;
    r.unit = PERIOD_HOUR;
    r.first = 1800000000;
    r.values = values;
    return write_history_file(&r, 1, path);
}

/* Runs write(path) with files limited to `bytes`, as on a full disk: a
 * write beyond the limit fails (EFBIG) instead of ending the process. */
static bool with_file_limit(rlim_t bytes, bool (*write)(const char *), const char *path)
{
    struct rlimit old, lim;
    getrlimit(RLIMIT_FSIZE, &old);
    lim = old;
    /* Only the soft limit is lowered. The hard one stays as it was, which lets the process raise
       the limit again afterwards without privileges. */
    lim.rlim_cur = bytes;
    /* By default SIGXFSZ ends the process; ignoring it is what turns the oversized write into an
       EFBIG error. It is therefore set before the limit and restored after it. */
    void (*was)(int) = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &lim);
    errno = 0;
    bool ok = write(path);
    /* The two restoring calls below may change errno, so the writer's value is saved here and put
       back for the caller, which checks it for EFBIG. */
    int err = errno;
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, was);
    errno = err;
    return ok;
}

/* The names in dir, sorted, separated by blanks. */
static void dir_entries(const char *dir, char *out, size_t size)
{
    struct dirent **list;
    int n = scandir(dir, &list, NULL, alphasort);
    out[0] = '\0';
    for (int i = 0; i < n; i++) {
        const char *name = list[i]->d_name;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
            size_t used = strlen(out);
            /* Appends behind what is already there, with a blank only from the second name on. A
               list too long for the buffer is cut, still terminated. */
            if (snprintf(out + used, size - used, "%s%s", used ? " " : "", name) < 0)
                out[used] = '\0';
        }
        free(list[i]);
    }
    /* When scandir fails it returns -1 and list was not set, so there is nothing to free. */
    if (n >= 0)
        free(list);
}

static void test_replacing_files(void)
{
    /* Both writers go through the same checks, since a save of either kind must replace its target
       whole or leave it alone. */
    static const struct {
        const char *what;
        bool (*write)(const char *path);
    } writers[] = {
        { "counter file", write_counters_to },
        { "history file", write_history_to },
    };
    for (size_t i = 0; i < sizeof writers / sizeof writers[0]; i++) {
        const char *what = writers[i].what;
        char dir[600], path[700], victim[700], names[256];
        /* Each writer gets a directory of its own, so the listing below shows only what that
           writer left behind. */
        snprintf(dir, sizeof dir, "%s/replace%zu", tmpdir, i);
        snprintf(path, sizeof path, "%s/lan", dir);
        snprintf(victim, sizeof victim, "%s/victim", dir);
        mkdir(dir, 0755);
        CHECK(writers[i].write(path), "%s: first write", what);
        size_t old_len, len;
        char *old = slurp(path, &old_len);

        /* A full target: the earlier file stays whole, the failure is told. */
        bool ok = with_file_limit(1024, writers[i].write, path);
        /* Read at once, before CHECK or slurp can make calls that change errno. */
        int err = errno;
        CHECK(!ok && err == EFBIG, "%s: a write that cannot finish fails (errno %d)", what, err);
        char *now = slurp(path, &len);
        CHECK(old && now && len == old_len && memcmp(old, now, len) == 0,
              "%s: the earlier file is kept (%zu bytes of %zu)", what, len, old_len);
        /* Only "lan" may remain: a failed save must not leave a partly written helper file beside
           it. */
        dir_entries(dir, names, sizeof names);
        CHECK_STR(names, "lan", what);
        free(now);

        /* A link at the path is replaced, never followed. */
        spit(victim, "precious", 8);
        /* symlink fails if the name exists, so the file from the first write has to go first. */
        unlink(path);
        CHECK(symlink(victim, path) == 0, "%s: symlink", what);
        CHECK(writers[i].write(path), "%s: write over a link", what);
        struct stat st;
        /* lstat looks at the path itself. stat would follow a surviving link, find the regular
           victim file and let the check pass. */
        CHECK(lstat(path, &st) == 0 && S_ISREG(st.st_mode), "%s: the link became a file", what);
        now = slurp(victim, &len);
        CHECK(now && strcmp(now, "precious") == 0, "%s: the link's target is untouched", what);
        free(now);

        /* The file it replaces keeps its permissions. */
        chmod(path, 0600);
        CHECK(writers[i].write(path), "%s: write over a private file", what);
        CHECK(stat(path, &st) == 0 && (st.st_mode & 07777) == 0600, "%s: mode %o kept", what,
              (unsigned)(st.st_mode & 07777));
        free(old);
    }
}

/* --- history ---------------------------------------------------------------------- */

static int64_t local_time(int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm = { .tm_year = y - 1900, .tm_mon = mo - 1, .tm_mday = d, .tm_hour = h,
                     .tm_min = mi, .tm_sec = s, .tm_isdst = -1 };
    return (int64_t)mktime(&tm);
}

/* The zone stays in force for the whole process until the next call, so a test that depends on
   local time sets its own first. tzset is needed because localtime_r is not required to reread TZ. */
static void set_tz(const char *tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

static void test_period_next(void)
{
    /* A zone with daylight saving, to be sure the calendar follows local
     * time; none of these cases crosses a change. */
    set_tz("CET-1CEST,M3.5.0,M10.5.0/3");
    int64_t t = local_time(2026, 12, 16, 10, 59, 30); /* a Wednesday */
    /* Without fixed, the result is the next calendar boundary in local time. A negative offset
       moves the boundaries earlier: with -7200 the day starts at 22:00, so 10:59:30 leads to 22:00
       the same day. A positive offset is simply added, 10:59:30 plus 90 s giving 11:01:00. With
       fixed, the unit itself is a number of seconds to add. */
    static const struct {
        const char *what;
        uint64_t unit;
        int64_t offset;
        bool fixed;
        int y, mo, d, h, mi, s; /* expected local time */
    } cases[] = {
        { "minute", PERIOD_MINUTE, 0, false, 2026, 12, 16, 11, 0, 0 },
        { "hour", PERIOD_HOUR, 0, false, 2026, 12, 16, 11, 0, 0 },
        { "day", PERIOD_DAY, 0, false, 2026, 12, 17, 0, 0, 0 },
        { "week from Wednesday", PERIOD_WEEK, 0, false, 2026, 12, 20, 0, 0, 0 },
        { "month", PERIOD_MONTH, 0, false, 2027, 1, 1, 0, 0, 0 },
        { "fixed 300 s", 300, 0, true, 2026, 12, 16, 11, 4, 30 },
        { "day shifted back 2 h", PERIOD_DAY, -7200, false, 2026, 12, 16, 22, 0, 0 },
        { "positive offset wins outright", PERIOD_DAY, 90, false, 2026, 12, 16, 11, 1, 0 },
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int64_t want = local_time(cases[i].y, cases[i].mo, cases[i].d, cases[i].h, cases[i].mi,
                                  cases[i].s);
        int64_t got = period_next(t, cases[i].unit, cases[i].offset, cases[i].fixed);
        CHECK(got == want, "%s: got %lld want %lld", cases[i].what, (long long)got,
              (long long)want);
    }
    /* A time that lies exactly on a boundary must move on to the following one; otherwise a chain
       of periods would stand still. */
    int64_t sunday = local_time(2026, 12, 20, 0, 0, 0);
    CHECK(period_next(sunday, PERIOD_WEEK, 0, false) == local_time(2026, 12, 27, 0, 0, 0),
          "week from a Sunday gives the next Sunday");
    /* Adding a month while keeping day 31 would give 31 February, which mktime turns into 3 March,
       so the day has to be set to 1. */
    CHECK(period_next(local_time(2027, 1, 31, 13, 0, 0), PERIOD_MONTH, 0, false) ==
              local_time(2027, 2, 1, 0, 0, 0),
          "month from 31 January");
    /* The night the clocks go forward (02:00 -> 03:00, 30 March 2025). */
    CHECK(period_next(local_time(2025, 3, 30, 1, 30, 0), PERIOD_HOUR, 0, false) ==
              local_time(2025, 3, 30, 3, 0, 0),
          "hour across the spring change");
    /* 0 is the answer for "no next start", so callers have to test for it before using the result
       as a time. */
    CHECK(period_next(t, 99, 0, false) == 0, "unknown unit refused");
    CHECK(period_next(t, 99, -5, false) == 0, "unknown unit with negative offset refused");
}

/* Builds a record that owns a copy of the values, which the caller frees. Without an address it
   stays all zero under family 2, the form reports print as COMBINED. The unit is an hour unless
   the test changes it. */
static HistoryRecord hist(const char *addr, int64_t first, uint32_t n, const int64_t *values)
{
    HistoryRecord r;
    memset(&r, 0, sizeof r);
    if (addr) {
        r.family = strchr(addr, ':') ? 10 : 2;
        inet_pton(r.family == 10 ? AF_INET6 : AF_INET, addr, r.address);
    } else {
        r.family = 2;
    }
    r.count = n;
    r.unit = PERIOD_HOUR;
    r.first = first;
    /* The three times differ by a second each, so a writer or report that mixes them up is
       noticed. */
    r.second_time = first + 1;
    r.third_time = first + 2;
    /* The extra element gives even an empty record a real allocation, so all records are freed
       alike. */
    r.values = calloc(n + 1, sizeof *r.values);
    memcpy(r.values, values, n * sizeof *values);
    return r;
}

static void test_period_starts(void)
{
    set_tz("UTC");
    int64_t v[3] = { 1, 2, 3 };
    HistoryRecord r = hist("10.0.0.1", 1800000000, 3, v);
    int64_t *s = period_starts(&r);
    /* The first start is the record's own time and each later one is the next boundary after it.
       1800000000 is exactly 500000 hours, so the second start is a full hour on, 1800003600. */
    CHECK(s && s[0] == 1800000000 && s[1] == 1800000000 - 1800000000 % 3600 + 3600 &&
              s[2] == s[1] + 3600,
          "calendar starts");
    free(s);
    r.fixed = 1;
    r.unit = 900;
    s = period_starts(&r);
    CHECK(s && s[1] == 1800000900 && s[2] == 1800001800, "fixed starts");
    free(s);
    /* An empty record yields NULL just as a failure does, so a caller has to look at count to tell
       them apart. The values stay allocated and are freed below. */
    r.count = 0;
    CHECK(period_starts(&r) == NULL, "empty record has no starts");
    free(r.values);
}

/* Times and units the kernel hands over unchecked: the results are defined
 * (0 where no later period start exists in 64 bits) and found quickly. */
static void test_extreme_times(void)
{
    set_tz("CET-1CEST,M3.5.0,M10.5.0/3");
    const int64_t t = 1800000000;
    const int64_t ages = -((int64_t)1 << 36); /* about 2,200 years */
    /* A want of 0 means that no start is representable, but a negative result can be valid:
       INT64_MIN plus an offset of INT64_MAX is -1. For calendar units with a negative offset, the
       boundary is sought at t - offset and then moved back by the offset, which is how the
       "millennia" row computes its value. */
    static const struct {
        const char *what;
        int64_t t;
        uint64_t unit;
        int64_t offset;
        bool fixed;
        int64_t want;
    } cases[] = {
        { "fixed step past the last time", INT64_MAX - 10, 60, 0, true, 0 },
        { "fixed step longer than any time", t, UINT64_MAX, 0, true, 0 },
        { "fixed step from the first time", INT64_MIN, 60, 0, true, INT64_MIN + 60 },
        { "offset past the last time", t, PERIOD_DAY, INT64_MAX, false, 0 },
        { "largest offset from the first time", INT64_MIN, PERIOD_DAY, INT64_MAX, false, -1 },
        { "most negative offset", t, PERIOD_DAY, INT64_MIN, false, 0 },
        { "calendar step beyond the calendar", INT64_MAX, PERIOD_MINUTE, 0, false, 0 },
        { "calendar step before the calendar", INT64_MIN, PERIOD_MONTH, -1, false, 0 },
        /* Minutes in CET start where they start in UTC. */
        { "offset of millennia", t, PERIOD_MINUTE, ages, false,
          ((t - ages) / 60 + 1) * 60 + ages },
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int64_t got = period_next(cases[i].t, cases[i].unit, cases[i].offset, cases[i].fixed);
        CHECK(got == cases[i].want, "%s: got %lld want %lld", cases[i].what, (long long)got,
              (long long)cases[i].want);
    }

    int64_t v[3] = { 1, 2, 3 };
    /* The second start, INT64_MAX - 30, still fits but the third would not. One start out of range
       refuses the whole array rather than returning part of it. */
    HistoryRecord r = hist("10.0.0.1", INT64_MAX - 90, 3, v);
    r.fixed = 1;
    r.unit = 60;
    CHECK(period_starts(&r) == NULL, "fixed starts past the last time: none");
    r.first = t;
    r.unit = (uint64_t)INT64_MAX;
    CHECK(period_starts(&r) == NULL, "fixed starts of a huge unit: none");
    free(r.values);

    /* Begins at 1 so that the check can see the function store 0 when it has no answer. */
    int local = 1;
    CHECK(tz_offset_minutes((time_t)INT64_MAX, &local) == 0 && local == 0,
          "no offset for a time beyond the calendar (local %d)", local);
}

static void test_history_file(void)
{
    /* 2147483646 is the largest value kept in 4 bytes. One more, or any negative value, switches
       the whole record to 8 bytes a value, as the next two arrays show. */
    int64_t small[3] = { 0, 5, 2147483646 };
    int64_t big[2] = { 1, 2147483647 };
    int64_t negative[1] = { -3 };
    HistoryRecord recs[4] = {
        hist("192.168.1.10", 1800000000, 3, small),
        hist("2001:db8::1", 1800003600, 2, big),
        hist(NULL, 1800007200, 1, negative),
        hist("10.0.0.9", 1800000000, 0, small),
    };
    /* Only the first record is changed; the others keep the hour unit from hist. The file holds
       one unit and offset for all, taken from the first, so every record must come back with a day
       and -3600. */
    recs[0].unit = PERIOD_DAY;
    recs[0].offset = -3600;
    recs[0].fixed = 0;
    const char *path = tmp_path("history");
    CHECK(write_history_file(recs, 4, path), "write history file");
    size_t len;
    unsigned char *bytes = (unsigned char *)slurp(path, &len);
    /* count 4 + header 17, then records of 49 bytes plus values. */
    size_t r0 = 4 + 17, r1 = r0 + 49 + 3 * 4, r2 = r1 + 49 + 2 * 8, r3 = r2 + 49 + 8;
    /* The offsets work out as r0 = 21, r1 = 82, r2 = 147 and r3 = 204; the empty last record adds
       its 49 fixed bytes, 253 in all. */
    CHECK(len == r3 + 49, "file size %zu want %zu", len, r3 + 49);
    if (bytes && len == r3 + 49) {
        /* Byte 48, the last fixed one, marks the width of the values that follow: a blank for 4
           bytes, '@' for 8. */
        CHECK(bytes[r0 + 48] == ' ', "values up to 2147483646 stored narrow");
        CHECK(bytes[r1 + 48] == '@', "a value of 2147483647 makes the record wide");
        CHECK(bytes[r2 + 48] == '@', "a negative value makes the record wide");
        static const unsigned char zeros[24];
        /* Bytes 24 to 47 hold the three times, 8 bytes each. This record was built with a real
           first time, so the zeros show that the writer clears them when count is 0. */
        CHECK(memcmp(bytes + r3 + 24, zeros, 24) == 0, "times of an empty record are zero");
    }
    free(bytes);

    uint32_t count;
    HistoryRecord *back = read_history_file(path, &count);
    CHECK(back && count == 4, "read history file");
    if (back && count == 4) {
        /* The fourth record is left out because its times are not preserved; it has its own check
           below. */
        for (int i = 0; i < 3; i++) {
            CHECK(back[i].count == recs[i].count &&
                      memcmp(back[i].values, recs[i].values, recs[i].count * 8) == 0 &&
                      back[i].first == recs[i].first && back[i].third_time == recs[i].third_time &&
                      memcmp(back[i].address, recs[i].address, 16) == 0,
                  "record %d round trip", i);
            CHECK(back[i].unit == PERIOD_DAY && back[i].offset == -3600,
                  "record %d takes the header's unit and offset", i);
        }
        CHECK(back[3].count == 0 && back[3].first == 0, "empty record read back");
    }
    free_history(back, count);

    /* A file cut short is refused rather than read as garbage. */
    bytes = (unsigned char *)slurp(path, &len);
    /* The last record needs bytes 204 to 252, so dropping five bytes breaks only that one, and
       still the whole file must be refused. */
    spit(tmp_path("short"), (char *)bytes, len - 5);
    CHECK(read_history_file(tmp_path("short"), &count) == NULL && count == 0, "truncated file");
    /* A count far beyond the file's size. */
    uint32_t huge = 0xfffffff0u;
    /* The file starts with its 4-byte record count. Patching it must end in a refusal based on the
       file's size, not in an attempt to allocate for billions of records. */
    memcpy(bytes, &huge, 4);
    spit(tmp_path("huge"), (char *)bytes, len);
    CHECK(read_history_file(tmp_path("huge"), &count) == NULL, "impossible record count");
    free(bytes);

    uint32_t zero = 0;
    /* A lone zero count, without the 17-byte header, is a valid empty history: the result is a
       list with count 0, not NULL. */
    spit(tmp_path("empty"), (char *)&zero, 4);
    back = read_history_file(tmp_path("empty"), &count);
    CHECK(back && count == 0, "file of count 0");
    free_history(back, count);
    CHECK(read_history_file(tmp_path("absent"), &count) == NULL, "missing history file");
    for (int i = 0; i < 4; i++)
        free(recs[i].values);
}

/* Runs a print function against a memory stream and returns its output as a string the caller
   frees. */
static char *report(void (*fn)(FILE *, void *), void *arg)
{
    char *buf = NULL;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    fn(f, arg);
    /* open_memstream guarantees buf only after a flush or close, so this has to come before the
       return. */
    fclose(f);
    return buf;
}

/* Carries the arguments of print_history through the single pointer that report passes on. */
typedef struct {
    HistoryRecord *recs;
    uint32_t n;
    char mode;
} HistArgs;

static void do_history(FILE *f, void *arg)
{
    HistArgs *a = arg;
    print_history(f, "lan", a->recs, a->n, a->mode);
}

static void do_counters(FILE *f, void *arg)
{
    (void)arg;
    /* The all-zero IPv4 address is the combined total and must be printed as COMBINED, not as
       0.0.0.0. */
    CounterRecord recs[2] = { v4("0.0.0.0", 10), v6("fe80::1", -1) };
    print_counters(f, recs, 2);
}

static void test_reports(void)
{
    set_tz("UTC");
    int64_t v[3] = { 5, 7, 9 };
    /* The second record has values but no times, so it must not appear in any mode's output. */
    HistoryRecord recs[2] = { hist(NULL, 1800000000, 3, v), hist("10.0.0.1", 0, 3, v) };
    recs[0].fixed = 1;
    recs[0].unit = 3600;
    recs[1].second_time = recs[1].third_time = 0; /* all times zero: skipped */
    HistArgs a = { recs, 2, 'h' };
    char *out = report(do_history, &a);
    /* Each value is shown with the start and end of its period, an hour apart here. The last
       period is still running, so "(Now)" takes the place of its end. */
    CHECK_STR(out,
              "lan COMBINED                               \n"
              "5\tFri Jan 15 08:00:00 2027\tFri Jan 15 09:00:00 2027\n"
              "7\tFri Jan 15 09:00:00 2027\tFri Jan 15 10:00:00 2027\n"
              "9\tFri Jan 15 10:00:00 2027\t(Now)\n"
              "\n",
              "mode h");
    free(out);
    a.mode = 'm';
    out = report(do_history, &a);
    /* This mode prints the record's three stored times, which hist set one second apart, and not
       the computed period starts. */
    CHECK_STR(out,
              "lan COMBINED                               \n"
              "1800000000\n1800000001\n1800000002\n5,7,9\n",
              "mode m");
    free(out);
    a.mode = 'c';
    out = report(do_history, &a);
    /* In CSV the period still running has 0 as its end. */
    CHECK_STR(out,
              "lan,COMBINED,1800000000,1800003600,5\n"
              "lan,COMBINED,1800003600,1800007200,7\n"
              "lan,COMBINED,1800007200,0,9\n"
              "\n",
              "CSV mode");
    free(out);
    out = report(do_counters, NULL);
    CHECK_STR(out,
              "COMBINED                               \t10\n"
              "fe80::1                                \t-1\n"
              "\n",
              "print_counters");
    free(out);
    free(recs[0].values);
    free(recs[1].values);
}

static void test_tz_offset(void)
{
    /* Offsets count minutes west of UTC, so EST5 is 300 and zones to the east are negative. In the
       "+14" row UTC is 31 January 12:00 and local time 1 February 02:00: day 31 against day 1 must
       count as one day ahead, giving -840, and not as 30 days behind. */
    static const struct {
        const char *tz;
        int64_t t;
        int west;
    } cases[] = {
        { "UTC", 1800000000, 0 },
        { "EST5", 1800000000, 300 },
        { "CET-1CEST,M3.5.0,M10.5.0/3", 1767268800 /* 2026-01-01 12:00 UTC */, -60 },
        { "CET-1CEST,M3.5.0,M10.5.0/3", 1782907200 /* 2026-07-01 12:00 UTC */, -120 },
        /* Local time already in the next month: the day counts must be
         * smoothed over the month end. */
        { "<+14>-14", 1769860800 /* 2026-01-31 12:00 UTC */, -840 },
        { "<-11>11", 1769907600 /* 2026-02-01 01:00 UTC */, 660 },
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        set_tz(cases[i].tz);
        int local;
        int west = tz_offset_minutes((time_t)cases[i].t, &local);
        CHECK(west == cases[i].west, "%s: offset %d want %d", cases[i].tz, west, cases[i].west);
    }
    set_tz("UTC");
    int local;
    tz_offset_minutes(1800000000 /* 2027-01-15 08:00 UTC */, &local);
    /* The second result is day of the month times 1440 plus the minutes of the day, here 21600 +
       480 = 22080. */
    CHECK(local == 15 * 1440 + 8 * 60, "local minutes %d", local);
}

int main(void)
{
    /* Must come before the tests, as it creates the directory their files go into. */
    if (!mkdtemp(tmpdir)) {
        perror("mkdtemp");
        return 1;
    }
    test_id_lines();
    test_file_paths();
    test_counter_file_written_form();
    test_counter_text_tokens();
    test_counter_file_reading();
    test_large_counter_file();
    test_replacing_files();
    test_period_next();
    test_period_starts();
    test_extreme_times();
    test_history_file();
    test_reports();
    test_tz_offset();
    char cmd[600];
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", tmpdir);
    /* A directory that cannot be removed is only reported; the exit status comes from
       check_summary alone. */
    if (system(cmd) != 0)
        fprintf(stderr, "could not remove %s\n", tmpdir);
    return check_summary();
}
