#include <unistd.h>

#include <cstdio>

#include "app.h"

int main(int argc, char** argv) {
  corvane::ignore_sigpipe();
  int status = corvane::app_main(argc, argv);
  // Detached threads (collector, saver, followers) may still be running:
  // end here without static destructors racing them.
  std::fflush(nullptr);
  _exit(status);
}
