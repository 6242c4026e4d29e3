/* Per-address counter histories of the accounting module (record format 1):
 * the table read and write, calendar period boundaries, a binary history
 * file and text/CSV reports. The save and restore commands do not use it;
 * it exists for the firmware's other counter clients. */
#ifndef TALLYKEEP_HISTORY_H
#define TALLYKEEP_HISTORY_H

#include "counter.h"

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#define COUNTER_FORMAT_HISTORY 1

#define PERIOD_MINUTE 80
#define PERIOD_HOUR 81
#define PERIOD_DAY 82
#define PERIOD_WEEK 83 /* weeks start on Sunday */
#define PERIOD_MONTH 84

#define HISTORY_WIRE_HEADER_SIZE 48
/* The most values of one record: one more would not fit an empty write
 * request. */
#define HISTORY_MAX_VALUES \
    ((COUNTER_BUF_SIZE - COUNTER_SET_HEADER_SIZE - HISTORY_WIRE_HEADER_SIZE) / 8)

typedef struct {
    uint32_t family;
    uint8_t address[16]; /* all zero: the combined entry */
    uint32_t count;
    uint64_t unit; /* period code, or the period length in seconds when fixed */
    int64_t offset;
    uint8_t fixed;
    int64_t first;
    int64_t second_time;
    int64_t third_time;
    int64_t *values; /* count values, oldest first; room for one more */
} HistoryRecord;

/* HistoryRecord: its times corrected for daylight saving on the way in and
 * back on the way out; a reply record that overruns the buffer fails the
 * read. */
extern const RecordFormat history_format;

/* counter_write_table with HistoryRecords: false without sending anything
 * when a record holds more than HISTORY_MAX_VALUES values, and false as
 * that says otherwise (counter_last_failure tells why). */
bool set_history(const char *name, uint8_t mode, uint32_t count, const HistoryRecord *records,
                 int timeout_ms);

/* The next period start after t; 0 for a calendar unit this library does not
 * know (80..84 are known) when the offset does not already move past t, and
 * 0 when that start lies beyond the 64-bit range or the calendar of the C
 * library. */
int64_t period_next(int64_t t, uint64_t unit, int64_t offset, bool fixed);
/* count start times (free them), or NULL for an empty record, an unknown
 * unit or a start that period_next cannot give. */
int64_t *period_starts(const HistoryRecord *record);

void free_history(HistoryRecord *records, uint32_t count);

/* Replaces path whole (replace_file.h): false with errno set when it could
 * not be written, and then the file at path is as it was. */
bool write_history_file(const HistoryRecord *records, uint32_t count, const char *path);
/* NULL (count 0) when the file cannot be opened or ends before its records
 * do; an empty file of count 0 gives an empty list. */
HistoryRecord *read_history_file(const char *path, uint32_t *count);

void print_counters(FILE *out, const CounterRecord *records, uint32_t count);
void print_history(FILE *out, const char *id, const HistoryRecord *records, uint32_t count,
                   char mode);

/* Minutes west of UTC at t (UTC minus local, month ends smoothed); the local
 * minutes of the month (day * 1440 + hour * 60 + minute) go to *local. Both
 * are 0 for a time the C library cannot break down. */
int tz_offset_minutes(time_t t, int *local);
/* Hands the current offset to the kernel; needs privilege. */
bool set_kernel_timezone(void);

#endif
