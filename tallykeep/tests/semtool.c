/* Test helper for the lock's semaphore: "semtool KEY get|set VALUE|rm". */
#define _DEFAULT_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    /* Base 0 takes the key in decimal, 0x hexadecimal or octal with a leading 0. */
    key_t key = (key_t)strtol(argv[1], NULL, 0);
    /* Without IPC_CREAT a missing set gives a negative id; only "set" goes on to create it. */
    int id = semget(key, 1, 0777);
    if (strcmp(argv[2], "set") == 0 && argc > 3) {
        if (id < 0)
            id = semget(key, 1, IPC_CREAT | 0777);
        if (id < 0 || semctl(id, 0, SETVAL, atoi(argv[3])) != 0)
            return 1;
        return 0;
    }
    if (id < 0) {
        if (strcmp(argv[2], "get") == 0)
            puts("none");
        /* Nothing to remove counts as success, so cleanup can run twice. */
        return strcmp(argv[2], "rm") == 0 ? 0 : 1;
    }
    if (strcmp(argv[2], "get") == 0) {
        printf("%d\n", semctl(id, 0, GETVAL));
        return 0;
    }
    if (strcmp(argv[2], "rm") == 0)
        return semctl(id, 0, IPC_RMID) == 0 ? 0 : 1;
    return 2;
}
