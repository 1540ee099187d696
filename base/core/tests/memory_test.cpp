#include "base/memory.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Keeps the compiler from dropping an allocation it can see is never used.
void* used(void* block) {
  std::memset(block, 1, 64);
  asm volatile("" : "+r"(block) : : "memory");
  return block;
}
#endif

// A burst of mid-sized buffers, after one large buffer was let go of, leaves the heap as
// large as it was: by default the library would have raised its thresholds to the large
// buffer's size and kept the whole burst's memory.
TEST(FreeMemory, ABurstAfterALargeBlockLeavesNoHeapBehind) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thresholds are the GNU C library's own";
#else
  base::keep_fixed_malloc_thresholds();
  std::free(used(std::malloc(std::size_t{8} << 20)));
  const std::size_t before = ::mallinfo2().arena;
  std::vector<void*> burst;
  for (int i = 0; i < 32; ++i) burst.push_back(used(std::malloc(std::size_t{256} << 10)));
  EXPECT_GE(::mallinfo2().hblkhd, std::size_t{32} * (256 << 10)) << "mid-sized buffers are mapped on their own";
  for (void* block : burst) std::free(block);
  EXPECT_LE(::mallinfo2().arena, before + (std::size_t{1} << 20));
#endif
}

}  // namespace
