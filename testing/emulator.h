/* The emulator the C tools' tests start their program through in a cross
   build: $TEST_EMULATOR holds the emulator and its options, separated by
   blanks (empty for a native build). An emulated process cannot exec a
   foreign program unless the host registered the emulator, so the tests
   name it themselves. Header only: each test program is one file. */
#ifndef TESTING_EMULATOR_H
#define TESTING_EMULATOR_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { MAX_EMULATOR_WORDS = 8 };
static char emulator_text[512];
static char *emulator[MAX_EMULATOR_WORDS + 1];
static int emulator_words;

static void read_emulator(void)
{
    const char *e = getenv("TEST_EMULATOR");
    if (!e || !*e)
        return;
    snprintf(emulator_text, sizeof emulator_text, "%s", e);
    for (char *w = strtok(emulator_text, " \t"); w && emulator_words < MAX_EMULATOR_WORDS;
         w = strtok(NULL, " \t"))
        emulator[emulator_words++] = w;
}

#endif
