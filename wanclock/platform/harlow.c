/* Tells from a text setting whether a connection is up, and reads files into a caller's buffer
   below an optional root directory. Neither function keeps state between calls. */
#define _POSIX_C_SOURCE 200809L

#include "harlow.h"

#include "mesket.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int check_wanup(const char *prefix)
{
    /* With "_up" and the terminator, a prefix of up to 76 characters fits; a longer one counts as
       down. */
    char name[80];
    if (snprintf(name, sizeof name, "%s_up", prefix) >= (int)sizeof name)
        return 0;
    char value[16];
    if (mesket_get(name, value, sizeof value) != 0)
        return 0;
    return strcmp(value, "1") == 0;
}

int f_read(const char *path, void *buffer, int length)
{
    if (length < 0)
        return -1;
    const char *root = getenv("HARLOW_ROOT");
    char full[4096];
    if (snprintf(full, sizeof full, "%s%s", root ? root : "", path) >= (int)sizeof full)
        return -1;

    int fd = open(full, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    /* One read may deliver less than asked, so the loop runs until the buffer is full or the file
       ends. */
    int done = 0;
    while (done < length) {
        ssize_t n = read(fd, (char *)buffer + done, (size_t)(length - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            done = -1;
            break;
        }
        if (n == 0)
            break;
        done += (int)n;
    }
    close(fd);
    return done;
}
