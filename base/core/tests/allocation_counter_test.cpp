#include "base/testing/allocation_counter.h"

#include <cstddef>
#include <cstdint>
#include <new>

#include <gtest/gtest.h>

namespace {

using base::testing::allocation_count;

// Each form of operator new is counted, and its block goes back through the operator delete
// the language pairs with it (the address sanitizer stops the program on a block freed by
// another allocator than the one that made it).
TEST(AllocationCounter, CountsEveryFormAndEachDeletePairsWithItsNew) {
  constexpr auto kAlign = std::align_val_t{64};
  struct Case {
    const char* form;
    void* (*make)();
    void (*drop)(void*);
    bool aligned;
  };
  const Case cases[] = {
      {"new", [] { return ::operator new(24); }, [](void* p) { ::operator delete(p, 24); }, false},
      {"new[]", [] { return ::operator new[](24); }, [](void* p) { ::operator delete[](p); }, false},
      {"nothrow new", [] { return ::operator new(24, std::nothrow); }, [](void* p) { ::operator delete(p); }, false},
      {"nothrow new[]", [] { return ::operator new[](24, std::nothrow); },
       [](void* p) { ::operator delete[](p, std::nothrow); }, false},
      {"aligned new", [] { return ::operator new(24, kAlign); }, [](void* p) { ::operator delete(p, 24, kAlign); },
       true},
      {"aligned new[]", [] { return ::operator new[](100, kAlign); }, [](void* p) { ::operator delete[](p, kAlign); },
       true},
      {"aligned nothrow new", [] { return ::operator new(0, kAlign, std::nothrow); },
       [](void* p) { ::operator delete(p, kAlign, std::nothrow); }, true},
      {"aligned nothrow new[]", [] { return ::operator new[](8, kAlign, std::nothrow); },
       [](void* p) { ::operator delete[](p, kAlign, std::nothrow); }, true},
  };
  for (const Case& c : cases) {
    const std::size_t before = allocation_count();
    void* block = c.make();
    EXPECT_EQ(allocation_count(), before + 1) << c.form;
    ASSERT_NE(block, nullptr) << c.form;
    if (c.aligned) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0u) << c.form;
    }
    c.drop(block);
  }
}

}  // namespace
