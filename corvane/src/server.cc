#include "server.h"

namespace corvane {

int serve(const Config&, SharedHandle) { return 0; }

}  // namespace corvane
