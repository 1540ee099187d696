// WindowHost calls forwarded to the platform window registry.
#include "app_lib/platform_window_host.h"

#include <algorithm>
#include <array>

namespace app_lib {
namespace {

// The window events that start and end the recording part of a voice turn.
constexpr std::string_view kRecordingStarted = "voice-input-started";
constexpr std::array<std::string_view, 4> kRecordingEnded = {"voice-input-processing", "voice-input-done",
                                                             "voice-input-error", "voice-input-no-result"};

}  // namespace

void PlatformWindowHost::attach_tray(std::shared_ptr<platform::Tray> tray) {
  std::lock_guard lock(tray_mu_);
  tray_ = std::move(tray);
  if (tray_ && tray_labels_) tray_->relabel(tray_labels_->first, tray_labels_->second);
  show_recording();
}

void PlatformWindowHost::voice_session_changed(bool active) {
  std::lock_guard lock(tray_mu_);
  session_active_ = active;
  // A new session records once its turn starts; an ended one no longer does, and a start
  // event of it still on its way afterwards cannot bring the status back.
  turn_recording_ = false;
  show_recording();
}

base::Status PlatformWindowHost::emit_all(std::string_view event, std::string_view payload_json) {
  const bool started = event == kRecordingStarted;
  if (started || std::ranges::find(kRecordingEnded, event) != kRecordingEnded.end()) {
    std::lock_guard lock(tray_mu_);
    turn_recording_ = started;
    show_recording();
  }
  return windows_->emit_all(event, payload_json);
}

void PlatformWindowHost::show_recording() {
  if (tray_) tray_->set_recording(session_active_ && turn_recording_);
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
base::Status PlatformWindowHost::relabel_tray(std::string_view open_item, std::string_view quit_item) {
  std::shared_ptr<platform::Tray> tray;
  {
    std::lock_guard lock(tray_mu_);
    tray_labels_.emplace(open_item, quit_item);
    tray = tray_;
  }
  if (!tray) return base::fail("tray", "not available");
  tray->relabel(open_item, quit_item);
  return {};
}

}  // namespace app_lib
