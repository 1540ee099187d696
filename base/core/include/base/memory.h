// Memory the process freed, handed back to the system.
#pragma once

#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base {

// The C library keeps the pages of freed memory for later use, so a process that once
// held much (a burst of connections, say) stays that large after it let go of it. This
// hands the free pages back. It walks the whole heap, which takes a moment when the heap
// is large: call it after a large release, off the async workers, never on a hot path.
inline void release_free_memory() noexcept {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace base
