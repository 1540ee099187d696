// Counts heap allocations made by this test program (global operator new is replaced).
#pragma once

#include <cstddef>

namespace base::testing {

// Number of operator new calls so far (every form: nothrow and over-aligned too), on any thread.
[[nodiscard]] std::size_t allocation_count();

}  // namespace base::testing
