// A scriptable keyboard event tap: events fed by the test reach the callback on the
// thread that runs the tap, in feed order, and each one's verdict is recorded. Creation
// and attaching can be made to fail; the hardware state is set by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/keyboard_event_tap.h"

namespace platform::fake {

// One live tap at a time: a new tap takes the place of the last one. Thread-safe.
class FakeKeyboardEventTaps final : public KeyboardEventTaps,
                                    public std::enable_shared_from_this<FakeKeyboardEventTaps> {
 public:
  struct Delivered {
    TapEvent event;
    TapVerdict verdict = TapVerdict::Pass;
    std::thread::id thread;
  };

  void set_supported(bool supported);
  // The next creations fail with `error` (none: they succeed), as without Accessibility.
  void fail_create(std::optional<std::string> error);
  void fail_attach(std::optional<std::string> error);
  void set_hardware_flags(std::uint64_t flags);
  void set_hardware_key_down(std::uint16_t key_code, bool down);

  // Queues an event for the running tap (kept until one runs).
  void feed(const TapEvent& event);
  // Waits until `count` events were delivered in all, or `timeout` passes.
  [[nodiscard]] bool wait_delivered(std::size_t count, std::chrono::milliseconds timeout) const;
  [[nodiscard]] bool wait_running(bool running, std::chrono::milliseconds timeout) const;
  [[nodiscard]] std::vector<Delivered> delivered() const;
  [[nodiscard]] bool enabled() const;
  [[nodiscard]] std::size_t enable_calls() const;
  [[nodiscard]] std::size_t created() const;
  // Calls the live tap's callback on the calling thread, outside the feed queue and
  // unrecorded (for benchmarks); Pass when no tap is live.
  TapVerdict invoke(const TapEvent& event);

  bool supported() const override;
  base::Result<std::unique_ptr<KeyboardEventTap>> create_tap(TapCallback callback) override;
  std::uint64_t hardware_modifier_flags() override;
  bool hardware_key_down(std::uint16_t key_code) override;

 private:
  class Tap;
  friend class Tap;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool supported_ = true;
  std::optional<std::string> create_error_, attach_error_;
  std::uint64_t flags_ = 0;
  std::map<std::uint16_t, bool> keys_;
  std::deque<TapEvent> queue_;
  std::vector<Delivered> delivered_;
  Tap* live_ = nullptr;
  std::shared_ptr<const TapCallback> live_callback_;
  bool running_ = false;
  bool enabled_ = false;
  std::size_t enable_calls_ = 0;
  std::size_t created_ = 0;
};

}  // namespace platform::fake
