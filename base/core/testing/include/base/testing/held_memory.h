// What a test program holds, for tests that bound the memory a burst of work leaves held.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtimes define it (g++ 12 installs no header of their interface).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace base::testing {

// What this process holds, in KiB: its resident memory. The sanitizers' allocators keep
// freed blocks back (the address sanitizer's quarantine, 256 MiB) and map shadow memory for
// every byte the program touches, so under them the resident memory grows by what the
// program allocated and freed, not by what it holds: their count of the bytes in use
// stands in for it. -1 when it cannot be read.
inline long held_memory_kib() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
#endif
}

}  // namespace base::testing
