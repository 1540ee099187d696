// Scriptable HID input monitoring: values pushed by the test reach the callback of the
// open manager on the thread that runs its slices, one per slice; access, opening and
// the attached-device count are set by hand, and every open is recorded.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid_input_monitor.h"

namespace platform::fake {

// One open manager at a time receives pushed values. Thread-safe.
class FakeHidInputMonitoring final : public HidInputMonitoring,
                                     public std::enable_shared_from_this<FakeHidInputMonitoring> {
 public:
  void set_access(HidListenAccess access);
  void fail_open(std::optional<std::string> error);
  void set_device_count(std::size_t count);
  // Queues a value for the open manager (kept until one is open).
  void push(const HidInputValue& value);
  // Waits until every pushed value was handed out, or `timeout` passes.
  [[nodiscard]] bool wait_drained(std::chrono::milliseconds timeout) const;
  // Waits until a manager is open (true) or none is (false).
  [[nodiscard]] bool wait_open(bool open, std::chrono::milliseconds timeout) const;
  [[nodiscard]] std::vector<HidInputMatching> opened() const;
  [[nodiscard]] std::size_t slices() const;
  // While held, a slice that starts waits until the hold is lifted, whatever its length
  // (a monitor busy in the system's run loop).
  void hold_slices(bool held);
  // Waits until a slice is waiting in the hold, or `timeout` passes.
  [[nodiscard]] bool wait_slice_held(std::chrono::milliseconds timeout) const;
  // Whether a slice is waiting in the hold now.
  [[nodiscard]] bool slice_held() const;

  HidListenAccess check_listen_access() override;
  base::Result<std::unique_ptr<HidInputManager>> open(const HidInputMatching& matching,
                                                     HidInputCallback callback) override;

 private:
  class Manager;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  HidListenAccess access_ = HidListenAccess::Granted;
  std::optional<std::string> open_error_;
  std::size_t device_count_ = 1;
  std::deque<HidInputValue> queue_;
  std::vector<HidInputMatching> opened_;
  std::size_t open_managers_ = 0;
  std::size_t delivering_ = 0;  // values taken but whose callback has not returned
  std::size_t slices_ = 0;
  bool hold_ = false;
  std::size_t held_slices_ = 0;
};

}  // namespace platform::fake
