// Memory the process freed, handed back to the system.
#pragma once

#include <cstdlib>
#include <cstring>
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

// The C library raises its thresholds each time a large block it mapped on its own is
// freed: later blocks up to that size come from the heap, and the heap keeps up to twice
// that much free before it gives any back. One large buffer let go of once thus makes
// every later burst of mid-sized buffers stay resident. This keeps both thresholds at the library's defaults for the life of the
// process: blocks from 128 KiB up are mapped and unmapped on their own, and free memory
// at the heap's end beyond 128 KiB goes back. Call it once, first thing in main.
inline void keep_fixed_malloc_thresholds() noexcept {
#if defined(__GLIBC__)
  constexpr int kDefaultThreshold = 128 * 1024;
  (void)::mallopt(M_MMAP_THRESHOLD, kDefaultThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kDefaultThreshold);
#endif
}

// The C library gives every thread that allocates an arena of its own, up to eight per
// core, and each arena keeps free pages of its own: the memory one thread freed is reused
// only by the threads of its arena, so a process of many threads (the async workers, the
// blocking pool, the lanes) holds a slack of freed pages per thread. This lets the
// threads share at most `kMallocArenas` arenas, unless the user chose a number
// (`MALLOC_ARENA_MAX`, or the `glibc.malloc.arena_max` tunable). Call it once, first
// thing in main, before any thread starts.
inline constexpr int kMallocArenas = 2;
inline void keep_few_malloc_arenas() noexcept {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES");
      tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr) {
    return;
  }
  (void)::mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

}  // namespace base
