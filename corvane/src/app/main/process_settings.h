// Settings that hold for the whole daemon process rather than for one of
// its parts: how many descriptors it may open and how the allocator keeps
// freed memory. Applied once, by main, before the listener starts.
#pragma once

#include <cstddef>

namespace corvane {

// Raises the soft descriptor limit to `wanted`, never beyond the hard
// limit and never lower than it is; where that fails the limit stays, and
// the listener sizes its connection cap to whatever limit there is.
void raise_descriptor_limit(size_t wanted);

// Keeps a little freed memory in the allocator instead of handing it back
// at once, where the C library offers the setting; elsewhere it does
// nothing and the daemon works as before, only with more page faults.
void keep_answer_memory();

}  // namespace corvane
