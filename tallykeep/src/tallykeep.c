#define _POSIX_C_SOURCE 200809L
#include "tallykeep.h"

#include "counter.h"
#include "counter_file.h"
#include "tables.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

char *id_of_line(char *line)
{
    while (*line == ' ' || *line == '\t')
        line++;
    line[strcspn(line, "\r\n")] = '\0';
    if (*line == '\0' || *line == '#')
        return NULL;
    return line;
}

void counter_file_path(const char *dir, const char *id, char *out, size_t size)
{
    char name[TALLYKEEP_NAME_CHARS + 1];
    size_t n = 0;
    for (; n < TALLYKEEP_NAME_CHARS && id[n]; n++)
        name[n] = id[n] == '/' ? '_' : id[n];
    name[n] = '\0';
    snprintf(out, size, "%s/%s", dir, name);
}

/* False when the table could not be saved for a reason other than the
 * module not having it. */
static bool save_id(const char *dir, const char *id)
{
    void *records;
    uint32_t count;
    if (!get_counters(id, "ALL", COUNTER_FORMAT_PLAIN, COUNTER_TIMEOUT_MS, &records, &count)) {
        CounterFailure failure = counter_last_failure();
        /* The module answers a table it does not have with a refusal; an
         * id file may well name such tables. */
        if (failure.kind == COUNTER_FAIL_REPLY || failure.kind == COUNTER_FAIL_OPTION) {
            fprintf(stderr, "tallykeep: no counter for id \"%s\"\n", id);
            return true;
        }
        char why[128];
        counter_failure_text(failure, why, sizeof why);
        fprintf(stderr, "tallykeep: cannot read id \"%s\": %s\n", id, why);
        return false;
    }
    char path[TALLYKEEP_PATH_SIZE];
    counter_file_path(dir, id, path, sizeof path);
    bool ok = write_counter_file(records, count, path);
    if (!ok)
        fprintf(stderr, "tallykeep: cannot write %s: %s\n", path, strerror(errno));
    free(records);
    return ok;
}

/* False when the file's records could not be put into the table. */
static bool restore_id(const char *dir, const char *id)
{
    char path[TALLYKEEP_PATH_SIZE];
    counter_file_path(dir, id, path, sizeof path);
    uint32_t count;
    int64_t saved;
    CounterRecord *records = read_counter_file(path, &count, &saved);
    if (!records)
        return true;
    bool ok = set_counters(id, 0, count, saved, records, COUNTER_TIMEOUT_MS);
    if (!ok) {
        char why[128];
        counter_failure_text(counter_last_failure(), why, sizeof why);
        fprintf(stderr, "tallykeep: cannot restore id \"%s\": %s\n", id, why);
    }
    free(records);
    return ok;
}

/* The id file opened for reading, or NULL with errno set. A directory opens
 * but fails at the first read; it is refused here, before "save" makes DIR. */
static FILE *open_id_file(const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return NULL;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        errno = EISDIR;
        return NULL;
    }
    return f;
}

static int id_file_failed(const char *path, int err)
{
    fprintf(stderr, "tallykeep: cannot read %s: %s\n", path, strerror(err));
    return TALLYKEEP_STATUS_FAILED;
}

int tallykeep_main(int argc, char **argv)
{
    const char *prog = argc > 0 ? argv[0] : "tallykeep";
    bool save;
    if (argc < 3)
        goto usage;
    if (strcmp(argv[1], "save") == 0)
        save = true;
    else if (strcmp(argv[1], "restore") == 0)
        save = false;
    else
        goto usage;

    const char *dir = argv[2];
    const char *idfile = argc > 3 ? argv[3] : TALLYKEEP_DEFAULT_IDFILE;
    if (save && time(NULL) < TALLYKEEP_CLOCK_MIN_S) {
        fputs("tallykeep: clock not set, refusing to save\n", stderr);
        return 0;
    }
    /* No id file means no tables to keep; one that is there but cannot be
     * read would leave every table unsaved without a word. */
    FILE *ids = open_id_file(idfile);
    if (!ids)
        return errno == ENOENT ? 0 : id_file_failed(idfile, errno);
    if (save)
        mkdir(dir, 0755);

    install_release_handlers();

    /* A line longer than the buffer is taken piece by piece, each piece an
     * id of its own: the ids written by the firmware's scripts are short. */
    char line[TALLYKEEP_LINE_SIZE];
    int status = 0;
    while (fgets(line, sizeof line, ids)) {
        char *id = id_of_line(line);
        if (!id)
            continue;
        if (!(save ? save_id(dir, id) : restore_id(dir, id)))
            status = TALLYKEEP_STATUS_FAILED;
    }
    /* fgets has just failed, so errno is still its reason. */
    if (ferror(ids))
        status = id_file_failed(idfile, errno);
    fclose(ids);
    return status;

usage:
    fprintf(stderr, "usage: %s save|restore <dir> [idfile]\n", prog);
    return 1;
}
