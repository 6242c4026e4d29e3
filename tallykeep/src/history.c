/*
 * Converts per-address histories of counter values between the module's wire format, memory, a
 * binary file and printed reports. The shared exchange in counter.c calls back through
 * history_format to size, pack, unpack and free records, while the lock, socket and chunking stay
 * there. Time stamps pass through a daylight-saving shift on reading and its reverse on writing,
 * both measured against the offset at the moment of the transfer. Period starts are not stored:
 * period_starts rebuilds them from the first time, unit, offset and fixed flag when a report needs
 * them. Each record owns its value list, so lists are given back through free_history.
 */
#define _DEFAULT_SOURCE
#include "history.h"

#include "alloc.h"
#include "byteorder.h"
#include "counter_file.h"
#include "replace_file.h"

#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

/* A record without values: family, address, count, three times, mark. */
#define HISTORY_FILE_RECORD_MIN_SIZE (4 + 16 + 4 + 3 * 8 + 1)

/* The offset at t (see tz_offset_minutes); false when the C library cannot
 * break t down (beyond time_t or its calendar). */
static bool offset_at(int64_t t, int *west, int *local)
{
    time_t tt = (time_t)t;
    struct tm u, l;
    if ((int64_t)tt != t || !gmtime_r(&tt, &u) || !localtime_r(&tt, &l))
        return false;
    /* Local and UTC dates differ by at most one day, so a larger gap means a month boundary lies
       between them, and the smaller day is renumbered to follow the larger. With UTC at 1 March
       02:00 and local time at 28 February 21:00, uday becomes 29, and 41880 - 41580 gives 300
       minutes west. */
    int uday = u.tm_mday, lday = l.tm_mday;
    if (uday < lday - 1)
        uday = lday + 1;
    else if (lday < uday - 1)
        lday = uday + 1;
    int um = uday * 1440 + u.tm_hour * 60 + u.tm_min;
    int lm = lday * 1440 + l.tm_hour * 60 + l.tm_min;
    *west = um - lm;
    if (local)
        *local = lm;
    return true;
}

/* Positive west of UTC: 300 for UTC-5, -60 for UTC+1. *local, which may be NULL, receives the
   local day of the month, hour and minute as one count of minutes, not just the time of day. */
int tz_offset_minutes(time_t t, int *local)
{
    int west = 0, lm = 0; /* left so when t cannot be broken down */
    (void)offset_at((int64_t)t, &west, &lm);
    if (local)
        *local = lm;
    return west;
}

bool set_kernel_timezone(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    /* tz_minuteswest has the same sign as tz_offset_minutes, so the value goes in unchanged. */
    struct timezone tz = { tz_offset_minutes(tv.tv_sec, NULL), 0 };
    return settimeofday(&tv, &tz) == 0;
}

/* Daylight-saving correction of a time stamp the module keeps in local
 * terms: the shift between the offset at t and the offset now; none for a
 * time that has no calendar date. */
static int64_t dst_shift(int64_t t, int now_offset)
{
    /* In a zone one hour east of UTC that adds an hour in summer, a summer stamp handled in winter
       has west -120 against now_offset -60, which gives -3600 seconds. A stamp from the same
       season as now gives 0. */
    int west;
    if (!offset_at(t, &west, NULL))
        return 0;
    return (int64_t)(west - now_offset) * 60;
}

/* t moved by shift, held at the 64-bit limits. */
static int64_t shifted(int64_t t, int64_t shift)
{
    int64_t r;
    /* The sum can only overflow in the direction of the shift, so the sign of shift alone picks
       the limit. */
    if (__builtin_add_overflow(t, shift, &r))
        return shift < 0 ? INT64_MIN : INT64_MAX;
    return r;
}

/* Walks the variable-length records of one reply and fills the slots from out[received]. Unit,
   offset and the fixed flag appear once in the reply header and are copied into each record. On
   false, the value lists already allocated stay in the list, and counter_read_table frees them
   through discard. */
