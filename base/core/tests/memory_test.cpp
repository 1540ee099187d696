#include "base/memory.h"

#include <unistd.h>

#include <barrier>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The arenas the library has made, as its own report lists them.
std::size_t arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  (void)::malloc_info(0, out);
  std::fclose(out);
  const std::string report(text, size);
  std::free(text);
  std::size_t count = 0;
  for (auto at = report.find("<heap nr="); at != std::string::npos; at = report.find("<heap nr=", at + 1)) ++count;
  return count;
}
#endif

// Run in a fresh process by the test below (the arenas are the whole process's): six
// threads allocating at once, with or without the bound, then the count of arenas.
TEST(FreeMemory, ArenaProbe) {
  const char* mode = std::getenv("MURMEX_ARENA_PROBE");
  if (mode == nullptr) GTEST_SKIP() << "runs only as a step of ThreadsShareTwoArenas";
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (std::strcmp(mode, "bounded") == 0) base::keep_few_malloc_arenas();
  constexpr int kThreads = 6;
  std::barrier all_hold(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      void* block = used(std::malloc(1024));
      all_hold.arrive_and_wait();  // every thread holds its block at once
      std::free(block);
    });
  }
  for (auto& thread : threads) thread.join();
  std::printf("arenas=%zu\n", arena_count());
#endif
}

// Threads share two arenas rather than one each, so the slack of freed pages each arena
// keeps is not held once per thread.
TEST(FreeMemory, ThreadsShareTwoArenas) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the arenas are the GNU C library's own";
#else
  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto arenas = [&](const char* mode, const char* chosen) {
    const std::string command = std::string("env -u MALLOC_ARENA_MAX -u GLIBC_TUNABLES ") + chosen +
                                " MURMEX_ARENA_PROBE=" + mode + " '" + self +
                                "' --gtest_filter=FreeMemory.ArenaProbe";
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) return std::size_t{0};
    char line[256];
    std::size_t found = 0;
    while (std::fgets(line, sizeof line, child) != nullptr) {
      if (std::strncmp(line, "arenas=", 7) == 0) found = std::strtoul(line + 7, nullptr, 10);
    }
    (void)::pclose(child);
    return found;
  };
  EXPECT_EQ(arenas("bounded", ""), 2u);
  // Without the bound each thread has one of its own; a number the user chose is kept.
  EXPECT_EQ(arenas("default", ""), 7u);
  EXPECT_EQ(arenas("bounded", "MALLOC_ARENA_MAX=4"), 4u);
#endif
}

}  // namespace
