#include "alloc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Through exit, so that exit handlers can give back what must not outlive
 * the process. */
static void die_no_memory(void)
{
    fputs("ERROR: MALLOC FAILURE!\n", stderr);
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

void *realloc_or_die(void *p, size_t size)
{
    void *grown = realloc(p, size ? size : 1);
    if (!grown)
        die_no_memory();
    return grown;
}

char *strdup_or_die(const char *text)
{
    size_t n = strlen(text) + 1;
    char *p = alloc_or_die(n);
    memcpy(p, text, n);
    return p;
}
