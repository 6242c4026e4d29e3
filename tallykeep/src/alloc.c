#include "alloc.h"

#include "counter.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void die_no_memory(void)
{
    fputs("ERROR: MALLOC FAILURE!\n", stderr);
    /* Tables are allocated while the module lock is held; leaving it taken
     * would stall every other client of the module until someone resets it. */
    counter_release_if_held();
    exit(1);
}

/* Zeroed, and never a zero-byte request, so callers can hand out empty
 * lists as real pointers. */
void *alloc_or_die(size_t size)
{
    void *p = calloc(1, size ? size : 1);
    if (!p)
        die_no_memory();
    return p;
}

char *strdup_or_die(const char *text)
{
    size_t n = strlen(text) + 1;
    char *p = alloc_or_die(n);
    memcpy(p, text, n);
    return p;
}
