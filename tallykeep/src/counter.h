/* The traffic accounting module's counter tables as seen from user space:
 * record and request layouts, the shared System V semaphore that serialises
 * every client, and the chunked table read and write. Nothing here prints;
 * the caller decides what a failure means to the user. */
#ifndef TALLYKEEP_COUNTER_H
#define TALLYKEEP_COUNTER_H

#include <stdbool.h>
#include <stdint.h>

#define COUNTER_OPT_SET 2048
#define COUNTER_OPT_GET 2049
#define COUNTER_SEM_KEY 12699666 /* 0x00C1C812, shared with other clients */

#define COUNTER_BUF_SIZE 16384
#define COUNTER_SET_HEADER 72
#define COUNTER_SET_NAME_OFF 22
#define COUNTER_SET_NAME_SIZE 50
#define COUNTER_GET_NAME_OFF 25
#define COUNTER_REPLY_HEADER 30
#define COUNTER_RECORD_SIZE 28
#define COUNTER_PER_REQUEST 582 /* 72 + 582 * 28 = 16368 <= 16384 */
#define COUNTER_TIMEOUT_MS 5000

#define COUNTER_FORMAT_PLAIN 0
#define COUNTER_FORMAT_HISTORY 1

/* Same layout in memory and on the wire: 28 bytes, native byte order. */
typedef struct __attribute__((packed)) {
    uint32_t family; /* 2 = IPv4, 10 = IPv6 */
    uint8_t address[16];
    int64_t counter;
} CounterRecord;

_Static_assert(sizeof(CounterRecord) == COUNTER_RECORD_SIZE, "CounterRecord must be 28 bytes");

/* Takes the module lock, polling every 25 ms until timeout_ms runs out. */
bool counter_lock(int timeout_ms);
void counter_unlock(void);

/* Writes a whole table under one hold of the lock. Success means only that
 * the lock was taken: the module does not answer writes. */
bool set_counters(const char *name, uint8_t mode, uint32_t count, int64_t time,
                  const CounterRecord *records, int timeout_ms);

/* Reads a whole table. With format 0 *records becomes a CounterRecord array,
 * with format 1 a HistoryRecord array (history.h); *count is the total that
 * the module announced in its first reply. On failure *records is NULL and
 * *count 0. The caller frees (free, or free_history for format 1). */
bool get_counters(const char *name, const char *selector, int format, int timeout_ms,
                  void **records, uint32_t *count);

/* Signal handler for SIGTERM and SIGINT: gives the lock back when this
 * process holds it and ends the program with status 0. */
void release_on_signal(int signo);
void install_release_handlers(void);

/* Shared by the history table write, which uses the same lock and socket. */
int counter_open_socket(void);
void counter_selector(const char *selector, uint32_t *family, uint8_t address[16]);

#endif
