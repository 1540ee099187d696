// Voice shortcut targets: the windows registered to receive dictated text, the built-in
// floater target, the selection for a new dictation, the running dictation's target and
// activation mode, and the voice events sent only while their voice surface is current.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/ipc/events.h"
#include "app_lib/shortcut_actions/actions.h"
#include "app_lib/voice_surface/voice_surface.h"
#include "base/error.h"

namespace app_lib {
struct AppOptions;
namespace ipc {
class CommandTable;
}  // namespace ipc
}  // namespace app_lib

namespace app_lib::shortcut::targets {

using voice_surface::VoiceSurfaceRevision;

// The id, window and source window of the built-in floater target.
inline constexpr std::string_view kFloaterTargetId = "floater";

// Where a dictation's result goes: a window of the application (its events carry
// `source_window`) or the built-in floater target.
struct VoiceShortcutTarget {
  std::string id;
  std::string window;
  std::string source_window;
  std::uint64_t sequence = 0;
  std::int32_t priority = 0;
  bool active = false;
  bool show_floater = false;
  bool should_type = false;
  friend bool operator==(const VoiceShortcutTarget&, const VoiceShortcutTarget&) = default;
};

// The floater target: id, window and source window "floater", sequence 0, priority 0,
// active, shows the floater and types the result.
[[nodiscard]] VoiceShortcutTarget floater_voice_shortcut_target();

// The registry of window targets and the running dictation's target and activation mode;
// managed state. Each part has its own lock and no operation holds two of them; the
// sequence counter is atomic. Lock order with the rest of the shortcut flows: the voice
// surface lock, the voice-process lock, the active target, the active activation mode.
// Thread-safe; never blocks beyond its own short critical sections.
class VoiceShortcutTargets {
 public:
  // A window target with the next sequence number (never 0), not yet registered.
  // Each text is checked trimmed (the stored texts stay as given); errors, in this
  // order: "Voice shortcut target id cannot be empty", "... window cannot be empty",
  // "... source_window cannot be empty".
  [[nodiscard]] base::Result<VoiceShortcutTarget> new_target(std::string id, std::string window,
                                                             std::string source_window, std::int32_t priority,
                                                             bool active);
  // Registers `target` under its id, replacing any target of that id; logged at info.
  void set(VoiceShortcutTarget target);
  // Removes the target of `id`; logged at info when one was removed.
  void remove(std::string_view id);
  // The active target of highest priority, the latest registered among equals; the
  // floater target when none is active. Logged at info.
  [[nodiscard]] VoiceShortcutTarget select() const;
  // Every registered target, by id.
  [[nodiscard]] std::map<std::string, VoiceShortcutTarget, std::less<>> snapshot() const;

  // The running dictation's target (replacing any) and taking it back.
  void store_active(VoiceShortcutTarget target);
  [[nodiscard]] std::optional<VoiceShortcutTarget> take_active();
  [[nodiscard]] std::optional<VoiceShortcutTarget> active() const;
  // The running dictation's activation mode.
  void store_active_mode(VoiceShortcutActivationMode mode);
  void clear_active_mode();
  [[nodiscard]] std::optional<VoiceShortcutActivationMode> active_mode() const;

 private:
  mutable std::mutex targets_mu_;
  std::map<std::string, VoiceShortcutTarget, std::less<>> targets_;
  std::atomic<std::uint64_t> next_sequence_{1};
  mutable std::mutex active_mu_;
  std::optional<VoiceShortcutTarget> active_;
  mutable std::mutex mode_mu_;
  std::optional<VoiceShortcutActivationMode> active_mode_;
};

// The calls the flows make, on the application's managed registry (a missing registry
// is a programming error).
void set_voice_shortcut_target(const AppHandle& app, VoiceShortcutTarget target);
void remove_voice_shortcut_target(const AppHandle& app, std::string_view id);
[[nodiscard]] VoiceShortcutTarget select_voice_shortcut_target(const AppHandle& app);
// The stored target of the running dictation, taken; a fresh selection when none was stored.
[[nodiscard]] VoiceShortcutTarget take_active_voice_shortcut_target_or_select(const AppHandle& app);

// Sends `event` to every window only while `revision` is the current voice surface; the
// test and the send happen under the voice surface lock. True when it was sent. A
// "voice-input-done" event also restores the keyboard's idle backlight for `revision`
// (outside the lock). Emit failures are not logged.
bool emit_current_surface_event(const AppHandle& app, VoiceSurfaceRevision revision, const ipc::DrevanEvent& event);
// The same as emit_current_surface_event; `target` is named by the event's own
// `sourceWindow` and not used otherwise.
bool emit_voice_target_event(const AppHandle& app, const VoiceShortcutTarget& target, VoiceSurfaceRevision revision,
                             const ipc::DrevanEvent& event);
// "voice-input-error" {surfaceGeneration, message, sourceWindow = the target's} for a
// current `revision`.
void emit_voice_target_error(const AppHandle& app, const VoiceShortcutTarget& target, VoiceSurfaceRevision revision,
                             std::string_view message);
// After a delivered text: selects a target and, unless it is the floater target, sends it
// "voice-input-done" (committedToTarget true) for a current `revision` and restores the
// idle backlight. Takes the registry and voice surface locks only; no shortcut lock.
void emit_voice_done_to_active_target(const AppHandle& app, std::string_view text, VoiceSurfaceRevision revision);

// Commands "set_voice_shortcut_target" {targetId, sourceWindow, priority, active} (the
// window is the caller's label) and "remove_voice_shortcut_target" {targetId}.
void register_voice_shortcut_target_commands(ipc::CommandTable& table);

}  // namespace app_lib::shortcut::targets
