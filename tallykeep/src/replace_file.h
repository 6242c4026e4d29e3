/* Replacing a file whole, so that a failed write never costs the file it
 * was to replace: the content goes to a new file in the same directory,
 * every write, the flush, the fsync and the close are checked, and only
 * then is it renamed over the path, and the directory synced. On any
 * failure whatever was at the path stays as it was and the new file is
 * removed. A symbolic link at the path is replaced, never followed. */
#ifndef TALLYKEEP_REPLACE_FILE_H
#define TALLYKEEP_REPLACE_FILE_H

#include <stdbool.h>
#include <stdio.h>

/* Writes the content to f; false when a write failed. */
typedef bool (*FileWriter)(FILE *f, const void *content);

/* False with errno set when the file could not be replaced. The new file
 * keeps the permissions of the regular file it replaces, or gets 0666 less
 * the umask, as a newly created file would. */
bool replace_file(const char *path, FileWriter write, const void *content);

#endif
