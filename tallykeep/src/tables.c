/*
 * Picks the record description for a format code and leaves the whole exchange to
 * counter_read_table.
 */
#include "tables.h"

#include "counter.h"
#include "history.h"

#include <stddef.h>

bool get_counters(const char *name, const char *selector, int format, int timeout_ms,
                  void **records, uint32_t *count)
{
    const RecordFormat *f = format == COUNTER_FORMAT_PLAIN     ? &counter_plain_format
                            : format == COUNTER_FORMAT_HISTORY ? &history_format
                                                               : NULL;
    /* An unknown format fails before any exchange with the module. */
    if (!f) {
        *records = NULL;
        *count = 0;
        return false;
    }
    return counter_read_table(name, selector, f, timeout_ms, records, count);
}
