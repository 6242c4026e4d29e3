/* Test stand-in for the kernel's traffic accounting module, preloaded into
 * the real tallykeep binary. It answers the private get/set socket options
 * on raw IPv4 sockets from a state file (TK_FAKE_STATE), so a save and a
 * later restore can be checked, and logs every request (TK_FAKE_LOG).
 *
 * Other knobs: TK_FAKE_CHUNK (records per read reply), TK_FAKE_DELAY_MS
 * (time spent in each exchange), TK_FAKE_NOSOCK (raw socket refused),
 * TK_FAKE_NOW (what time() says), TK_FAKE_TOTAL (table size announced), TK_SEM_KEY (the semaphore key to use in
 * place of the shared one, so parallel tests never meet). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdbool.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define SHARED_KEY 12699666
#define BUF 16384
/* One record: a 4-byte family, 16 address bytes at offset 4 and an 8-byte counter at offset 20. */
#define REC 28

typedef struct {
    char name[256];
    uint8_t rec[REC];
} Row;

/* Rows as of the last load; both handlers reload them before use, so a later process sees what an
   earlier one stored. */
static Row *rows;
static size_t nrows, cap_rows;

/* Appends a zeroed row. The pointer holds only until the next call, since realloc may move the
   array. */
static Row *push_row(void)
{
    if (nrows == cap_rows) {
        cap_rows = cap_rows ? cap_rows * 2 : 64;
        rows = realloc(rows, cap_rows * sizeof *rows);
    }
    /* Slots are reused once nrows has been lowered, and the marker row of an empty write depends
       on this zeroing. */
    memset(&rows[nrows], 0, sizeof rows[nrows]);
    return &rows[nrows++];
}
static unsigned char fake_fd[4096];

static const char *env(const char *k) { return getenv(k); }

static void logf_(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void logf_(const char *fmt, ...)
{
    const char *path = env("TK_FAKE_LOG");
    if (!path)
        return;
    FILE *f = fopen(path, "a");
    if (!f)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fclose(f);
}

/* A missing state file leaves no rows; a line lacking one of its four fields is skipped. */
static void load(void)
{
    nrows = 0;
    const char *path = env("TK_FAKE_STATE");
    FILE *f = path ? fopen(path, "r") : NULL;
    if (!f)
        return;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        Row r;
        memset(&r, 0, sizeof r);
        char hex[64];
        unsigned fam;
        long long counter;
        if (sscanf(line, "%255[^\t]\t%u\t%63s\t%lld", r.name, &fam, hex, &counter) != 4)
            continue;
        uint32_t f32 = fam;
        memcpy(r.rec, &f32, 4);
        /* Two hex digits make one byte: "0a01" gives 10 and 1, and the bytes after a short string
           stay zero. */
        for (int i = 0; i < 16 && hex[2 * i]; i++) {
            unsigned b;
            sscanf(hex + 2 * i, "%2x", &b);
            r.rec[4 + i] = (uint8_t)b;
        }
        int64_t c = counter;
        memcpy(r.rec + 20, &c, 8);
        *push_row() = r;
    }
    fclose(f);
}

static void store(void)
{
    const char *path = env("TK_FAKE_STATE");
    FILE *f = path ? fopen(path, "w") : NULL;
    if (!f)
        return;
    for (size_t i = 0; i < nrows; i++) {
        uint32_t fam;
        int64_t c;
        memcpy(&fam, rows[i].rec, 4);
        memcpy(&c, rows[i].rec + 20, 8);
        fprintf(f, "%s\t%u\t", rows[i].name, fam);
        for (int k = 0; k < 16; k++)
            fprintf(f, "%02x", rows[i].rec[4 + k]);
        fprintf(f, "\t%lld\n", (long long)c);
    }
    fclose(f);
}

static void delay(void)
{
    const char *d = env("TK_FAKE_DELAY_MS");
    if (d)
        usleep((useconds_t)atoi(d) * 1000);
}

int socket(int domain, int type, int protocol)
{
    static int (*real)(int, int, int);
    /* RTLD_NEXT finds the definition after this preloaded one; calling socket by name would
       recurse. */
    if (!real)
        real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    if (domain == AF_INET && type == SOCK_RAW && protocol == IPPROTO_RAW) {
        if (env("TK_FAKE_NOSOCK")) {
            errno = EPERM;
            return -1;
        }
        /* A Unix datagram socket needs no raw-socket privilege yet gives a real descriptor, which
           the caller can close as usual. */
        int fd = real(AF_UNIX, SOCK_DGRAM, 0);
        if (fd >= 0 && fd < (int)sizeof fake_fd)
            fake_fd[fd] = 1;
        return fd;
    }
    return real(domain, type, protocol);
}

static bool is_fake(int fd) { return fd >= 0 && fd < (int)sizeof fake_fd && fake_fd[fd]; }

/* Request layout: total at 0, first index at 4, record count at 8, format at 12, mode at 13, time
   at 14, name at 22 (50 bytes), records from 72. */
