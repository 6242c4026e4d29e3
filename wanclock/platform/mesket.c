/* Looks up one setting by scanning the store file from the top on each call, so the first line
   with that name wins. */
#define _POSIX_C_SOURCE 200809L

#include "mesket.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int mesket_get(const char *name, char *value, size_t size)
{
    const char *store = getenv("MESKET_STORE");
    FILE *f = fopen(store && *store ? store : MESKET_DEFAULT_STORE, "re");
    if (!f)
        return -1;

    size_t name_len = strlen(name);
    char *line = NULL;
    size_t cap = 0;
    ssize_t len;
    int found = -1;
    while ((len = getline(&line, &cap, f)) >= 0) {
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        /* The '=' must follow the name directly, so a lookup of "wan" passes over "wan0=1". */
        if ((size_t)len > name_len && memcmp(line, name, name_len) == 0 &&
            line[name_len] == '=') {
            if (size > 0) {
                snprintf(value, size, "%s", line + name_len + 1);
            }
            found = 0;
            break;
        }
    }
    free(line);
    fclose(f);
    return found;
}
