#define _DEFAULT_SOURCE
#include "counter.h"

#include "alloc.h"
#include "byteorder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define COUNTER_LOCK_POLL_MS 25

union semun_arg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

/* Looked up once and kept for the life of the process; -1 until a lookup
 * succeeds, so a failed lookup is retried at the next use. */
static volatile sig_atomic_t sem_id = -1;
/* Set only while this process holds the lock, so the signal handler never
 * gives back a lock that another client holds. */
static volatile sig_atomic_t lock_held = 0;
static CounterFailure last_failure;

static bool fail_with(CounterFailureKind kind, int err)
{
    last_failure.kind = kind;
    last_failure.err = err;
    return false;
}

static int sem_lookup(void)
{
    if (sem_id >= 0)
        return sem_id;
    int id = semget(COUNTER_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0777);
    if (id >= 0) {
        union semun_arg arg;
        arg.val = 1;
        semctl(id, 0, SETVAL, arg);
    } else {
        id = semget(COUNTER_SEM_KEY, 1, 0777);
    }
    if (id < 0)
        return -1;
    sem_id = id;
    return id;
}

static void sleep_ms(long ms)
{
    struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static void block_release_signals(sigset_t *old)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, old);
}

/* The increment that gives back this process's own hold is undone at exit
 * like the decrement that took it, so the two cancel; a lock taken by
 * someone else is raised for good. */
static void unlock_id(int id)
{
    if (semctl(id, 0, GETVAL) == 0) {
        struct sembuf op = { 0, 1, IPC_NOWAIT | (lock_held ? SEM_UNDO : 0) };
        semop(id, &op, 1);
    }
}

void counter_unlock(void)
{
    int id = sem_lookup();
    if (id < 0)
        return;
    sigset_t old;
    block_release_signals(&old);
    unlock_id(id);
    lock_held = 0;
    sigprocmask(SIG_SETMASK, &old, NULL);
}

static void release_if_held(void)
{
    if (lock_held)
        counter_unlock();
}

/* Tables are allocated while the lock is held, and running out of memory
 * ends the program through exit; leaving the lock taken would stall every
 * other client of the module until someone resets it. */
static void release_at_exit_once(void)
{
    static bool registered;
    if (!registered)
        registered = atexit(release_if_held) == 0;
}

bool counter_lock(int timeout_ms)
{
    int id = sem_lookup();
    if (id < 0)
        return fail_with(COUNTER_FAIL_LOCK, errno);
    long t = timeout_ms;
    for (;;) {
        if (semctl(id, 0, GETVAL) > 0) {
            /* Undone by the kernel when the process ends, however it ends:
             * a client killed while holding the lock must not leave it
             * taken for every other client. */
            struct sembuf op = { 0, -1, IPC_NOWAIT | SEM_UNDO };
            /* The decrement and the flag change together as far as the
             * release handler can see. */
            sigset_t old;
            block_release_signals(&old);
            bool taken = semop(id, &op, 1) == 0;
            if (taken)
                lock_held = 1;
            sigprocmask(SIG_SETMASK, &old, NULL);
            if (taken) {
                release_at_exit_once();
                return true;
            }
        }
        if (t <= COUNTER_LOCK_POLL_MS)
            return fail_with(COUNTER_FAIL_LOCK, 0);
        sleep_ms(COUNTER_LOCK_POLL_MS);
        t -= COUNTER_LOCK_POLL_MS;
    }
}

void release_on_signal(int signo)
{
    if (signo != SIGTERM && signo != SIGINT)
        return;
    int id = sem_lookup();
    if (id < 0)
        _exit(0);
    if (lock_held)
        unlock_id(id);
    _exit(0);
}

void install_release_handlers(void)
{
    signal(SIGTERM, release_on_signal);
    signal(SIGINT, release_on_signal);
}

/* Ends an exchange that failed: the socket closed, the lock given back and
 * the failure recorded with `err`, the errno taken before either could
 * change it. */
static bool unlock_and_fail(int fd, CounterFailureKind kind, int err)
{
    if (fd >= 0)
        close(fd);
    counter_unlock();
    return fail_with(kind, err);
}

