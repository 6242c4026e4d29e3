/* Tests of the kernel exchange at the byte level: this program stands in
 * for the accounting module by defining socket, getsockopt and setsockopt
 * itself (they take precedence over the C library's), records every write
 * request and answers reads from a script. The semaphore is real, under a
 * key of this process's own, and removed at the end. */
#define _GNU_SOURCE
#include "counter.h"
#include "history.h"
#include "tables.h"

#include "check.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* --- the stand-in module ------------------------------------------------------------ */

#define MAX_MSGS 16
static uint8_t sent[MAX_MSGS][COUNTER_BUF_SIZE]; /* write requests, in order */
static int nsent;
static uint8_t requests[MAX_MSGS][COUNTER_BUF_SIZE]; /* read requests, in order */
static int nrequests;
static uint8_t replies[MAX_MSGS][COUNTER_BUF_SIZE]; /* scripted read replies */
static int nreplies, next_reply;
static int raw_fd = -1;
static key_t test_key;
static int socket_errno;   /* not 0: socket() fails with it */
static int set_fail_at = -1; /* the write request (0, 1, ...) that is refused */

static void reset_module(void)
{
    nsent = nrequests = nreplies = next_reply = 0;
}

int socket(int domain, int type, int protocol)
{
    if (domain == AF_INET && type == SOCK_RAW && protocol == IPPROTO_RAW) {
        if (socket_errno) {
            errno = socket_errno;
            return -1;
        }
        raw_fd = open("/dev/null", O_RDONLY);
        return raw_fd;
    }
    errno = EAFNOSUPPORT;
    return -1;
}

int setsockopt(int fd, int level, int opt, const void *val, socklen_t len)
{
    if (fd != raw_fd || level != IPPROTO_IP || opt != COUNTER_OPT_SET || len != COUNTER_BUF_SIZE ||
        nsent == MAX_MSGS) {
        errno = EINVAL;
        return -1;
    }
    if (nsent == set_fail_at) {
        errno = ENOPROTOOPT;
        return -1;
    }
    memcpy(sent[nsent++], val, COUNTER_BUF_SIZE);
    return 0;
}

int getsockopt(int fd, int level, int opt, void *val, socklen_t *len)
{
    if (fd != raw_fd || level != IPPROTO_IP || opt != COUNTER_OPT_GET ||
        *len != COUNTER_BUF_SIZE || nrequests == MAX_MSGS) {
        errno = EINVAL;
        return -1;
    }
    memcpy(requests[nrequests++], val, COUNTER_BUF_SIZE);
    if (next_reply < nreplies)
        memcpy(val, replies[next_reply++], COUNTER_BUF_SIZE);
    return 0;
}

int semget(key_t key, int nsems, int flags)
{
    static int (*real)(key_t, int, int);
    if (!real)
        real = (int (*)(key_t, int, int))dlsym(RTLD_NEXT, "semget");
    return real(key == COUNTER_SEM_KEY ? test_key : key, nsems, flags);
}