static bool history_unpack(const uint8_t *reply, uint32_t in_reply, void *records,
                           uint32_t received, uint32_t announced)
{
    HistoryRecord *out = records;
    uint64_t unit = (uint64_t)get_i64(reply + 13);
    int64_t offset = get_i64(reply + 21);
    uint8_t fixed = reply[29];
    int now_offset = tz_offset_minutes(time(NULL), NULL);
    size_t pos = COUNTER_REPLY_HEADER_SIZE;
    for (uint32_t i = 0; i < in_reply; i++) {
        /* The fixed part must fit before its count is read; this also keeps the subtraction in the
           next check from wrapping. */
        if (pos + HISTORY_WIRE_HEADER_SIZE > COUNTER_BUF_SIZE)
            return false;
        const uint8_t *p = reply + pos;
        uint32_t n = get_u32(p + 20);
        /* Dividing the room left, instead of multiplying n, keeps a huge count from wrapping past
           the check. */
        if (n > (COUNTER_BUF_SIZE - pos - HISTORY_WIRE_HEADER_SIZE) / 8)
            return false;
        /* Advanced before the drop test, so that a dropped record is still checked and stepped
           over. */
        pos += HISTORY_WIRE_HEADER_SIZE + (size_t)n * 8;
        if (received + i >= announced)
            continue; /* beyond what the first reply announced: dropped */
        HistoryRecord *r = &out[received + i];
        r->family = get_u32(p);
        memcpy(r->address, p + 4, 16);
        r->count = n;
        r->unit = unit;
        r->offset = offset;
        r->fixed = fixed;
        int64_t t1 = get_i64(p + 24), t2 = get_i64(p + 32), t3 = get_i64(p + 40);
        r->first = shifted(t1, dst_shift(t1, now_offset));
        r->second_time = shifted(t2, dst_shift(t2, now_offset));
        r->third_time = shifted(t3, dst_shift(t3, now_offset));
        /* A list of the record's own, because the reply buffer is overwritten by the next request. */
        r->values = alloc_or_die(((size_t)n + 1) * sizeof *r->values);
        memcpy(r->values, p + HISTORY_WIRE_HEADER_SIZE, (size_t)n * 8);
    }
    return true;
}

/* SIZE_MAX exceeds the room of any request, so counter_write_table refuses such a table before it
   takes the lock. */
static size_t history_wire_size(const void *records, uint32_t i)
{
    const HistoryRecord *r = (const HistoryRecord *)records + i;
    /* Held at SIZE_MAX where the product could wrap in a 32-bit size_t. */
    if (r->count > HISTORY_MAX_VALUES)
        return SIZE_MAX;
    return HISTORY_WIRE_HEADER_SIZE + (size_t)r->count * 8;
}

/* The offset now is taken when the first record is packed, once the lock is
 * held, so that one write uses one offset throughout. */
typedef struct {
    bool known;
    int now_offset;
} PackClock;

/* Lays out one record at the offsets history_unpack reads: family at 0, address at 4, count at 20,
   times at 24, 32 and 40, then the values. state must point to a PackClock whose known flag was
   false when the write began. */
static void history_pack(uint8_t *room, const void *records, uint32_t i, void *state)
{
    const HistoryRecord *r = (const HistoryRecord *)records + i;
    PackClock *clock = state;
    if (!clock->known) {
        clock->now_offset = tz_offset_minutes(time(NULL), NULL);
        clock->known = true;
    }
    put_u32(room, r->family);
    memcpy(room + 4, r->address, 16);
    put_u32(room + 20, r->count);
    /* Undo the read path's daylight-saving shift, so a table read and
     * written back keeps its times. */
    put_i64(room + 24, shifted(r->first, -dst_shift(r->first, clock->now_offset)));
    put_i64(room + 32, shifted(r->second_time, -dst_shift(r->second_time, clock->now_offset)));
    put_i64(room + 40, shifted(r->third_time, -dst_shift(r->third_time, clock->now_offset)));
    /* memcpy needs a valid pointer even for zero bytes, so a record without values may carry a
       NULL list. */
    if (r->count)
        memcpy(room + HISTORY_WIRE_HEADER_SIZE, r->values, (size_t)r->count * 8);
}

static void history_discard(void *records, uint32_t count)
{
    free_history(records, count);
}

/* counter_read_table allocates its list zeroed and in units of record_size, so slots that no reply
   filled hold NULL value lists, which discard can pass to free. */
const RecordFormat history_format = {
    .code = COUNTER_FORMAT_HISTORY,
    .record_size = sizeof(HistoryRecord),
    .wire_size = history_wire_size,
    .pack = history_pack,
    .unpack = history_unpack,
    .discard = history_discard,
};

bool set_history(const char *name, uint8_t mode, uint32_t count, const HistoryRecord *records,
                 int timeout_ms)
{
    /* A new clock for each call, so a later write does not reuse an offset from before a
       daylight-saving change. */
    PackClock clock = { false, 0 };
    return counter_write_table(name, &history_format, mode, 0, records, count, &clock,
                               timeout_ms);
}