bool counter_write_table(const char *name, const RecordFormat *format, uint8_t mode,
                         int64_t time, const void *records, uint32_t count, void *pack_state,
                         int timeout_ms)
{
    static uint8_t buf[COUNTER_BUF_SIZE];
    memset(buf, 0, sizeof buf);
    /* A record that no request can hold would be sent in an empty request
     * for ever; refused before anything is sent. */
    for (uint32_t i = 0; i < count; i++)
        if (format->wire_size(records, i) > COUNTER_BUF_SIZE - COUNTER_SET_HEADER_SIZE)
            return fail_with(COUNTER_FAIL_TOO_LARGE, 0);
    if (!counter_lock(timeout_ms))
        return false;
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0)
        return unlock_and_fail(fd, COUNTER_FAIL_SOCKET, errno);

    put_u32(buf + 0, count);
    buf[12] = format->code;
    buf[13] = mode;
    put_i64(buf + 14, time);
    /* The module keeps 49 characters and a terminating zero. */
    strncpy((char *)buf + COUNTER_SET_NAME_OFF, name, COUNTER_SET_NAME_SIZE - 1);

    size_t pos = COUNTER_SET_HEADER_SIZE;
    uint32_t in_request = 0;
    for (uint32_t i = 0; i < count; i++) {
        size_t size = format->wire_size(records, i);
        if (pos + size > COUNTER_BUF_SIZE) {
            /* A table cut short is no restore: the first refused request
             * ends the write. */
            if (setsockopt(fd, IPPROTO_IP, COUNTER_OPT_SET, buf, COUNTER_BUF_SIZE) != 0)
                return unlock_and_fail(fd, COUNTER_FAIL_OPTION, errno);
            put_u32(buf + 4, i);
            memset(buf + COUNTER_SET_HEADER_SIZE, 0, COUNTER_BUF_SIZE - COUNTER_SET_HEADER_SIZE);
            in_request = 0;
            pos = COUNTER_SET_HEADER_SIZE;
        }
        format->pack(buf + pos, records, i, pack_state);
        pos += size;
        put_u32(buf + 8, ++in_request);
    }
    if (setsockopt(fd, IPPROTO_IP, COUNTER_OPT_SET, buf, COUNTER_BUF_SIZE) != 0)
        return unlock_and_fail(fd, COUNTER_FAIL_OPTION, errno);
    close(fd);
    counter_unlock();
    return true;
}

static void selector_address(const char *selector, uint32_t *family, uint8_t address[16])
{
    memset(address, 0, 16);
    *family = AF_INET;
    if (strcmp(selector, "ALL") == 0)
        return;
    if (inet_pton(AF_INET, selector, address) == 1)
        return;
    *family = AF_INET6;
    if (inet_pton(AF_INET6, selector, address) != 1)
        memset(address, 0, 16);
}

static void build_get_request(uint8_t *buf, const char *name, uint32_t family,
                              const uint8_t address[16], uint32_t start, uint8_t format)
{
    memset(buf, 0, COUNTER_BUF_SIZE);
    put_u32(buf + 0, family);
    memcpy(buf + 4, address, 16);
    put_u32(buf + 20, start);
    buf[24] = format;
    size_t room = COUNTER_BUF_SIZE - COUNTER_GET_NAME_OFF - 1;
    size_t n = strlen(name);
    memcpy(buf + COUNTER_GET_NAME_OFF, name, n < room ? n : room);
}

