/* The traffic accounting module's counter tables as seen from user space:
 * record and request layouts, the shared System V semaphore that
 * serialises every client, and the chunked read and write of whole tables.
 * A record format (RecordFormat) only packs and unpacks its records; the
 * lock, the socket and the chunking stay here. Nothing here prints; the
 * caller decides what a failure means to the user. */
#ifndef TALLYKEEP_COUNTER_H
#define TALLYKEEP_COUNTER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define COUNTER_OPT_SET 2048
#define COUNTER_OPT_GET 2049
#define COUNTER_SEM_KEY 12699666 /* 0x00C1C812, shared with other clients */

/* Sizes (_SIZE) and offsets (_OFF) in bytes. */
#define COUNTER_BUF_SIZE 16384
#define COUNTER_SET_HEADER_SIZE 72
#define COUNTER_SET_NAME_OFF 22
#define COUNTER_SET_NAME_SIZE 50
#define COUNTER_GET_NAME_OFF 25
#define COUNTER_REPLY_HEADER_SIZE 30
#define COUNTER_RECORD_SIZE 28
#define COUNTER_TIMEOUT_MS 5000

#define COUNTER_FORMAT_PLAIN 0

/* Same layout in memory and on the wire: 28 bytes, native byte order. */
typedef struct __attribute__((packed)) {
    uint32_t family; /* 2 = IPv4, 10 = IPv6 */
    uint8_t address[16];
    int64_t counter;
} CounterRecord;

_Static_assert(sizeof(CounterRecord) == COUNTER_RECORD_SIZE, "CounterRecord must be 28 bytes");

/* How the records of one format travel; the exchange hands a format its
 * room in a request and each reply, and never looks inside a record. */
typedef struct {
    uint8_t code; /* the format byte of requests */
    size_t record_size; /* one record in memory */
    /* Bytes that records[i] takes in a write request. */
    size_t (*wire_size)(const void *records, uint32_t i);
    /* Writes records[i] into zeroed room of wire_size bytes; state is the
     * writer's, passed through from counter_write_table. */
    void (*pack)(uint8_t *room, const void *records, uint32_t i, void *state);
    /* Fills out[received ...] from a read reply carrying in_reply records,
     * never beyond announced (the size of out). False when the reply
     * cannot hold the records it announces. */
    bool (*unpack)(const uint8_t *reply, uint32_t in_reply, void *out, uint32_t received,
                   uint32_t announced);
    /* Frees a list of count records, including any they own. */
    void (*discard)(void *records, uint32_t count);
} RecordFormat;

/* CounterRecord, 28 bytes each, the same in memory and on the wire. */
extern const RecordFormat counter_plain_format;

/* Why the last failed call below failed. */
typedef enum {
    COUNTER_FAIL_NONE,
    COUNTER_FAIL_LOCK, /* not taken: err 0 when busy beyond the time-out,
                        * else the errno of the semaphore's lookup */
    COUNTER_FAIL_SOCKET, /* the raw socket could not be opened (err) */
    COUNTER_FAIL_OPTION, /* a socket option call failed (err) */
    COUNTER_FAIL_REPLY, /* the module refused the read, as it does for a
                        * table it does not have */
    COUNTER_FAIL_SHORT, /* a reply carried fewer records than announced */
    COUNTER_FAIL_TOO_LARGE, /* a record cannot fit any request */
} CounterFailureKind;

typedef struct {
    CounterFailureKind kind;
    int err;
} CounterFailure;

/* The failure of the last call of this process that failed; valid until the
 * next one fails. */
CounterFailure counter_last_failure(void);
/* The failure as text: "counter lock busy", "raw socket: Operation not
 * permitted", ... */
void counter_failure_text(CounterFailure failure, char *out, size_t size);

/* Takes the module lock, polling every 25 ms until timeout_ms runs out. The
 * kernel gives it back when the process ends while holding it. */
bool counter_lock(int timeout_ms);
void counter_unlock(void);

/* Writes a whole table under one hold of the lock, as many records per
 * request as fit and the last request always sent (header only for no
 * records). A record that does not fit an empty request fails the write
 * before the lock is taken. Success means every request was handed to the
 * module; the module gives no answer beyond that. A refused request ends
 * the write. */
bool counter_write_table(const char *name, const RecordFormat *format, uint8_t mode,
                         int64_t time, const void *records, uint32_t count, void *pack_state,
                         int timeout_ms);

/* Reads a whole table under one hold of the lock; *count is the total that
 * the module announced in its first reply. On failure *records is NULL and
 * *count 0. The caller frees the list with format->discard. */
bool counter_read_table(const char *name, const char *selector, const RecordFormat *format,
                        int timeout_ms, void **records, uint32_t *count);

/* counter_write_table with CounterRecords. */
bool set_counters(const char *name, uint8_t mode, uint32_t count, int64_t time,
                  const CounterRecord *records, int timeout_ms);

/* Signal handler for SIGTERM and SIGINT: gives the lock back when this
 * process holds it and ends the program with status 0. */
void release_on_signal(int signo);
void install_release_handlers(void);

#endif
