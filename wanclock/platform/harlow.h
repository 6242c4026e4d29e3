// Stand-in for libharlow, the firmware's library of small system
// functions: only the two that wanclock calls. The connection state comes
// from the settings store (libmesket); files are read below $HARLOW_ROOT
// when that is set, so tests can supply a fixture tree.
#ifndef HARLOW_H
#define HARLOW_H

// Non-zero when the WAN connection named by `prefix` is up, which this
// build takes from the setting "<prefix>_up" being "1"; 0 otherwise.
int check_wanup(const char *prefix);

// Reads up to `length` bytes of the file at `path` into `buffer` and
// returns how many it read, or -1 when the file cannot be opened or read.
int f_read(const char *path, void *buffer, int length);

#endif
