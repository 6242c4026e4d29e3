/* The C tools' test harness. CHECK counts a check that held and reports one
   that did not, with its place and a printf-style message; FAIL reports a
   failure outright. check_summary() prints the counts and gives the test
   program's exit status. Header only: each test program is one file. */
#ifndef TESTING_CHECK_H
#define TESTING_CHECK_H

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static int check_passed, check_failed;

__attribute__((format(printf, 3, 4), unused)) static void check_fail_at(const char *file, int line,
                                                                        const char *what, ...)
{
    va_list ap;
    va_start(ap, what);
    fprintf(stderr, "FAIL %s:%d: ", file, line);
    vfprintf(stderr, what, ap);
    fputc('\n', stderr);
    va_end(ap);
    check_failed++;
}

#define FAIL(...) check_fail_at(__FILE__, __LINE__, __VA_ARGS__)

#define CHECK(cond, ...)                                                                   \
    do {                                                                                   \
        if (cond)                                                                          \
            check_passed++;                                                                \
        else                                                                               \
            FAIL(__VA_ARGS__);                                                             \
    } while (0)

#define CHECK_STR(got, want, what)                                                         \
    CHECK(strcmp((got), (want)) == 0, "%s: got [%s] want [%s]", (what), (got), (want))

/* "N passed, M failed" on standard output; 1 when anything failed. */
__attribute__((unused)) static int check_summary(void)
{
    printf("%d passed, %d failed\n", check_passed, check_failed);
    return check_failed ? 1 : 0;
}

#endif
