// The desktop families as fakes on one manual clock, and a way to run a blocking call
// while the clock is moved whenever the call waits on it.
#pragma once

#include <future>
#include <memory>
#include <thread>

#include "base/runtime/clock.h"
#include "murmex_desktop/services.h"
#include "platform/fake/desktop_families.h"
#include "platform/fake/desktop_input.h"

namespace murmex_desktop::testing {

struct FakeDesktop {
  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  platform::fake::NowFn now = [c = clock] { return c->now(); };
  std::shared_ptr<platform::fake::FakeWindowList> windows = std::make_shared<platform::fake::FakeWindowList>();
  std::shared_ptr<platform::fake::FakeWorkspace> workspace = std::make_shared<platform::fake::FakeWorkspace>(now);
  std::shared_ptr<platform::fake::FakeAccessibility> accessibility =
      std::make_shared<platform::fake::FakeAccessibility>();
  std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>(now);
  std::shared_ptr<platform::fake::FakeKeyEventPoster> keys = std::make_shared<platform::fake::FakeKeyEventPoster>(now);

  [[nodiscard]] DesktopServices services(std::shared_ptr<platform::KeyEventPoster> poster = nullptr) const {
    return DesktopServices{windows, workspace, accessibility, clipboard, poster ? poster : keys, clock};
  }

  // Runs `call` on a thread of its own; whenever it waits on the clock, moves the clock
  // by `step`. Gives the call's result.
  template <class F>
  auto drive(F call, std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    auto future = std::async(std::launch::async, std::move(call));
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (clock->pending() > 0) {
        clock->advance(step);
      } else {
        std::this_thread::yield();
      }
    }
    return future.get();
  }

  [[nodiscard]] std::chrono::milliseconds elapsed_ms(std::chrono::steady_clock::time_point since) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - since);
  }
};

// A layer-0 window of a process.
inline platform::WindowListEntry window_of(std::int32_t pid, std::optional<std::int32_t> layer = 0) {
  platform::WindowListEntry e;
  e.owner_pid = pid;
  e.layer = layer;
  return e;
}

}  // namespace murmex_desktop::testing
