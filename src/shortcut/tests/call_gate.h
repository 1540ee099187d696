// A test fake's switch that keeps its calls blocked while held and counts the calls that
// came in. Mixed into fakes whose calls a test wants to park.
#pragma once

#include <condition_variable>
#include <mutex>

namespace app_lib::shortcut::test_support {

class CallGate {
 public:
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Calls that reached the gate so far.
  [[nodiscard]] int entered() const {
    std::lock_guard lock(mu_);
    return entered_;
  }

 protected:
  // Counts the call and waits while the gate is held.
  void pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.wait(lock, [this] { return !held_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int entered_ = 0;
};

}  // namespace app_lib::shortcut::test_support
