// WindowHost calls forwarded to the platform window registry.
#include "app_lib/platform_window_host.h"

namespace app_lib {

base::Status PlatformWindowHost::emit_all(std::string_view event, std::string_view payload_json) {
  return windows_->emit_all(event, payload_json);
}
base::Status PlatformWindowHost::emit_to(std::string_view label, std::string_view event,
                                         std::string_view payload_json) {
  return windows_->emit_to(label, event, payload_json);
}
base::Status PlatformWindowHost::show(std::string_view label) { return windows_->show(label); }
base::Status PlatformWindowHost::hide(std::string_view label) { return windows_->hide(label); }
base::Status PlatformWindowHost::focus(std::string_view label) {
  // The registry has no minimised state: showing and focusing is the whole of it.
  if (auto shown = windows_->show(label); !shown) return shown;
  return windows_->focus(label);
}
base::Status PlatformWindowHost::relabel_tray(std::string_view, std::string_view) {
  return base::fail("tray", "not available");
}

}  // namespace app_lib
