/* The text file that keeps one counter table between a save and a restore:
 * the save time on line 1, then one "family<TAB>address<TAB>counter" line per
 * record. Writing replaces the file whole or leaves it as it was. Reading is
 * token based and forgiving; it never fails on content, only when the path
 * is no regular file or cannot be read. */
#ifndef TALLYKEEP_COUNTER_FILE_H
#define TALLYKEEP_COUNTER_FILE_H

#include "counter.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* Writes the table to path through replace_file (replace_file.h): false
 * with errno set when it could not be written whole, and then the file at
 * path is as it was. The save time is the clock now. */
bool write_counter_file(const CounterRecord *records, uint32_t count, const char *path);

/* NULL when path is not a regular file (a directory, a FIFO, a device) or
 * cannot be opened or read; otherwise a list (possibly empty, free it),
 * *count records and the saved time of line 1 (0 when absent). Never waits
 * for a writer. */
CounterRecord *read_counter_file(const char *path, uint32_t *count, int64_t *saved_time);

/* Parses text the same way read_counter_file parses a file's content. */
CounterRecord *parse_counter_text(const char *text, uint32_t *count, int64_t *saved_time);

/* Standard text of an address: dotted decimal, the compressed IPv6 form, or
 * "-" for a family that is neither. */
void address_text(uint32_t family, const uint8_t address[16], char *out, size_t size);

#endif