/* False for an unknown unit, or when cur has no calendar date. */
static bool step_local(int64_t cur, uint64_t unit, int64_t *next, int64_t *fallback_s)
{
    time_t c = (time_t)cur;
    struct tm tm;
    if ((int64_t)c != cur || !localtime_r(&c, &tm))
        return false;
    /* Lets mktime decide whether daylight saving applies at the new date instead of carrying over
       the state at cur. */
    tm.tm_isdst = -1;
    switch (unit) {
    case PERIOD_MINUTE:
        tm.tm_sec = 0;
        /* Fields may run past their range here and below; mktime normalises them, so minute 60
           becomes the next hour and month 12 the next January. */
        tm.tm_min++;
        *fallback_s = 60;
        break;
    case PERIOD_HOUR:
        tm.tm_sec = tm.tm_min = 0;
        tm.tm_hour++;
        *fallback_s = 3600;
        break;
    case PERIOD_DAY:
    case PERIOD_WEEK:
        tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
        tm.tm_mday++;
        *fallback_s = 86400;
        break;
    case PERIOD_MONTH:
        tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
        /* Set before the month advances: 31 January must become 1 February, not a 31 February that
           mktime would carry into March. */
        tm.tm_mday = 1;
        tm.tm_mon++;
        *fallback_s = 86400;
        break;
    default:
        return false;
    }
    time_t r = mktime(&tm);
    if (unit == PERIOD_WEEK) {
        /* From the next midnight, goes on day by day to Sunday (tm_wday 0), which mktime refreshes
           at each step. A Wednesday first becomes Thursday, then takes three more steps. The bound
           ends the loop even if mktime fails. */
        for (int i = 0; i < 7 && tm.tm_wday != 0; i++) {
            tm.tm_mday++;
            tm.tm_isdst = -1;
            r = mktime(&tm);
        }
    }
    *next = (int64_t)r;
    return true;
}

/* Returns 0 when there is no answer: an unknown unit, a time without a calendar date, or an
   overflow. With fixed set, unit is a plain length in seconds; otherwise it selects a calendar
   period in local time. A positive offset is added to t without any calendar step. */
int64_t period_next(int64_t t, uint64_t unit, int64_t offset, bool fixed)
{
    int64_t r;
    if (fixed)
        return unit <= INT64_MAX && !__builtin_add_overflow(t, (int64_t)unit, &r) ? r : 0;
    if (offset > 0)
        return __builtin_add_overflow(t, offset, &r) ? 0 : r;
    /* The answer is the first boundary after t - offset, moved by offset.
     * Boundaries are calendar-aligned, so the walk starts just before
     * t - offset rather than at t: a large negative offset costs one step,
     * not one per period in between. */
    int64_t after;
    if (__builtin_sub_overflow(t, offset, &after))
        return 0;
    /* In UTC with daily periods and offset -3600, t = 0 gives after = 3600; the walk starts at
       3599, reaches 86400 and returns 82800. From t = 82800, after is 86400, itself a boundary, so
       a second step leads to 172800 and the result is 169200, one day later. */
    int64_t cur = offset < 0 ? after - 1 : t;
    while (cur <= after) {
        int64_t next, fallback_s;
        if (!step_local(cur, unit, &next, &fallback_s))
            return 0;
        /* In the hour that repeats when daylight saving ends, mktime may choose the earlier
           occurrence and return a time not after cur. The fallback length then moves cur on, so
           the loop cannot stall. */
        if (next > cur)
            cur = next;
        else if (__builtin_add_overflow(cur, fallback_s, &cur))
            return 0;
    }
    /* Cannot overflow: offset is zero or negative here, and cur lies beyond t - offset, so the sum
       stays above t. */
    return cur + offset;
}

/* One start per value, in a list the caller frees. NULL means either no values or a start that
   could not be computed; a partly filled list is not returned. */
int64_t *period_starts(const HistoryRecord *record)
{
    if (record->count == 0)
        return NULL;
    int64_t *starts = alloc_or_die((size_t)record->count * sizeof *starts);
    starts[0] = record->first;
    for (uint32_t i = 1; i < record->count; i++) {
        /* Fixed periods are computed directly from first: with first 100 and unit 60, starts[2] is
           220. Calendar periods vary in length, so each of those needs the start before it. */
        if (record->fixed) {
            int64_t step;
            if (record->unit > INT64_MAX ||
                __builtin_mul_overflow((int64_t)i, (int64_t)record->unit, &step) ||
                __builtin_add_overflow(record->first, step, &starts[i])) {
                free(starts);
                return NULL;
            }
            continue;
        }
        starts[i] = period_next(starts[i - 1], record->unit, record->offset, false);
        if (starts[i] == 0) {
            free(starts);
            return NULL;
        }
    }
    return starts;
}

