// A periodic task's failure, logged when it first happens and when it changes: a task
// that fails the same way on every tick writes one line, not one a tick.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class OnChange {
 public:
  // True when `state` differs from the one last seen (the first one included): the
  // caller logs it. Thread-safe.
  [[nodiscard]] bool changed(std::string_view state) {
    std::lock_guard lock(mu_);
    if (last_ && *last_ == state) return false;
    last_ = std::string(state);
    return true;
  }
  // The task succeeded: the next failure is logged again. True when a failure was
  // seen since the last success (the caller may log the recovery).
  bool clear() {
    std::lock_guard lock(mu_);
    const bool had = last_.has_value();
    last_.reset();
    return had;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> last_;
};

}  // namespace base
