#define _DEFAULT_SOURCE
#include "counter_file.h"

#include "alloc.h"
#include "replace_file.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* The first room for a file's text: a counter file of about a hundred
 * addresses. */
#define COUNTER_FILE_READ_SIZE 4087

void address_text(uint32_t family, const uint8_t address[16], char *out, size_t size)
{
    int af = family == 2 ? AF_INET : family == 10 ? AF_INET6 : -1;
    /* Unfilled slots of a short table read carry family 0; the line still
     * needs three fields, and "-" reads back as an invalid (dropped) triple. */
    if (af < 0 || !inet_ntop(af, address, out, (socklen_t)size))
        snprintf(out, size, "-");
}

typedef struct {
    const CounterRecord *records;
    uint32_t count;
    long saved;
} CounterTable;

static bool write_counter_text(FILE *f, const void *content)
{
    const CounterTable *t = content;
    if (fprintf(f, "%-15ld\n", t->saved) < 0)
        return false;
    for (uint32_t i = 0; i < t->count; i++) {
        CounterRecord r;
        memcpy(&r, &t->records[i], sizeof r);
        char text[INET6_ADDRSTRLEN];
        address_text(r.family, r.address, text, sizeof text);
        if (fprintf(f, "%u\t%-15s\t%lld\n", r.family, text, (long long)r.counter) < 0)
            return false;
    }
    return true;
}

bool write_counter_file(const CounterRecord *records, uint32_t count, const char *path)
{
    CounterTable table = { records, count, (long)time(NULL) };
    return replace_file(path, write_counter_text, &table);
}

/* Leading optional sign and decimal digits; rest of the token ignored.
 * Saturates at the 64-bit limits. False when no digit follows the sign. */
static bool parse_leading_int(const char *token, int64_t *value)
{
    const char *p = token;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (*p < '0' || *p > '9')
        return false;
    uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned d = (unsigned)(*p - '0');
        v = v > (limit - d) / 10 ? limit : v * 10 + d;
    }
    if (negative)
        *value = v == (uint64_t)INT64_MAX + 1 ? INT64_MIN : -(int64_t)v;
    else
        *value = (int64_t)v;
    return true;
}

static bool is_separator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* Splits text in place into tokens; returns them in a new list. */
static char **split_tokens(char *text, size_t *ntokens)
{
    size_t cap = 0;
    for (const char *p = text; *p; p++)
        if (!is_separator(*p) && (p == text || is_separator(p[-1])))
            cap++;
    char **tokens = alloc_or_die((cap + 1) * sizeof *tokens);
    size_t n = 0;
    char *p = text;
    while (*p) {
        while (*p && is_separator(*p))
            p++;
        if (!*p)
            break;
        tokens[n++] = p;
        while (*p && !is_separator(*p))
            p++;
        if (*p)
            *p++ = '\0';
    }
    *ntokens = n;
    return tokens;
}

static bool parse_triple(char **t, CounterRecord *out)
{
    int64_t family, counter;
    if (!parse_leading_int(t[0], &family) || !parse_leading_int(t[2], &counter))
        return false;
    CounterRecord r;
    memset(&r, 0, sizeof r);
    if (family == 2) {
        if (inet_pton(AF_INET, t[1], r.address) != 1)
            return false;
    } else if (family == 10) {
        if (inet_pton(AF_INET6, t[1], r.address) != 1)
            return false;
    } else {
        return false;
    }
    r.family = (uint32_t)family;
    r.counter = counter;
    memcpy(out, &r, sizeof r);
    return true;
}

CounterRecord *parse_counter_text(const char *text, uint32_t *count, int64_t *saved_time)
{
    char *copy = strdup_or_die(text);
    size_t n;
    char **tokens = split_tokens(copy, &n);
    *count = 0;
    *saved_time = 0;
    CounterRecord *records = alloc_or_die((n / 3 + 1) * sizeof *records);
    if (n > 0) {
        int64_t t;
        if (parse_leading_int(tokens[0], &t))
            *saved_time = t;
        for (size_t i = 1; i + 3 <= n; i += 3)
            if (parse_triple(tokens + i, &records[*count]))
                (*count)++;
    }
    free(tokens);
    free(copy);
    return records;
}

/* The whole content of the regular file at path, zero-terminated, or NULL
 * when it cannot be opened or read or is something else: opened
 * non-blocking, so that a FIFO without a writer cannot hold the caller. */
static char *read_regular_text(const char *path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return NULL;
    }
    /* Room for the file as it is now, and to see its end without growing;
     * a file that grows meanwhile doubles the room, so that reading stays
     * in proportion to the size. */
    size_t cap = COUNTER_FILE_READ_SIZE;
    if (st.st_size > 0 && (uint64_t)st.st_size < SIZE_MAX / 2 && (size_t)st.st_size + 2 > cap)
        cap = (size_t)st.st_size + 2;
    char *text = alloc_or_die(cap);
    size_t used = 0;
    for (;;) {
        if (used == cap - 1) {
            cap = cap > SIZE_MAX / 2 ? SIZE_MAX : cap * 2;
            text = realloc_or_die(text, cap);
        }
        ssize_t n = read(fd, text + used, cap - 1 - used);
        if (n > 0) {
            used += (size_t)n;
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            /* A path that opens but cannot be read must not pass for an
             * empty file: restoring it would wipe the table. */
            close(fd);
            free(text);
            return NULL;
        }
    }
    close(fd);
    text[used] = '\0';
    return text;
}

CounterRecord *read_counter_file(const char *path, uint32_t *count, int64_t *saved_time)
{
    char *text = read_regular_text(path);
    if (!text)
        return NULL;
    /* A zero byte inside the file ends the text there too. */
    CounterRecord *records = parse_counter_text(text, count, saved_time);
    free(text);
    return records;
}