/* count must cover every slot that may own values; slots still zeroed are harmless, since free
   accepts NULL. */
void free_history(HistoryRecord *records, uint32_t count)
{
    if (!records)
        return;
    for (uint32_t i = 0; i < count; i++)
        free(records[i].values);
    free(records);
}

/* Four-byte values are stored unsigned, so a negative value needs the wide
 * form as much as a large one does. */
static bool fits_narrow(const HistoryRecord *r)
{
    /* One value decides for the whole record, as there is a single mark per record: 2147483646
       still fits, 2147483647 makes all its values eight bytes wide. A record without values counts
       as narrow. */
    for (uint32_t i = 0; i < r->count; i++)
        if (r->values[i] < 0 || r->values[i] > 2147483646)
            return false;
    return true;
}

typedef struct {
    const HistoryRecord *records;
    uint32_t count;
} HistoryTable;

/* n must not be 0: fwrite would then return 0, which counts as a failure here. */
static bool put(FILE *f, const void *p, size_t n)
{
    return fwrite(p, n, 1, f) == 1;
}

/* Integers go out in native byte order. Unit, offset and fixed are written once, from the first
   record, so the records of one table must share them. A table of one record with three narrow
   values takes 4 + 17 + 49 + 12 = 82 bytes. */
static bool write_history_bytes(FILE *f, const void *content)
{
    const HistoryTable *t = content;
    if (!put(f, &t->count, 4))
        return false;
    if (t->count > 0 && !(put(f, &t->records[0].unit, 8) && put(f, &t->records[0].offset, 8) &&
                          put(f, &t->records[0].fixed, 1)))
        return false;
    for (uint32_t i = 0; i < t->count; i++) {
        const HistoryRecord *r = &t->records[i];
        int64_t times[3] = { 0, 0, 0 };
        if (r->count) {
            times[0] = r->first;
            times[1] = r->second_time;
            times[2] = r->third_time;
        }
        bool narrow = fits_narrow(r);
        char mark = narrow ? ' ' : '@';
        if (!(put(f, &r->family, 4) && put(f, r->address, 16) && put(f, &r->count, 4) &&
              put(f, times, 24) && put(f, &mark, 1)))
            return false;
        for (uint32_t k = 0; k < r->count; k++) {
            uint32_t v = (uint32_t)r->values[k];
            if (!(narrow ? put(f, &v, 4) : put(f, &r->values[k], 8)))
                return false;
        }
    }
    return true;
}

bool write_history_file(const HistoryRecord *records, uint32_t count, const char *path)
{
    HistoryTable table = { records, count };
    return replace_file(path, write_history_bytes, &table);
}

static bool read_exact(FILE *f, void *p, size_t n)
{
    return fread(p, 1, n, f) == n;
}

/* Returns NULL with *count 0 when the file cannot be opened, ends early or claims more than its
   size allows. An empty table is a non-NULL list with *count 0. The caller releases the list with
   free_history. */
HistoryRecord *read_history_file(const char *path, uint32_t *count)
{
    *count = 0;
    FILE *f = fopen(path, "rb");
    if (!f)
        return NULL;
    /* The size serves only as an upper bound for the counts found in the file: 82 bytes can hold
       one record of at least 49 bytes, so a count of 2 is refused. */
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    rewind(f);
    uint32_t n;
    uint64_t unit = 0;
    int64_t offset = 0;
    uint8_t fixed = 0;
    /* A count or value list longer than the file could hold is a damaged
     * file, not a reason to allocate gigabytes. */
    if (!read_exact(f, &n, 4) || (n && (!read_exact(f, &unit, 8) || !read_exact(f, &offset, 8) ||
                                        !read_exact(f, &fixed, 1))) ||
        (uint64_t)n * HISTORY_FILE_RECORD_MIN_SIZE > (uint64_t)size) {
        fclose(f);
        return NULL;
    }
    HistoryRecord *records = alloc_or_die(((size_t)n + 1) * sizeof *records);
    uint32_t done = 0;
    bool ok = true;
    for (; done < n && ok; done++) {
        HistoryRecord *r = &records[done];
        int64_t times[3];
        char mark;
        ok = read_exact(f, &r->family, 4) && read_exact(f, r->address, 16) &&
             read_exact(f, &r->count, 4) && read_exact(f, times, 24) && read_exact(f, &mark, 1);
        if (!ok)
            break;
        r->unit = unit;
        r->offset = offset;
        r->fixed = fixed;
        r->first = times[0];
        r->second_time = times[1];
        r->third_time = times[2];
        /* Any mark other than '@' means four-byte values. */
        size_t width = mark == '@' ? 8 : 4;
        if ((uint64_t)r->count * width > (uint64_t)size) {
            ok = false;
            break;
        }
        r->values = alloc_or_die(((size_t)r->count + 1) * sizeof *r->values);
        for (uint32_t k = 0; k < r->count && ok; k++) {
            if (width == 4) {
                uint32_t v;
                ok = read_exact(f, &v, 4);
                /* Widened from unsigned, so the value cannot turn negative. */
                r->values[k] = v;
            } else {
                ok = read_exact(f, &r->values[k], 8);
            }
        }
    }
    fclose(f);
    if (!ok) {
        /* Passes n rather than done, so the record that failed midway is covered too; the zeroed
           list leaves NULL in the slots never reached. */
        free_history(records, n);
        return NULL;
    }
    *count = n;
    return records;
}

