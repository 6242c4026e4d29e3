#include "process_settings.h"

#include <sys/resource.h>

#if CORVANE_HAVE_MALLOPT
#include <malloc.h>
#endif

namespace corvane {

void raise_descriptor_limit(size_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = static_cast<rlim_t>(wanted);
  if (lim.rlim_max != RLIM_INFINITY && want > lim.rlim_max) want = lim.rlim_max;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    lim.rlim_cur = want;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void keep_answer_memory() {
#if CORVANE_HAVE_MALLOPT
  // Large answers are rendered on one thread and freed on another once
  // sent. With the allocator's adaptive thresholds each such free hands
  // the memory back to the kernel and the next answer faults it in again,
  // which costs more CPU than the rendering; keeping up to this much free
  // per arena costs a few hundred KiB. Larger blocks still go straight
  // back to the kernel, so the answers' own budget bounds what they hold.
  constexpr int RETAINED_FREE_BYTES = 512 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, RETAINED_FREE_BYTES);
  ::mallopt(M_TRIM_THRESHOLD, RETAINED_FREE_BYTES);
#endif
}

}  // namespace corvane
