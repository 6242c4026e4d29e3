#define _DEFAULT_SOURCE
#include "replace_file.h"

#include "alloc.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The mode for the new file: that of the regular file at path, else what a
 * new file would get. */
static mode_t mode_for(const char *path)
{
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 07777;
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

/* The rename is durable only once the directory is synced. */
static bool sync_directory(const char *path, size_t dir_len)
{
    char *dir = strdup_or_die(dir_len ? path : ".");
    if (dir_len)
        dir[dir_len] = '\0';
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    free(dir);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    int err = errno;
    close(fd);
    errno = err;
    return ok;
}

bool replace_file(const char *path, FileWriter write, const void *content)
{
    /* "DIR/.NAME.XXXXXX": hidden, and in the directory of path, so that
     * the rename stays within one file system. */
    const char *slash = strrchr(path, '/');
    size_t dir_len = slash ? (size_t)(slash - path) + 1 : 0;
    size_t size = strlen(path) + sizeof "/..XXXXXX";
    char *temp = alloc_or_die(size);
    memcpy(temp, path, dir_len);
    snprintf(temp + dir_len, size - dir_len, ".%s.XXXXXX", path + dir_len);

    mode_t mode = mode_for(path);
    int fd = mkstemp(temp);
    if (fd < 0) {
        int err = errno;
        free(temp);
        errno = err;
        return false;
    }
    FILE *f = fdopen(fd, "w");
    bool ok = f != NULL;
    int err = errno;
    if (!f)
        close(fd);
    if (ok && !(fchmod(fd, mode) == 0 && write(f, content) && fflush(f) == 0 &&
                fsync(fd) == 0)) {
        ok = false;
        err = errno;
    }
    if (f && fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temp, path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok)
        unlink(temp);
    free(temp);
    if (ok && !sync_directory(path, dir_len)) {
        ok = false;
        err = errno;
    }
    if (!ok)
        errno = err ? err : EIO;
    return ok;
}