/* An address of sixteen zero bytes is shown as COMBINED whatever the family. */
static void report_address(uint32_t family, const uint8_t address[16], char *out, size_t size)
{
    static const uint8_t zero[16];
    if (memcmp(address, zero, 16) == 0)
        snprintf(out, size, "COMBINED");
    else
        address_text(family, address, out, size);
}

void print_counters(FILE *out, const CounterRecord *records, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        CounterRecord r;
        memcpy(&r, &records[i], sizeof r);
        char text[64];
        report_address(r.family, r.address, text, sizeof text);
        /* 39 columns hold the longest plain IPv6 text, eight groups of four digits and seven
           colons. */
        fprintf(out, "%-39s\t%lld\n", text, (long long)r.counter);
    }
    fputc('\n', out);
}

/* out must have room for 64 bytes. The newline that ctime_r appends is cut off so the text can
   stand inside a line. */
static void local_text(int64_t t, char *out)
{
    time_t tt = (time_t)t;
    char buf[64];
    if (!ctime_r(&tt, buf))
        snprintf(buf, sizeof buf, "?\n");
    buf[strcspn(buf, "\n")] = '\0';
    snprintf(out, 64, "%s", buf);
}

/* Mode 'm' prints the stored times and values raw, 'h' a readable table, and any other mode
   comma-separated lines with id and address repeated on each. */
void print_history(FILE *out, const char *id, const HistoryRecord *records, uint32_t count,
                   char mode)
{
    for (uint32_t i = 0; i < count; i++) {
        const HistoryRecord *r = &records[i];
        /* A record whose three times are all 0 is left out of the report, even if it carries
           values. */
        if (r->first == 0 && r->second_time == 0 && r->third_time == 0)
            continue;
        char addr[64];
        report_address(r->family, r->address, addr, sizeof addr);
        if (mode == 'm' || mode == 'h')
            fprintf(out, "%s %-39s\n", id, addr);
        if (mode == 'm') {
            fprintf(out, "%lld\n%lld\n%lld\n", (long long)r->first, (long long)r->second_time,
                    (long long)r->third_time);
            for (uint32_t k = 0; k < r->count; k++)
                fprintf(out, "%s%lld", k ? "," : "", (long long)r->values[k]);
            fputc('\n', out);
            continue;
        }
        int64_t *starts = period_starts(r);
        for (uint32_t k = 0; k < r->count; k++) {
            /* Without known period starts the times are shown as 0. */
            int64_t start = starts ? starts[k] : 0;
            bool last = k + 1 == r->count;
            /* A period ends where the next one starts. The last has no successor, so its end is 0
               in the comma-separated form and "(Now)" in the readable one. */
            int64_t end = starts && !last ? starts[k + 1] : 0;
            if (mode == 'h') {
                char a[64], b[64];
                local_text(start, a);
                if (last)
                    snprintf(b, sizeof b, "(Now)");
                else
                    local_text(end, b);
                fprintf(out, "%lld\t%s\t%s\n", (long long)r->values[k], a, b);
            } else {
                fprintf(out, "%s,%s,%lld,%lld,%lld\n", id, addr, (long long)start, (long long)end,
                        (long long)r->values[k]);
            }
        }
        free(starts);
        fputc('\n', out);
    }
}
