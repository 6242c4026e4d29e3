#include "app.h"
#include "guard.h"

int main(int argc, char** argv) {
  corvane::fill_standard_descriptors();
  corvane::load_unwinder();
  corvane::ignore_sigpipe();
  corvane::default_sigchld();
  // The main thread runs the start, the one-shot ticks and an event loop
  // of the server: what escapes them ends the process with a message.
  int status = corvane::STATUS_THREAD_FAILED;
  if (auto escaped = corvane::escaped_from([&] { status = corvane::app_main(argc, argv); })) {
    corvane::thread_fatal("main", escaped->c_str());
  }
  corvane::end_process(status);
}
