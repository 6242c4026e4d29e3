/* Preloaded into the daemon by end-to-end tests to play a system that
   misbehaves, before main runs:
     CORVANE_TEST_NOFILE=N        the descriptor limit, soft and hard, is N;
     CORVANE_TEST_ACCEPT_ERRNO=E  accept4 fails with errno E, for the first
     CORVANE_TEST_ACCEPT_FAILS=K  K calls (every call when K is -1), without
                                  taking a connection. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>

static int accept_errno;
static long accept_fails;

__attribute__((constructor)) static void misbehave(void) {
  const char *nofile = getenv("CORVANE_TEST_NOFILE");
  if (nofile != NULL) {
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = (rlim_t)strtoul(nofile, NULL, 10);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  const char *err = getenv("CORVANE_TEST_ACCEPT_ERRNO");
  const char *fails = getenv("CORVANE_TEST_ACCEPT_FAILS");
  if (err != NULL) {
    accept_errno = atoi(err);
    accept_fails = fails != NULL ? strtol(fails, NULL, 10) : -1;
  }
}

/* Only the listener's own thread accepts, so no lock is needed. */
int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags) {
  static int (*real_accept4)(int, struct sockaddr *, socklen_t *, int);
  if (accept_errno != 0 && accept_fails != 0) {
    if (accept_fails > 0) --accept_fails;
    errno = accept_errno;
    return -1;
  }
  if (real_accept4 == NULL) real_accept4 = (int (*)(int, struct sockaddr *, socklen_t *, int))dlsym(RTLD_NEXT, "accept4");
  return real_accept4(fd, addr, len, flags);
}
