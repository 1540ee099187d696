// The approvals whose bridge went away, remembered for a while: a late answer to one of
// them is told the bridge is gone rather than that no such approval waits.
#pragma once

#include <cstddef>
#include <vector>

#include "base/runtime/clock.h"
#include "kivo_tovik_protocol/uuid.h"

namespace kivo_tovik_core::hooks::socket {

// At most `capacity` ids, each for `memory`, the oldest forgotten first. The ring is
// allocated once, when the first id is remembered, and never grows: each connection
// that ends is remembered without an allocation of its own. Small blocks made as
// connections end would otherwise stay spread through the pages the connections used,
// and a burst of them keeps those pages from going back to the system.
class AbandonedApprovals {
 public:
  using TimePoint = base::rt::Clock::TimePoint;

  AbandonedApprovals(std::size_t capacity, base::rt::Clock::Duration memory) noexcept
      : capacity_(capacity), memory_(memory) {}

  void remember(const kivo_tovik_protocol::Uuid& id, TimePoint now);
  // Whether `id` is remembered at `now` (those older than the memory are forgotten first).
  [[nodiscard]] bool contains(const kivo_tovik_protocol::Uuid& id, TimePoint now);
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  struct Entry {
    kivo_tovik_protocol::Uuid id;
    TimePoint at;
  };
  void forget(TimePoint now);

  std::size_t capacity_;
  base::rt::Clock::Duration memory_;
  std::vector<Entry> ring_;  // capacity_ entries once the first id is remembered
  std::size_t head_ = 0;     // the oldest entry
  std::size_t size_ = 0;
};

}  // namespace kivo_tovik_core::hooks::socket
