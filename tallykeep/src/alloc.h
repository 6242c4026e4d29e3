/* Allocation for tallykeep: every allocation of the program goes through
 * these, so running out of memory always ends the same way (a fixed line on
 * standard error and status 1, through exit so that exit handlers run).
 * They never return NULL. */
#ifndef TALLYKEEP_ALLOC_H
#define TALLYKEEP_ALLOC_H

#include <stddef.h>

void *alloc_or_die(size_t size);
/* realloc: the added room is not zeroed. */
void *realloc_or_die(void *p, size_t size);
char *strdup_or_die(const char *text);

#endif
