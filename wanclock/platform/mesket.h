// Stand-in for libmesket, the firmware's settings store: named text
// settings. This build keeps them as "name=value" lines in one file, at
// $MESKET_STORE when that is set (tests point it at a fixture), else at
// MESKET_DEFAULT_STORE. Reading only; nothing here ever writes the store.
#ifndef MESKET_H
#define MESKET_H

#include <stddef.h>

#define MESKET_DEFAULT_STORE "/var/lib/mesket/settings"

// Copies the value of setting `name` into `value` (cut to size - 1 bytes
// and always terminated) and returns 0; returns -1 when the setting or
// the store is missing.
int mesket_get(const char *name, char *value, size_t size);

#endif
