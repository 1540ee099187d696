// The window host over the platform layer's window registry.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app_lib/app_handle.h"
#include "platform/tray.h"
#include "platform/windows.h"

namespace app_lib {

// Forwards events and visibility to platform::Windows. relabel_tray goes to the attached
// tray ("tray: not available" while none is). The tray shows recording while a voice
// session is active (voice_session_changed) and its window events say so: from
// "voice-input-started" until the turn processes, ends, fails or has no result, or the
// session ends without such an event (a JSON-RPC client's stop, cancel or close).
// Thread-safe.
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
  // The tray that takes the labels from now on (null: none); it gets the last labels and
  // the current status.
  void attach_tray(std::shared_ptr<platform::Tray> tray);
  // A voice session became the active one (true) or the active one ended (false).
  void voice_session_changed(bool active);

 private:
  // Sets the tray's status from the two facts below; the caller holds tray_mu_.
  void show_recording();

  std::shared_ptr<platform::Windows> windows_;
  std::mutex tray_mu_;
  std::shared_ptr<platform::Tray> tray_;
  std::optional<std::pair<std::string, std::string>> tray_labels_;
  bool session_active_ = false;  // a voice session is active
  bool turn_recording_ = false;  // its window events say it records
};

}  // namespace app_lib
