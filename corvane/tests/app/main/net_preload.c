/* Preloaded into the daemon by end-to-end tests to play a system that
   misbehaves, before main runs:
     CORVANE_TEST_NOFILE=N        the descriptor limit, soft and hard, is N;
     CORVANE_TEST_ACCEPT_ERRNO=E  accept4 fails with errno E, for the first
     CORVANE_TEST_ACCEPT_FAILS=K  K calls (every call when K is -1), without
                                  taking a connection;
     CORVANE_TEST_ACCEPT_AFTER=T  those failures begin only once T
                                  connections have been taken;
     CORVANE_TEST_FSYNC_DELAY=S   every fsync takes S seconds more, as on a
                                  disk that is slow or stopped answering. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int accept_errno;
static long accept_fails;
static long accept_after;
static long accepted;
static double fsync_delay;

__attribute__((constructor)) static void misbehave(void) {
  const char *nofile = getenv("CORVANE_TEST_NOFILE");
  if (nofile != NULL) {
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = (rlim_t)strtoul(nofile, NULL, 10);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  const char *err = getenv("CORVANE_TEST_ACCEPT_ERRNO");
  const char *fails = getenv("CORVANE_TEST_ACCEPT_FAILS");
  const char *after = getenv("CORVANE_TEST_ACCEPT_AFTER");
  if (err != NULL) {
    accept_errno = atoi(err);
    accept_fails = fails != NULL ? strtol(fails, NULL, 10) : -1;
    accept_after = after != NULL ? strtol(after, NULL, 10) : 0;
  }
  const char *delay = getenv("CORVANE_TEST_FSYNC_DELAY");
  if (delay != NULL) fsync_delay = strtod(delay, NULL);
}

/* Only the listener's own thread accepts, so no lock is needed. */
int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags) {
  static int (*real_accept4)(int, struct sockaddr *, socklen_t *, int);
  if (accept_errno != 0 && accept_fails != 0 && accepted >= accept_after) {
    if (accept_fails > 0) --accept_fails;
    errno = accept_errno;
    return -1;
  }
  if (real_accept4 == NULL) real_accept4 = (int (*)(int, struct sockaddr *, socklen_t *, int))dlsym(RTLD_NEXT, "accept4");
  const int got = real_accept4(fd, addr, len, flags);
  if (got >= 0) ++accepted;
  return got;
}

int fsync(int fd) {
  static int (*real_fsync)(int);
  if (real_fsync == NULL) real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  if (fsync_delay > 0) {
    struct timespec left = {(time_t)fsync_delay, (long)((fsync_delay - (double)(time_t)fsync_delay) * 1e9)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  return real_fsync(fd);
}
