#include "kivo_tovik_core/hooks/abandoned.h"

namespace kivo_tovik_core::hooks::socket {

void AbandonedApprovals::forget(TimePoint now) {
  while (size_ > 0 && now - ring_[head_].at >= memory_) {
    head_ = (head_ + 1) % capacity_;
    --size_;
  }
}

void AbandonedApprovals::remember(const kivo_tovik_protocol::Uuid& id, TimePoint now) {
  if (capacity_ == 0) return;
  forget(now);
  if (ring_.empty()) ring_.resize(capacity_);
  if (size_ == capacity_) {
    head_ = (head_ + 1) % capacity_;
    --size_;
  }
  ring_[(head_ + size_) % capacity_] = Entry{id, now};
  ++size_;
}

bool AbandonedApprovals::contains(const kivo_tovik_protocol::Uuid& id, TimePoint now) {
  forget(now);
  for (std::size_t i = 0; i < size_; ++i) {
    if (ring_[(head_ + i) % capacity_].id == id) return true;
  }
  return false;
}

}  // namespace kivo_tovik_core::hooks::socket