static void handle_set(const uint8_t *b)
{
    uint32_t total, first, n;
    int64_t t;
    memcpy(&total, b, 4);
    memcpy(&first, b + 4, 4);
    memcpy(&n, b + 8, 4);
    memcpy(&t, b + 14, 8);
    char name[51];
    memcpy(name, b + 22, 50);
    name[50] = '\0';
    logf_("SET %s total=%u first=%u n=%u format=%u mode=%u time=%lld\n", name, total, first, n,
          b[12], b[13], (long long)t);
    if (b[12] != 0)
        return;
    load();
    /* The part starting at record 0 replaces the table, keeping other tables' rows; later parts
       append. So 1000 records can come as first=0 with n=582, then first=582 with n=418. */
    if (first == 0) {
        size_t keep = 0;
        for (size_t i = 0; i < nrows; i++)
            if (strcmp(rows[i].name, name) != 0)
                rows[keep++] = rows[i];
        nrows = keep;
    }
    if (first == 0 && n == 0) {
        /* An empty write still leaves the table in existence. */
        Row *r = push_row();
        snprintf(r->name, sizeof r->name, "%s", name);
    }
    /* 582 records end at 72 + 582 * 28 = 16368, inside the 16384-byte buffer; one more would not
       fit. */
    for (uint32_t i = 0; i < n && i < 582; i++) {
        Row *r = push_row();
        snprintf(r->name, sizeof r->name, "%s", name);
        memcpy(r->rec, b + 72 + (size_t)i * REC, REC);
    }
    store();
}

/* Rows of a table, without the all-zero marker row an empty write leaves. */
static size_t table_rows(const char *name, Row **out)
{
    static const uint8_t zero[REC];
    size_t n = 0;
    *out = malloc((nrows + 1) * sizeof **out);
    bool exists = false;
    for (size_t i = 0; i < nrows; i++) {
        if (strcmp(rows[i].name, name) != 0)
            continue;
        exists = true;
        if (memcmp(rows[i].rec, zero, REC) != 0)
            (*out)[n++] = rows[i];
    }
    /* An existing but empty table gives 0, an unknown one (size_t)-1; the caller frees *out in
       both cases. */
    return exists ? n : (size_t)-1;
}

/* Answers in the request's own buffer: start is read at 20, format at 24, name at 25; the reply
   puts the total at 1, the record count at 9 and records from 30. */
static void handle_get(uint8_t *b)
{
    uint32_t start;
    memcpy(&start, b + 20, 4);
    char name[BUF];
    snprintf(name, sizeof name, "%s", (const char *)b + 25);
    logf_("GET %s start=%u format=%u\n", name, start, b[24]);
    load();
    Row *t;
    size_t total = table_rows(name, &t);
    if (total == (size_t)-1 || b[24] != 0) {
        free(t);
        return; /* unknown table: the buffer stays as sent, a failed reply */
    }
    uint32_t chunk = env("TK_FAKE_CHUNK") ? (uint32_t)atoi(env("TK_FAKE_CHUNK")) : 582;
    /* With 1000 rows and start 582 this gives 418; a start at or past the end gives an empty
       reply. */
    uint32_t n = start < total ? (uint32_t)(total - start) : 0;
    if (n > chunk)
        n = chunk;
    /* Must come after start and name are copied out, as it wipes the request. */
    memset(b, 0, BUF);
    uint32_t tot32 = (uint32_t)total;
    if (env("TK_FAKE_TOTAL")) /* a module announcing more than it has */
        tot32 = (uint32_t)strtoul(env("TK_FAKE_TOTAL"), NULL, 10);
    memcpy(b + 1, &tot32, 4);
    memcpy(b + 9, &n, 4);
    for (uint32_t i = 0; i < n; i++)
        memcpy(b + 30 + (size_t)i * REC, t[start + i].rec, REC);
    free(t);
}

/* A fake exchange returns 0 even for an unknown table, so the caller has to judge the reply by its
   contents. */
int getsockopt(int fd, int level, int opt, void *val, socklen_t *len)
{
    static int (*real)(int, int, int, void *, socklen_t *);
    if (!real)
        real = (int (*)(int, int, int, void *, socklen_t *))dlsym(RTLD_NEXT, "getsockopt");
    if (is_fake(fd) && level == IPPROTO_IP && opt == 2049) {
        delay();
        if (*len >= BUF)
            handle_get(val);
        return 0;
    }
    return real(fd, level, opt, val, len);
}

int setsockopt(int fd, int level, int opt, const void *val, socklen_t len)
{
    static int (*real)(int, int, int, const void *, socklen_t);
    if (!real)
        real = (int (*)(int, int, int, const void *, socklen_t))dlsym(RTLD_NEXT, "setsockopt");
    if (is_fake(fd) && level == IPPROTO_IP && opt == 2048) {
        delay();
        if (len >= BUF)
            handle_set(val);
        return 0;
    }
    return real(fd, level, opt, val, len);
}

int semget(key_t key, int nsems, int flags)
{
    static int (*real)(key_t, int, int);
    if (!real)
        real = (int (*)(key_t, int, int))dlsym(RTLD_NEXT, "semget");
    /* Base 0 lets the key be decimal or 0x hex; other keys pass unchanged. */
    if (key == SHARED_KEY && env("TK_SEM_KEY"))
        key = (key_t)strtol(env("TK_SEM_KEY"), NULL, 0);
    return real(key, nsems, flags);
}

/* Uses clock_gettime, since calling time here would recurse. A TK_FAKE_NOW below
   TALLYKEEP_CLOCK_MIN_S makes tallykeep_main refuse to save. */
time_t time(time_t *out)
{
    time_t now;
    if (env("TK_FAKE_NOW")) {
        now = (time_t)strtoll(env("TK_FAKE_NOW"), NULL, 10);
    } else {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out)
        *out = now;
    return now;
}
