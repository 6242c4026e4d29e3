/* Preloaded into the daemon by end-to-end tests to make chosen allocations
   fail, as memory running out would (an address-space limit, or strict
   overcommit on a small device):
     CORVANE_TEST_ALLOC_THREAD=NAME      only on threads of that name (any
                                         thread when unset);
     CORVANE_TEST_ALLOC_MIN=N            every allocation of N bytes or more;
     CORVANE_TEST_ALLOC_SIZE=N           every allocation of exactly N bytes;
     CORVANE_TEST_ALLOC_EVERY=N          one in N of the allocations on the
                                         chosen threads (of those MIN or
                                         SIZE choose, where set), drawn at
                                         random, as memory that runs short
                                         now and then;
     CORVANE_TEST_ALLOC_COUNT=C          only the first C of those chosen by
                                         MIN, SIZE or EVERY (all when unset);
     CORVANE_TEST_ALLOC_AFTER_ACCEPT=K   once: the Kth allocation on the
                                         thread that accepted the first
                                         connection, counted from then.
   Only malloc is replaced, which the C++ allocation functions call; the
   C library's own does the work. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);

static const char *thread_name;
static size_t min_size;
static size_t exact_size;
static long every;
static long after_accept;
static long fail_count = -1;
static long failed;
static int accepted;
static __thread long countdown __attribute__((tls_model("initial-exec")));
static __thread uint64_t draws __attribute__((tls_model("initial-exec")));

__attribute__((constructor)) static void read_settings(void) {
  thread_name = getenv("CORVANE_TEST_ALLOC_THREAD");
  const char *min = getenv("CORVANE_TEST_ALLOC_MIN");
  const char *exact = getenv("CORVANE_TEST_ALLOC_SIZE");
  const char *after = getenv("CORVANE_TEST_ALLOC_AFTER_ACCEPT");
  const char *count = getenv("CORVANE_TEST_ALLOC_COUNT");
  const char *one_in = getenv("CORVANE_TEST_ALLOC_EVERY");
  if (min != NULL) min_size = (size_t)strtoull(min, NULL, 10);
  if (exact != NULL) exact_size = (size_t)strtoull(exact, NULL, 10);
  if (after != NULL) after_accept = strtol(after, NULL, 10);
  if (count != NULL) fail_count = strtol(count, NULL, 10);
  if (one_in != NULL) every = strtol(one_in, NULL, 10);
}

/* A draw of one in `every`, from a generator of each thread's own, so
   that no lock is taken and no allocation's place in a fixed cycle decides
   whether it fails. */
static int drawn(void) {
  if (draws == 0) draws = ((uint64_t)syscall(SYS_gettid) * 0x9E3779B97F4A7C15ull) | 1;
  draws ^= draws << 13;
  draws ^= draws >> 7;
  draws ^= draws << 17;
  return draws % (uint64_t)every == 0;
}

static int size_chosen(size_t size) {
  if (min_size == 0 && exact_size == 0) return every > 0;
  return (min_size != 0 && size >= min_size) || (exact_size != 0 && size == exact_size);
}

static int on_chosen_thread(void) {
  if (thread_name == NULL) return 1;
  char name[16] = {0};
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return 0;
  return strcmp(name, thread_name) == 0;
}

void *malloc(size_t size) {
  if (countdown > 0 && --countdown == 0) {
    errno = ENOMEM;
    return NULL;
  }
  if (size_chosen(size) && on_chosen_thread() &&
      (every <= 0 || drawn()) &&
      (fail_count < 0 || __atomic_fetch_add(&failed, 1, __ATOMIC_RELAXED) < fail_count)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

/* Only the listener's own thread accepts, so no lock is needed. */
int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags) {
  static int (*real_accept4)(int, struct sockaddr *, socklen_t *, int);
  if (real_accept4 == NULL) {
    real_accept4 = (int (*)(int, struct sockaddr *, socklen_t *, int))dlsym(RTLD_NEXT, "accept4");
  }
  const int got = real_accept4(fd, addr, len, flags);
  if (got >= 0 && after_accept > 0 && !accepted) {
    accepted = 1;
    countdown = after_accept;
  }
  return got;
}
