// The platform families the desktop layer works over, and the blocking wait on the
// injectable clock its pauses use.
#pragma once

#include <chrono>
#include <memory>

namespace base::rt {
class Clock;
}  // namespace base::rt

namespace platform {
class Accessibility;
class Clipboard;
class KeyEventPoster;
class WindowList;
class Workspace;
}  // namespace platform

namespace murmex_desktop {

// Every member must be set. The clock gives the selection's settling pause, the open
// wait of an activation and the sentinel's wall time.
struct DesktopServices {
  std::shared_ptr<platform::WindowList> windows;
  std::shared_ptr<platform::Workspace> workspace;
  std::shared_ptr<platform::Accessibility> accessibility;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::KeyEventPoster> keys;
  std::shared_ptr<base::rt::Clock> clock;
};

// This machine's families and the real clock.
[[nodiscard]] DesktopServices system_desktop_services();

// Blocks the calling thread until `clock` reaches `deadline` (at once when it has).
void block_until(base::rt::Clock& clock, std::chrono::steady_clock::time_point deadline);
// Blocks the calling thread for `duration` on `clock`.
void block_for(base::rt::Clock& clock, std::chrono::steady_clock::duration duration);

}  // namespace murmex_desktop
