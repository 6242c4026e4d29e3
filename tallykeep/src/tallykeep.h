/* The tallykeep run: "save" copies every table named in the id file into one
 * counter file per table, "restore" puts them back. Per-id problems are
 * reported on standard error and the run goes on with the next id. The
 * exit status is 1 after a usage error, when memory runs out, when the id
 * file is there but cannot be read, and when any id could not be saved or
 * restored (a table the module does not have and a missing counter file do
 * not count); 0 otherwise. */
#ifndef TALLYKEEP_TALLYKEEP_H
#define TALLYKEEP_TALLYKEEP_H

#include <stddef.h>

#define TALLYKEEP_DEFAULT_IDFILE "/var/lib/quotas/ids"
#define TALLYKEEP_CLOCK_MIN_S 1600000000L
#define TALLYKEEP_LINE_SIZE 58
#define TALLYKEEP_NAME_CHARS 50
#define TALLYKEEP_PATH_SIZE 512
#define TALLYKEEP_STATUS_FAILED 1

int tallykeep_main(int argc, char **argv);

/* The id of one piece read from the id file, in place, or NULL when the
 * piece is blank, empty or a comment. */
char *id_of_line(char *line);

/* Path of an id's counter file: "DIR/NAME" with NAME the first 50 characters
 * of the id, "/" turned into "_", all cut to 511 characters. */
void counter_file_path(const char *dir, const char *id, char *out, size_t size);

#endif
