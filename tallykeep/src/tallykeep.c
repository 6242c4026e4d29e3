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

static void save_id(const char *dir, const char *id)
{
    void *records;
    uint32_t count;
    if (!get_counters(id, "ALL", COUNTER_FORMAT_PLAIN, COUNTER_TIMEOUT_MS, &records, &count)) {
        fprintf(stderr, "tallykeep: no counter for id \"%s\"\n", id);
        return;
    }
    char path[TALLYKEEP_PATH_SIZE];
    counter_file_path(dir, id, path, sizeof path);
    if (!write_counter_file(records, count, path))
        fprintf(stderr, "tallykeep: cannot write %s: %s\n", path, strerror(errno));
    free(records);
}

static void restore_id(const char *dir, const char *id)
{
    char path[TALLYKEEP_PATH_SIZE];
    counter_file_path(dir, id, path, sizeof path);
    uint32_t count;
    int64_t saved;
    CounterRecord *records = read_counter_file(path, &count, &saved);
    if (!records)
        return;
    if (!set_counters(id, 0, count, saved, records, COUNTER_TIMEOUT_MS))
        fprintf(stderr, "tallykeep: cannot restore id \"%s\"\n", id);
    free(records);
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
    FILE *ids = fopen(idfile, "r");
    if (!ids)
        return 0;
    if (save)
        mkdir(dir, 0755);

    install_release_handlers();

    /* A line longer than the buffer is taken piece by piece, each piece an
     * id of its own: the ids written by the firmware's scripts are short. */
    char line[TALLYKEEP_LINE_SIZE];
    while (fgets(line, sizeof line, ids)) {
        char *id = id_of_line(line);
        if (!id)
            continue;
        if (save)
            save_id(dir, id);
        else
            restore_id(dir, id);
    }
    fclose(ids);
    return 0;

usage:
    fprintf(stderr, "usage: %s save|restore <dir> [idfile]\n", prog);
    return 1;
}
