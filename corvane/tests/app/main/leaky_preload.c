/* Preloaded into the daemon by the leak-check test of sanitizer builds: it
   loses one allocation before main, which the leak checker must report when
   the process ends. */
#include <stdlib.h>
#include <string.h>

void *volatile leaky_last;

__attribute__((constructor)) static void leak_one_block(void) {
  char *p = malloc(4096);
  if (p != NULL) memset(p, 0x5a, 4096);
  leaky_last = p;
  leaky_last = NULL;
}