bool counter_read_table(const char *name, const char *selector, const RecordFormat *format,
                        int timeout_ms, void **records, uint32_t *count)
{
    static uint8_t buf[COUNTER_BUF_SIZE];
    memset(buf, 0, sizeof buf);
    *records = NULL;
    *count = 0;
    if (!counter_lock(timeout_ms))
        return false;
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0)
        return unlock_and_fail(fd, COUNTER_FAIL_SOCKET, errno);

    uint32_t family;
    uint8_t address[16];
    selector_address(selector, &family, address);
    build_get_request(buf, name, family, address, 0, format->code);

    void *out = NULL;
    uint32_t announced = 0; /* total of the first reply: the size of out */
    uint32_t received = 0;
    CounterFailure failure = { COUNTER_FAIL_NONE, 0 };
    for (bool first = true;; first = false) {
        socklen_t len = COUNTER_BUF_SIZE;
        if (getsockopt(fd, IPPROTO_IP, COUNTER_OPT_GET, buf, &len) != 0) {
            failure = (CounterFailure){ COUNTER_FAIL_OPTION, errno };
            break;
        }
        failure.kind = COUNTER_FAIL_REPLY;
        if (buf[0] != 0)
            break;
        uint32_t total = get_u32(buf + 1);
        uint32_t in_reply = get_u32(buf + 9);
        if (first) {
            announced = total;
            out = alloc_or_die(((size_t)total + 1) * format->record_size);
        }
        /* The module has the table but does not hand all of it over: a save
         * of part of it, or of empty slots, would pass for the whole. */
        failure.kind = COUNTER_FAIL_SHORT;
        if (!format->unpack(buf, in_reply, out, received, announced))
            break;
        /* A reply that brings nothing while records are still due would make
         * this loop ask the same question for ever. */
        if (in_reply == 0 && received < total)
            break;
        received += in_reply;
        if (received >= total) {
            failure.kind = COUNTER_FAIL_NONE;
            break;
        }
        build_get_request(buf, name, family, address, received, format->code);
    }
    close(fd);
    counter_unlock();
    if (failure.kind != COUNTER_FAIL_NONE) {
        if (out)
            format->discard(out, announced);
        return fail_with(failure.kind, failure.err);
    }
    *records = out;
    *count = announced;
    return true;
}

CounterFailure counter_last_failure(void)
{
    return last_failure;
}

void counter_failure_text(CounterFailure failure, char *out, size_t size)
{
    switch (failure.kind) {
    case COUNTER_FAIL_NONE:
        snprintf(out, size, "no failure");
        break;
    case COUNTER_FAIL_LOCK:
        if (failure.err)
            snprintf(out, size, "counter lock: %s", strerror(failure.err));
        else
            snprintf(out, size, "counter lock busy");
        break;
    case COUNTER_FAIL_SOCKET:
        snprintf(out, size, "raw socket: %s", strerror(failure.err));
        break;
    case COUNTER_FAIL_OPTION:
        snprintf(out, size, "socket option: %s", strerror(failure.err));
        break;
    case COUNTER_FAIL_REPLY:
        snprintf(out, size, "the module refused the request");
        break;
    case COUNTER_FAIL_SHORT:
        snprintf(out, size, "the module delivered fewer records than it announced");
        break;
    case COUNTER_FAIL_TOO_LARGE:
        snprintf(out, size, "a record does not fit a request");
        break;
    }
}

static size_t plain_wire_size(const void *records, uint32_t i)
{
    (void)records;
    (void)i;
    return COUNTER_RECORD_SIZE;
}

static void plain_pack(uint8_t *room, const void *records, uint32_t i, void *state)
{
    (void)state;
    memcpy(room, (const CounterRecord *)records + i, COUNTER_RECORD_SIZE);
}

static bool plain_unpack(const uint8_t *reply, uint32_t in_reply, void *out, uint32_t received,
                         uint32_t announced)
{
    uint32_t fit = (COUNTER_BUF_SIZE - COUNTER_REPLY_HEADER_SIZE) / COUNTER_RECORD_SIZE;
    if (in_reply > fit)
        return false;
    uint32_t room = received < announced ? announced - received : 0;
    uint32_t take = in_reply < room ? in_reply : room;
    /* A reply beyond what was announced has nowhere to go: even forming the
       address past the list's end would be undefined. */
    if (take > 0)
        memcpy((CounterRecord *)out + received, reply + COUNTER_REPLY_HEADER_SIZE,
               (size_t)take * COUNTER_RECORD_SIZE);
    return true;
}

static void plain_discard(void *records, uint32_t count)
{
    (void)count;
    free(records);
}

const RecordFormat counter_plain_format = {
    .code = COUNTER_FORMAT_PLAIN,
    .record_size = sizeof(CounterRecord),
    .wire_size = plain_wire_size,
    .pack = plain_pack,
    .unpack = plain_unpack,
    .discard = plain_discard,
};

bool set_counters(const char *name, uint8_t mode, uint32_t count, int64_t time,
                  const CounterRecord *records, int timeout_ms)
{
    return counter_write_table(name, &counter_plain_format, mode, time, records, count, NULL,
                               timeout_ms);
}
