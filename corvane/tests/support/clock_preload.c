/* Preloaded into the daemon by end-to-end tests to play a wall clock that is
   wrong or steps, as on a board without a real-time clock:
     CORVANE_TEST_CLOCK=PATH  the file at PATH holds an offset in seconds
                              (a decimal number, negative for a clock that is
                              behind) added to every reading of the wall
                              clock. The file is read again at most every
                              20 ms, so a test steps the clock of a running
                              process by replacing the file (write a new
                              file, rename it over PATH). A missing or
                              unreadable file means an offset of 0.
   The monotonic clocks are left alone: only the wall clock is an input the
   daemon cannot trust. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);

static const char *clock_file;
static _Atomic int64_t offset_ns;
static _Atomic int64_t checked_at_ns = INT64_MIN;

static clock_gettime_fn real_clock_gettime(void) {
  static _Atomic(clock_gettime_fn) fn;
  clock_gettime_fn f = atomic_load(&fn);
  if (f == NULL) {
    f = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    atomic_store(&fn, f);
  }
  return f;
}

static int64_t to_ns(const struct timespec *ts) { return (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec; }

/* Reads the offset file without the C library's stdio or allocator, so that
   it is safe wherever the clock is read. */
static int64_t read_offset_ns(void) {
  int fd = open(clock_file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  int neg = 0;
  const char *p = buf;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  int64_t whole = 0, frac = 0, scale = 1000000000;
  for (; *p >= '0' && *p <= '9'; ++p) whole = whole * 10 + (*p - '0');
  if (*p == '.') {
    for (++p; *p >= '0' && *p <= '9'; ++p) {
      if (scale > 1) {
        scale /= 10;
        frac += (*p - '0') * scale;
      }
    }
  }
  int64_t ns = whole * 1000000000 + frac;
  return neg ? -ns : ns;
}

static int64_t current_offset_ns(void) {
  if (clock_file == NULL) return 0;
  struct timespec mono;
  if (real_clock_gettime()(CLOCK_MONOTONIC, &mono) == 0) {
    int64_t now = to_ns(&mono);
    int64_t last = atomic_load(&checked_at_ns);
    if (last == INT64_MIN || now - last >= 20000000) {
      atomic_store(&checked_at_ns, now);
      atomic_store(&offset_ns, read_offset_ns());
    }
  }
  return atomic_load(&offset_ns);
}

__attribute__((constructor)) static void start(void) {
  const char *path = getenv("CORVANE_TEST_CLOCK");
  if (path != NULL && *path != '\0') clock_file = path;
}

static void shift(struct timespec *ts) {
  int64_t t = to_ns(ts) + current_offset_ns();
  int64_t sec = t / 1000000000, ns = t % 1000000000;
  if (ns < 0) {
    ns += 1000000000;
    --sec;
  }
  ts->tv_sec = (time_t)sec;
  ts->tv_nsec = (long)ns;
}

int clock_gettime(clockid_t id, struct timespec *ts) {
  int rc = real_clock_gettime()(id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) shift(ts);
  return rc;
}

int gettimeofday(struct timeval *restrict tv, void *restrict tz) {
  (void)tz;
  struct timespec ts;
  int rc = clock_gettime(CLOCK_REALTIME, &ts);
  if (rc == 0) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return rc;
}

time_t time(time_t *out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}
