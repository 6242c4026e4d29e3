// The corvane process frame: options, start-up sequence, one-shot mode and
// the daemon. main() only forwards here.
#pragma once

namespace corvane {

int app_main(int argc, char** argv);

}  // namespace corvane
