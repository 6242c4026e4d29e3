#include "app.h"

int main(int argc, char** argv) {
  corvane::ignore_sigpipe();
  corvane::end_process(corvane::app_main(argc, argv));
}
