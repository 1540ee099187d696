// A growable ring buffer: the item storage of the channels. It allocates only when
// it grows (doubling) or, after a burst, shrinks (halving once a quarter full, never
// below kKeptCapacity), so a channel in steady state does not allocate per item and
// one that once queued thousands does not keep their room.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace base::rt::detail {

// Not thread-safe; the owning channel's lock guards it.
template <class T>
class Ring {
 public:
  // Room a ring keeps however far it drains: the usual depth of a channel in use.
  static constexpr std::size_t kKeptCapacity = 64;

  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  Ring(Ring&& other) noexcept
      : buf_(std::exchange(other.buf_, nullptr)),
        cap_(std::exchange(other.cap_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  Ring& operator=(Ring&& other) noexcept {
    if (this != &other) {
      clear_and_free();
      buf_ = std::exchange(other.buf_, nullptr);
      cap_ = std::exchange(other.cap_, 0);
      head_ = std::exchange(other.head_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~Ring() { clear_and_free(); }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t capacity() const noexcept { return cap_; }

  // Storage for at least `n` items, so later pushes up to `n` do not allocate.
  void reserve(std::size_t n) {
    if (n > cap_) reallocate(n);
  }

  void push_back(T value) {
    if (size_ == cap_) reallocate(cap_ == 0 ? 8 : cap_ * 2);
    std::construct_at(buf_ + ((head_ + size_) & (cap_ - 1)), std::move(value));
    ++size_;
  }

  // Precondition: not empty.
  [[nodiscard]] T pop_front() {
    T* slot = buf_ + head_;
    T value = std::move(*slot);
    std::destroy_at(slot);
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
    // Halving at a quarter (not at a half) leaves room both ways, so a ring whose
    // depth hovers near a boundary does not reallocate at every item.
    if (cap_ > kKeptCapacity && size_ <= cap_ / 4) reallocate(cap_ / 2);
    return value;
  }

 private:
  // Moves the items into new storage of the least power of two (at least 8) that holds
  // `wanted`.
  void reallocate(std::size_t wanted) {
    std::size_t cap = 8;
    while (cap < wanted) cap *= 2;
    T* buf = std::allocator<T>{}.allocate(cap);
    for (std::size_t i = 0; i < size_; ++i) {
      T* from = buf_ + ((head_ + i) & (cap_ - 1));
      std::construct_at(buf + i, std::move(*from));
      std::destroy_at(from);
    }
    if (buf_ != nullptr) std::allocator<T>{}.deallocate(buf_, cap_);
    buf_ = buf;
    cap_ = cap;
    head_ = 0;
  }

  void clear_and_free() noexcept {
    while (size_ > 0) {
      std::destroy_at(buf_ + head_);
      head_ = (head_ + 1) & (cap_ - 1);
      --size_;
    }
    if (buf_ != nullptr) std::allocator<T>{}.deallocate(buf_, cap_);
    buf_ = nullptr;
    cap_ = 0;
    head_ = 0;
  }

  T* buf_ = nullptr;
  std::size_t cap_ = 0;  // zero or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace base::rt::detail
