#include "app.h"

namespace corvane {

int app_main(int, char**) { return 0; }

}  // namespace corvane
