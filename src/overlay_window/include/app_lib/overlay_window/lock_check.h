// The check behind the pet's locking rule: no thread waits for the main thread while it
// holds the voice-surface lock, the pet configuration mutex or the presentation mutex
// (the main thread may be about to take one of them). On in debug builds; tests may
// switch it on.
#pragma once

#include <string_view>

#include "app_lib/app_handle_fwd.h"

namespace app_lib::overlay_window::lock_check {

[[nodiscard]] bool enabled() noexcept;
void set_enabled(bool on) noexcept;

// Marks the named lock held by the calling thread for the object's lifetime.
class Held {
 public:
  explicit Held(std::string_view lock) noexcept;
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  std::string_view lock_;
};

// Stops the program, naming the lock, when the calling thread is not the main thread and
// holds one of the guarded locks; `operation` is the wait about to start.
void before_main_thread_wait(const AppHandle& app, std::string_view operation);

}  // namespace app_lib::overlay_window::lock_check
