// The waiting and the percentiles every shortcut bench uses.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <thread>
#include <vector>

#include "base/check.h"

namespace shortcut_bench {

// Spins until `done` holds; a bench whose step never comes stops with `failure`
// after 10 s.
template <class F> void spin_until(F done, std::string_view failure) {
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up)
      base::panic(failure);
    std::this_thread::yield();
  }
}

// The value at fraction `p` of the sorted samples (nearest rank); 0 without
// samples.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  const auto at =
      static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

} // namespace shortcut_bench
