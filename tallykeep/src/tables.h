/* Reading a table by the code of its record format: the one place that
 * knows every format of the library, so that the exchange below it knows
 * none. Nothing here prints. */
#ifndef TALLYKEEP_TABLES_H
#define TALLYKEEP_TABLES_H

#include <stdbool.h>
#include <stdint.h>

/* Reads a whole table. With format 0 *records becomes a CounterRecord array,
 * with format 1 a HistoryRecord array (history.h); *count is the total that
 * the module announced in its first reply. On failure, and for any other
 * format, *records is NULL and *count 0. The caller frees (free, or
 * free_history for format 1). */
bool get_counters(const char *name, const char *selector, int format, int timeout_ms,
                  void **records, uint32_t *count);

#endif
