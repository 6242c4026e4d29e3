#define _DEFAULT_SOURCE
#include "counter_file.h"

#include "alloc.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define COUNTER_FILE_READ_SIZE 4087
#define COUNTER_FILE_GROW_SIZE 4086

void address_text(uint32_t family, const uint8_t address[16], char *out, size_t size)
{
    int af = family == 2 ? AF_INET : family == 10 ? AF_INET6 : -1;
    /* Unfilled slots of a short table read carry family 0; the line still
     * needs three fields, and "-" reads back as an invalid (dropped) triple. */
    if (af < 0 || !inet_ntop(af, address, out, (socklen_t)size))
        snprintf(out, size, "-");
}

bool write_counter_file(const CounterRecord *records, uint32_t count, const char *path)
{
    FILE *f = fopen(path, "w");
    if (!f)
        return false;
    fprintf(f, "%-15ld\n", (long)time(NULL));
    for (uint32_t i = 0; i < count; i++) {
        CounterRecord r;
        memcpy(&r, &records[i], sizeof r);
        char text[INET6_ADDRSTRLEN];
        address_text(r.family, r.address, text, sizeof text);
        fprintf(f, "%u\t%-15s\t%lld\n", r.family, text, (long long)r.counter);
    }
    fclose(f);
    return true;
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

CounterRecord *read_counter_file(const char *path, uint32_t *count, int64_t *saved_time)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return NULL;
    size_t cap = COUNTER_FILE_READ_SIZE, len = 0;
    char *text = alloc_or_die(cap);
    for (;;) {
        len += fread(text + len, 1, cap - 1 - len, f);
        if (len < cap - 1)
            break;
        char *grown = alloc_or_die(cap + COUNTER_FILE_GROW_SIZE);
        memcpy(grown, text, len);
        free(text);
        text = grown;
        cap += COUNTER_FILE_GROW_SIZE;
    }
    /* A path that opens but cannot be read (a directory, an I/O error) must
     * not pass for an empty file: restoring it would wipe the table. */
    bool unreadable = ferror(f) != 0;
    fclose(f);
    if (unreadable) {
        free(text);
        return NULL;
    }
    text[len] = '\0'; /* a zero byte inside the file ends the text there too */
    CounterRecord *records = parse_counter_text(text, count, saved_time);
    free(text);
    return records;
}
