// The window host over the platform layer's window registry.
#pragma once

#include <memory>

#include "app_lib/app_handle.h"
#include "platform/windows.h"

namespace app_lib {

// Forwards events and visibility to platform::Windows. It holds no tray, so relabel_tray
// fails with "tray: not available". Thread-safe.
class PlatformWindowHost final : public WindowHost {
 public:
  explicit PlatformWindowHost(std::shared_ptr<platform::Windows> windows) : windows_(std::move(windows)) {}
  [[nodiscard]] base::Status emit_all(std::string_view event, std::string_view payload_json) override;
  [[nodiscard]] base::Status emit_to(std::string_view label, std::string_view event,
                                     std::string_view payload_json) override;
  [[nodiscard]] base::Status show(std::string_view label) override;
  [[nodiscard]] base::Status hide(std::string_view label) override;
  [[nodiscard]] base::Status focus(std::string_view label) override;
  [[nodiscard]] base::Status relabel_tray(std::string_view open_item, std::string_view quit_item) override;
  [[nodiscard]] platform::Windows& windows() const { return *windows_; }
  [[nodiscard]] const std::shared_ptr<platform::Windows>& shared_windows() const { return windows_; }

 private:
  std::shared_ptr<platform::Windows> windows_;
};

}  // namespace app_lib