static int sem_value(void)
{
    int id = semget(test_key, 1, 0777);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

static uint32_t u32_at(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
static int64_t i64_at(const uint8_t *p)
{
    int64_t v;
    memcpy(&v, p, 8);
    return v;
}
static void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
static void put64(uint8_t *p, int64_t v) { memcpy(p, &v, 8); }

/* A format-0 reply: total, and n records with counters base, base+1, ... */
static void script_plain_reply(uint32_t total, uint32_t n, int64_t base)
{
    uint8_t *b = replies[nreplies++];
    memset(b, 0, COUNTER_BUF_SIZE);
    put32(b + 1, total);
    put32(b + 9, n);
    for (uint32_t i = 0; i < n; i++) {
        uint8_t *r = b + COUNTER_REPLY_HEADER_SIZE + i * COUNTER_RECORD_SIZE;
        put32(r, 2);
        r[4] = 10;
        r[7] = (uint8_t)(base + i);
        put64(r + 20, base + (int64_t)i);
    }
}

/* --- tests ------------------------------------------------------------------------ */

static void test_plain_reads(void)
{
    void *out;
    uint32_t count;

    /* Announced 10, delivered 4 + 6: the second request starts at 4. */
    reset_module();
    script_plain_reply(10, 4, 100);
    script_plain_reply(10, 6, 104);
    CHECK(get_counters("lan", "ALL", 0, 1000, &out, &count) && count == 10, "two-part read");
    CHECK(nrequests == 2 && u32_at(requests[1] + 20) == 4, "second request starts at 4");
    CHECK(u32_at(requests[0]) == 2 && requests[0][4] == 0 && requests[0][24] == 0 &&
              strcmp((char *)requests[0] + COUNTER_GET_NAME_OFF, "lan") == 0,
          "ALL selector, format 0, table name");
    if (out && count == 10) {
        CounterRecord *r = out;
        CHECK(r[0].counter == 100 && r[9].counter == 109 && r[9].address[3] == 109,
              "records in order");
    }
    free(out);
    CHECK(sem_value() == 1, "lock given back after a read");

    /* A later reply announcing fewer records ends the read early: the slots
     * the first reply announced stay zero. */
    reset_module();
    script_plain_reply(10, 4, 1);
    script_plain_reply(6, 2, 5);
    CHECK(get_counters("lan", "ALL", 0, 1000, &out, &count) && count == 10, "shrinking table");
    if (out) {
        static const CounterRecord zero;
        CounterRecord *r = out;
        CHECK(r[5].counter == 6 && memcmp(&r[6], &zero, sizeof zero) == 0 &&
                  memcmp(&r[9], &zero, sizeof zero) == 0,
              "unfilled slots are zero");
    }
    free(out);

    /* More records than the first reply announced are dropped. */
    reset_module();
    script_plain_reply(2, 1, 1);
    script_plain_reply(4, 3, 7);
    bool ok = get_counters("lan", "ALL", 0, 1000, &out, &count);
    CHECK(ok && count == 2 && ((CounterRecord *)out)[1].counter == 7,
          "never more records than the first reply announced");
    free(out);

    /* A module that announces more records than it delivers, either over
     * the replies of a read or in the count of one reply (more than the
     * buffer holds), has not handed the table over: the read fails as
     * such, not as a table the module does not have, and never loops. */
    static const struct {
        const char *label;
        int replies;
        struct {
            uint32_t total, carried, claimed;
        } reply[2];
    } shorts[] = {
        { "an empty reply while records are due", 2, { { 10, 4, 4 }, { 10, 0, 0 } } },
        { "nothing at all of a table announced", 1, { { 3, 0, 0 } } },
        /* 584 records fill the buffer. */
        { "a reply counting more records than it can carry", 1, { { 600, 584, 600 } } },
    };
    for (size_t i = 0; i < sizeof shorts / sizeof shorts[0]; i++) {
        reset_module();
        for (int k = 0; k < shorts[i].replies; k++) {
            script_plain_reply(shorts[i].reply[k].total, shorts[i].reply[k].carried, 1);
            put32(replies[k] + 9, shorts[i].reply[k].claimed);
        }
        ok = get_counters("lan", "ALL", 0, 1000, &out, &count);
        CHECK(!ok && out == NULL && count == 0 && nrequests == shorts[i].replies,
              "%s: read fails after %d requests", shorts[i].label, nrequests);
        CounterFailure f = counter_last_failure();
        CHECK(f.kind == COUNTER_FAIL_SHORT, "%s: failure kind %d", shorts[i].label, f.kind);
        CHECK(sem_value() == 1, "%s: lock given back", shorts[i].label);
    }
    char why[128];
    counter_failure_text((CounterFailure){ COUNTER_FAIL_SHORT, 0 }, why, sizeof why);
    CHECK_STR(why, "the module delivered fewer records than it announced", "short read: reason");

    /* Status byte set in the second reply: everything is thrown away. */
    reset_module();
    script_plain_reply(10, 4, 1);
    script_plain_reply(10, 6, 5);
    replies[1][0] = 1;
    ok = get_counters("lan", "ALL", 0, 1000, &out, &count);
    CHECK(!ok && out == NULL && count == 0, "failed reply discards partial records");
    CHECK(sem_value() == 1, "lock given back after a failed read");

    /* No reply at all: the request's family byte reads as a failure. */
    reset_module();
    ok = get_counters("missing", "ALL", 0, 1000, &out, &count);
    CHECK(!ok && out == NULL && counter_last_failure().kind == COUNTER_FAIL_REPLY,
          "untouched buffer is a refusal");

    /* Empty table: success, an empty list. */
    reset_module();
    script_plain_reply(0, 0, 0);
    ok = get_counters("lan", "ALL", 0, 1000, &out, &count);
    CHECK(ok && out != NULL && count == 0, "empty table");
    free(out);

    /* Selectors other than ALL, and a long name sent whole. */
    static const struct {
        const char *sel;
        uint32_t family;
        uint8_t byte4, byte19;
    } sels[] = { { "10.1.2.3", 2, 10, 0 }, { "2001:db8::7", 10, 0x20, 7 }, { "nonsense", 10, 0, 0 } };
    char name[61];
    memset(name, 'n', 60);
    name[60] = '\0';
    for (size_t i = 0; i < sizeof sels / sizeof sels[0]; i++) {
        reset_module();
        script_plain_reply(0, 0, 0);
        get_counters(name, sels[i].sel, 0, 1000, &out, &count);
        free(out);
        CHECK(u32_at(requests[0]) == sels[i].family && requests[0][4] == sels[i].byte4 &&
                  requests[0][19] == sels[i].byte19,
              "selector %s", sels[i].sel);
    }
    CHECK(strlen((char *)requests[0] + COUNTER_GET_NAME_OFF) == 60, "read request keeps 60 chars");

    reset_module();
    CounterRecord one = { 2, { 1, 2, 3, 4 }, 5 };
    CHECK(set_counters(name, 7, 1, 123, &one, 1000) && nsent == 1, "set");
    CHECK(strlen((char *)sent[0] + COUNTER_SET_NAME_OFF) == 49 && sent[0][13] == 7 &&
              i64_at(sent[0] + 14) == 123 && memcmp(sent[0] + 72, &one, 28) == 0,
          "write request: name cut to 49, mode, time, record");
}

/* A format-1 reply header: total, records in it, unit and offset; the
 * records are the caller's to fill in from offset 30. */
static uint8_t *script_history_reply(uint32_t total, uint32_t n, uint64_t unit, int64_t offset)
{
    uint8_t *b = replies[nreplies++];
    memset(b, 0, COUNTER_BUF_SIZE);
    put32(b + 1, total);
    put32(b + 9, n);
    put64(b + 13, (int64_t)unit);
    put64(b + 21, offset);
    return b;
}

static HistoryRecord hist(uint32_t n, int64_t first)
{
    HistoryRecord r;
    memset(&r, 0, sizeof r);
    r.family = 2;
    r.address[0] = 10;
    r.address[3] = (uint8_t)n;
    r.count = n;
    r.first = first;
    r.second_time = first + 60;
    r.third_time = first + 120;
    r.values = calloc(n + 1, 8);
    for (uint32_t i = 0; i < n; i++)
        r.values[i] = (int64_t)i * 3 - 1;
    return r;
}

static void test_history_write(void)
{
    setenv("TZ", "UTC", 1);
    tzset();
    HistoryRecord recs[3] = { hist(1000, 1700000000), hist(1000, 1700003600), hist(1000, 0) };
    reset_module();
    CHECK(set_history("hist", 3, 3, recs, 1000), "set_history");
    CHECK(nsent == 2, "two requests for 3 x 1000 values, got %d", nsent);
    if (nsent == 2) {
        CHECK(u32_at(sent[0]) == 3 && u32_at(sent[0] + 4) == 0 && u32_at(sent[0] + 8) == 2 &&
                  sent[0][12] == 1 && sent[0][13] == 3 && i64_at(sent[0] + 14) == 0,
              "first request header");
        CHECK(u32_at(sent[1] + 4) == 2 && u32_at(sent[1] + 8) == 1, "second request header");
        const uint8_t *r = sent[0] + 72 + 48 + 8000;
        CHECK(u32_at(r + 20) == 1000 && i64_at(r + 24) == 1700003600 &&
                  i64_at(r + 32) == 1700003660 && i64_at(r + 48 + 8 * 999) == 2996,
              "second record's wire form");
    }

    HistoryRecord edge = hist(HISTORY_MAX_VALUES, 1700000000);
    reset_module();
    CHECK(set_history("hist", 0, 1, &edge, 1000) && nsent == 1, "largest record that fits");
    HistoryRecord over = hist(HISTORY_MAX_VALUES + 1, 1700000000);
    reset_module();
    CHECK(!set_history("hist", 0, 1, &over, 1000) && nsent == 0 && sem_value() == 1,
          "a record too large for any request is refused before anything is sent");
    free(edge.values);
    free(over.values);
    for (int i = 0; i < 3; i++)
        free(recs[i].values);

    reset_module();
    CHECK(set_history("hist", 0, 0, NULL, 1000) && nsent == 1 && u32_at(sent[0]) == 0,
          "empty history still sends one request");
}

static void test_history_read_and_back(void)
{
    /* Now is in winter (offset -60); the July time stamp is in summer
     * (offset -120), so the read moves it by -3600 s and the write must put
     * it back. */
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    time_t now = time(NULL);
    bool winter = tz_offset_minutes(now, NULL) == -60;
    int64_t july = 1782907200, january = 1767268800;

    reset_module();
    uint8_t *r = script_history_reply(2, 2, PERIOD_DAY, -7200) + 30;
    put32(r, 2);
    r[4] = 192;
    put32(r + 20, 3);
    put64(r + 24, july);
    put64(r + 32, january);
    put64(r + 40, 0);
    for (int i = 0; i < 3; i++)
        put64(r + 48 + 8 * i, 10 + i);
    r += 48 + 24;
    put32(r, 10);
    put32(r + 20, 0);
    put64(r + 24, january);

    void *out;
    uint32_t count;
    CHECK(get_counters("hist", "ALL", 1, 1000, &out, &count) && count == 2, "history read");
    CHECK(requests[0][24] == 1, "format byte 1 in the read request");
    HistoryRecord *h = out;
    if (h && count == 2) {
        CHECK(h[0].unit == PERIOD_DAY && h[0].offset == -7200 && h[1].unit == PERIOD_DAY,
              "unit and offset from the reply header");
        CHECK(h[0].count == 3 && h[0].values[2] == 12 && h[1].family == 10 && h[1].count == 0,
              "variable-length records");
        if (winter)
            CHECK(h[0].first == july - 3600 && h[0].second_time == january,
                  "daylight-saving correction of a summer time read in winter");
        reset_module();
        set_history("hist", 0, count, h, 1000);
        CHECK(nsent == 1 && i64_at(sent[0] + 72 + 24) == july &&
                  i64_at(sent[0] + 72 + 32) == january,
              "a table read and written back keeps its times");
    }
    free_history(out, count);

    /* A record claiming more values than the buffer holds fails the read. */
    reset_module();
    put32(script_history_reply(1, 1, 0, 0) + 30 + 20, 5000);
    CHECK(!get_counters("hist", "ALL", 1, 1000, &out, &count) && out == NULL,
          "overlong history record refused");
}

/* A failed socket or option call is a failed exchange, told by its reason,
 * and the lock is given back. */
static void test_refusals(void)
{
    void *out;
    uint32_t count;
    char why[128];
    CounterRecord one = { 2, { 1, 2, 3, 4 }, 5 };

    reset_module();
    socket_errno = EPERM;
    CHECK(!get_counters("lan", "ALL", 0, 1000, &out, &count) && out == NULL && nrequests == 0,
          "read without a raw socket fails");
    CounterFailure f = counter_last_failure();
    CHECK(f.kind == COUNTER_FAIL_SOCKET && f.err == EPERM, "read: socket failure %d/%d", f.kind,
          f.err);
    CHECK(!set_counters("lan", 0, 1, 5, &one, 1000) && nsent == 0,
          "write without a raw socket fails");
    f = counter_last_failure();
    counter_failure_text(f, why, sizeof why);
    CHECK_STR(why, "raw socket: Operation not permitted", "write: reason");
    CHECK(sem_value() == 1, "lock given back after the socket failed");
    socket_errno = 0;

    /* The module refuses the second of three requests: the third is not
     * sent, and the write is no success. */
    static CounterRecord many[1200];
    reset_module();
    set_fail_at = 1;
    CHECK(!set_counters("lan", 0, 1200, 5, many, 1000) && nsent == 1,
          "a refused request ends the write (%d sent)", nsent);
    f = counter_last_failure();
    CHECK(f.kind == COUNTER_FAIL_OPTION && f.err == ENOPROTOOPT, "option failure %d/%d", f.kind,
          f.err);
    reset_module();
    set_fail_at = 0;
    CHECK(!set_counters("lan", 0, 0, 5, NULL, 1000), "a refused header-only write fails");
    CHECK(sem_value() == 1, "lock given back after a refused write");
    set_fail_at = -1;

    HistoryRecord over = hist(HISTORY_MAX_VALUES + 1, 1700000000);
    reset_module();
    CHECK(!set_history("hist", 0, 1, &over, 1000) &&
              counter_last_failure().kind == COUNTER_FAIL_TOO_LARGE,
          "a record too large for any request is told as such");
    free(over.values);
}

/* Times at the ends of the 64-bit range have no calendar date: they pass a
 * read and a write back unchanged, whatever the time zone. */
static void test_extreme_history_times(void)
{
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    const int64_t times[3] = { INT64_MAX, INT64_MIN, INT64_MIN + 1 };
    reset_module();
    uint8_t *b = script_history_reply(1, 1, PERIOD_DAY, 0);
    put32(b + 30, 2);
    for (int i = 0; i < 3; i++)
        put64(b + 30 + 24 + 8 * i, times[i]);
    void *out;
    uint32_t count;
    CHECK(get_counters("hist", "ALL", 1, 1000, &out, &count) && count == 1, "read");
    HistoryRecord *h = out;
    if (h && count == 1) {
        CHECK(h[0].first == times[0] && h[0].second_time == times[1] &&
                  h[0].third_time == times[2],
              "read: %lld %lld %lld", (long long)h[0].first, (long long)h[0].second_time,
              (long long)h[0].third_time);
        reset_module();
        CHECK(set_history("hist", 0, 1, h, 1000) && nsent == 1, "write back");
        for (int i = 0; i < 3; i++)
            CHECK(i64_at(sent[0] + 72 + 24 + 8 * i) == times[i], "time %d written back as %lld", i,
                  (long long)i64_at(sent[0] + 72 + 24 + 8 * i));
    }
    free_history(out, count);
}

/* What a client leaves behind when it ends in each way: the lock free, and
 * never raised above 1. */
static void test_lock_at_exit(void)
{
    static const struct {
        const char *how;
        int unlock_first, by_sigterm;
    } ends[] = {
        { "killed while holding the lock", 0, 0 },
        { "ended after giving the lock back", 1, 0 },
        { "stopped by SIGTERM while holding the lock", 0, 1 },
    };
    for (size_t i = 0; i < sizeof ends / sizeof ends[0]; i++) {
        fflush(NULL);
        pid_t pid = fork();
        if (pid == 0) {
            install_release_handlers();
            if (!counter_lock(1000))
                _exit(3);
            if (ends[i].unlock_first) {
                counter_unlock();
                _exit(0);
            }
            raise(ends[i].by_sigterm ? SIGTERM : SIGKILL);
            _exit(4);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        CHECK(!(WIFEXITED(status) && WEXITSTATUS(status) > 0), "%s: the child could not lock",
              ends[i].how);
        CHECK(sem_value() == 1, "%s: semaphore at %d", ends[i].how, sem_value());
        int id = semget(test_key, 1, 0777);
        semctl(id, 0, SETVAL, 1);
    }
}

static void test_lock(void)
{
    CHECK(counter_lock(100) && sem_value() == 0, "lock taken");
    CHECK(!counter_lock(100), "not taken twice");
    counter_unlock();
    counter_unlock();
    CHECK(sem_value() == 1, "unlock never raises above 1");

    /* Another client holds it: 5000 ms means 200 attempts over about 5 s. */
    int id = semget(test_key, 1, 0777);
    semctl(id, 0, SETVAL, 0);
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    bool taken = counter_lock(COUNTER_TIMEOUT_MS);
    clock_gettime(CLOCK_MONOTONIC, &b);
    double s = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
    CHECK(!taken && s >= 4.8 && s < 30, "busy lock times out after about 5 s (%.2f s)", s);
    void *out;
    uint32_t count;
    reset_module();
    CHECK(!get_counters("lan", "ALL", 0, 50, &out, &count) && nrequests == 0,
          "read fails without touching the module");
    CHECK(!set_counters("lan", 0, 0, 0, NULL, 50) && nsent == 0, "write fails likewise");
    semctl(id, 0, SETVAL, 1);
}

int main(void)
{
    test_key = (key_t)(0x7e600000 | (getpid() & 0xfffff));
    test_plain_reads();
    test_history_write();
    test_history_read_and_back();
    test_refusals();
    test_extreme_history_times();
    test_lock_at_exit();
    test_lock();
    int id = semget(test_key, 1, 0777);
    if (id >= 0)
        semctl(id, 0, IPC_RMID);
    return check_summary();
}
