// wanclock: prints how many seconds the WAN connection named by its first
// argument (default "wan") has been up: the current system uptime minus the
// uptime stored in /var/lib/misc/<prefix>_time when the connection came up.
// It only reads; every problem but an unreadable system uptime prints "0".
// Standard error hears only of an answer that could not be written.
#define _DEFAULT_SOURCE

#include "harlow.h"

#include <errno.h>
#include <inttypes.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysinfo.h>

enum { PREFIX_MAX = 5, PATH_MAX_LEN = 63 };

// now - then, or false when the result does not fit: a stored time that far
// off is damage, not an uptime.
static bool seconds_between(int64_t now, int64_t then, int64_t *out)
{
    if (then < 0 ? now > INT64_MAX + then : now < INT64_MIN + then)
        return false;
    *out = now - then;
    return true;
}

// Ends the run after its one line: standard output is buffered, so a full
// disk or a closed descriptor shows only at the flush or the close, and an
// uptime that never arrived is no success.
static int finish_output(void)
{
    bool failed = fflush(stdout) != 0 || ferror(stdout);
    int err = errno;
    if (fclose(stdout) != 0 && !failed) {
        failed = true;
        err = errno;
    }
    if (!failed)
        return 0;
    fprintf(stderr, "wanclock: cannot write standard output: %s\n", strerror(err));
    return 1;
}

int main(int argc, char **argv)
{
    char prefix[PREFIX_MAX + 1] = "wan";
    if (argc > 1) {
        size_t len = strnlen(argv[1], PREFIX_MAX);
        memcpy(prefix, argv[1], len);
        prefix[len] = '\0';
    }

    char path[PATH_MAX_LEN + 1];
    snprintf(path, sizeof path, "/var/lib/misc/%s_time", prefix);

    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return 1;

    if (check_wanup(prefix) == 0) {
        puts("0");
        return finish_output();
    }

    // A prefix with a slash would lead the read out of /var/lib/misc; no
    // connection is named like that, so it simply has no stored time.
    unsigned char stored[8];
    int64_t since = 0, up = 0;
    if (strchr(prefix, '/') == NULL && f_read(path, stored, (int)sizeof stored) == 8) {
        memcpy(&since, stored, sizeof since);
        if (!seconds_between((int64_t)info.uptime, since, &up))
            up = 0;
    }
    printf("%" PRId64 "\n", up);
    return finish_output();
}
