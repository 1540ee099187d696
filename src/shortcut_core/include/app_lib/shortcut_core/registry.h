// Global-shortcut registration of the configured actions and the current voice
// shortcut, the temporary keyboard layers (voice process, voice result), the hand-over
// of decisions to the action flows, and the shortcut module's commands and set-up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/shortcut_actions/actions.h"
#include "app_lib/shortcut_core/runtime.h"
#include "base/error.h"

namespace platform {
class GlobalShortcuts;
class PhysicalKeyState;
}  // namespace platform

namespace app_lib {
struct AppOptions;
namespace ipc {
class CommandTable;
}  // namespace ipc
}  // namespace app_lib

namespace app_lib::shortcut {

// Control+Shift+Space: the common Linux desktops, window managers and input method
// frameworks bind none by default (Super+Space and Shift+Super+Space switch input sources).
inline constexpr std::string_view kDefaultVoiceShortcut = "Ctrl+Shift+Space";
inline constexpr std::string_view kVoiceShortcutKey = "voice_shortcut";
inline constexpr std::string_view kVoiceActivationModeKey = "voice_shortcut_activation_mode";
// The id under which the current voice shortcut runs as an action.
inline constexpr std::string_view kVoiceShortcutActionId = "voice";

using VoiceResultLayerRevision = std::uint64_t;

// The current voice shortcut and its activation mode; managed state.
struct VoiceShortcutState {
  mutable std::mutex mu;
  std::string shortcut{kDefaultVoiceShortcut};
  VoiceShortcutActivationMode mode = VoiceShortcutActivationMode::LongPress;
};

// The action the voice shortcut runs: dictation into the focused input.
[[nodiscard]] ShortcutAction voice_shortcut_action(std::string shortcut, VoiceShortcutActivationMode mode);

// Forwards decisions to the action flows once they are installed; until then every
// decision is refused: logged at warning, and a started gate is finished at once so
// no process is left hanging. Managed state. Thread-safe.
class ActionFlowsSlot final : public ProcessDecisionHandler {
 public:
  void install(std::shared_ptr<ProcessDecisionHandler> flows);
  void handle_process_decision(const ShortcutProcessDecision& decision, std::optional<ShortcutGateToken> token,
                               std::optional<VoiceSurfaceRevision> surface) override;

 private:
  std::mutex mu_;
  std::shared_ptr<ProcessDecisionHandler> flows_;
};

enum class RegistrationKind : std::uint8_t { Action, VoiceProcessLayer, VoiceResultLayer };

// The shortcut registry over the platform's global-shortcut service: which text is
// registered for what. Two locks, always taken in this order: the reconcile lock (one
// reconcile or layer change at a time), then the registry lock (the table). Platform
// calls happen under the reconcile lock only, except a registration with a service whose
// registrations wait on the user (the desktop portal's dialog, up to a minute): its text
// is held in the table as binding while both locks are let go, so that every other
// shortcut operation goes on meanwhile, and the answer is applied under them. What
// changed meanwhile wins: a binding text another operation removed is withdrawn (bound
// after all, it is unregistered at once), unless an operation wants it again before the
// answer; a reconcile that started meanwhile supersedes the one that waited, which stops;
// a layer registration stops when its gate closed (voice process) or the layers were
// released (voice result) meanwhile. Thread-safe; managed state.
class ShortcutRegistry {
 public:
  ShortcutRegistry(std::shared_ptr<platform::GlobalShortcuts> service, std::shared_ptr<ShortcutRuntime> runtime);
  // Unregisters everything it registered, so the service never calls a destroyed registry;
  // waits for registrations that are binding (bounded by the service's own bound).
  ~ShortcutRegistry();
  ShortcutRegistry(const ShortcutRegistry&) = delete;
  ShortcutRegistry& operator=(const ShortcutRegistry&) = delete;

  // Brings the action registrations in line with `actions` (the voice shortcut's action
  // first): invalid actions and actions whose shortcut is already taken are skipped and
  // logged, stale registrations removed. Never fails; refusals are logged.
  void reconcile(const std::vector<ShortcutAction>& actions);

  // The voice-process layer: Enter and Escape while a shortcut voice process runs.
  [[nodiscard]] base::Status register_voice_process_layer();
  // The same, only while `wanted` (asked under the reconcile lock, which every layer
  // release takes) answers true; nothing registered is no error.
  [[nodiscard]] base::Status register_voice_process_layer_if(const std::function<bool()>& wanted);
  // The voice-result layer (Enter, Escape, and Up/Down when `navigation`); its new revision.
  [[nodiscard]] VoiceResultLayerRevision register_voice_result_layer(bool navigation);
  // Takes back the registration that answered `revision` while it is still the layer's
  // last change: keys it added are unregistered, keys it took over from the voice-process
  // layer go back to that layer, and the revision is the one before. False (nothing
  // touched) when the layer changed since.
  [[nodiscard]] bool withdraw_voice_result_layer(VoiceResultLayerRevision revision);
  // Removes both temporary layers. Error: "voice-result keyboard fallbacks remain
  // registered: <names joined by ", ">".
  [[nodiscard]] base::Result<VoiceResultLayerRevision> unregister_voice_process_keyboard_fallbacks_inner(
      std::optional<VoiceResultLayerRevision> expected);
  // (owned, current revision): owned when the registered voice-result layer has the
  // expected revision, or when none is registered and none is expected.
  [[nodiscard]] std::pair<bool, std::optional<VoiceResultLayerRevision>> capture_voice_result_keyboard_layer_revision(
      std::optional<VoiceResultLayerRevision> expected) const;
  [[nodiscard]] bool voice_result_keyboard_layer_is_released(VoiceResultLayerRevision revision) const;
  // The same two answers for a caller inside with_shortcut_reconcile_lock (the registry
  // lock is held, so they read the table directly).
  [[nodiscard]] bool voice_result_keyboard_layer_is_released_locked(VoiceResultLayerRevision revision) const;
  [[nodiscard]] bool voice_result_keyboard_layer_absent_locked() const { return !voice_result_registered_; }
  // The texts of the temporary layers' shortcuts still registered, in text order (for a
  // caller inside with_shortcut_reconcile_lock).
  [[nodiscard]] std::vector<std::string> temporary_shortcuts_locked() const;
  // Whether a shortcut key of ours is down and holds the keyboard until it is up: a key
  // posted meanwhile would come back to us (a delivery that Enter's press started waits
  // for Enter to be up). Takes no lock.
  [[nodiscard]] bool shortcut_key_holds_keyboard() const;
  // Runs `body` holding the reconcile lock and then the registry lock.
  template <class F>
  auto with_shortcut_reconcile_lock(F&& body) {
    if (before_reconcile_lock_) before_reconcile_lock_();
    std::lock_guard reconcile(reconcile_mu_);
    std::lock_guard table(mu_);
    return body();
  }
  // Runs `hook` each time with_shortcut_reconcile_lock is about to take the locks: a test
  // registers a layer there to race the guarded step. Set before other threads use it.
  void set_before_reconcile_lock(std::function<void()> hook) { before_reconcile_lock_ = std::move(hook); }

  // Registered texts with their kinds, in text order.
  [[nodiscard]] std::vector<std::pair<std::string, RegistrationKind>> registrations() const;
  // The action registered under `shortcut`.
  [[nodiscard]] std::optional<ShortcutAction> action_for(std::string_view shortcut) const;

 private:
  struct Entry {
    RegistrationKind kind = RegistrationKind::Action;
    ShortcutAction action;  // for Action entries
    std::uint64_t binding = 0;  // the bind waiting for the service's answer, if any
    bool withdrawn = false;     // while binding: no longer wanted
  };
  // Registers `shortcut` for `entry` (the caller holds `reconcile`, which a registration
  // that waits on the user lets go meanwhile). An entry held withdrawn while binding is
  // taken back for `entry` instead.
  [[nodiscard]] base::Status add(const std::string& shortcut, Entry entry, std::unique_lock<std::mutex>& reconcile);
  // Unregisters `text` and removes its entry (under the reconcile lock); one still
  // binding is only withdrawn. False when the service refused (logged with `what`; the
  // entry stays unless `drop_on_failure`).
  bool remove(const std::string& text, std::string_view what, bool drop_on_failure);
  [[nodiscard]] base::Status remove_kind(RegistrationKind kind);
  void on_event(const std::string& shortcut, bool pressed);
  // The entry of `text` that counts as registered (a withdrawn one does not).
  [[nodiscard]] const Entry* live_locked(std::string_view text) const;

  std::shared_ptr<platform::GlobalShortcuts> service_;
  std::weak_ptr<ShortcutRuntime> runtime_;
  std::mutex reconcile_mu_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  // Under the reconcile lock: binds waiting for the service (the destructor waits for
  // them), the last bind's id, and the counts a waiting operation compares on its return.
  std::condition_variable binds_done_;
  int binds_waiting_ = 0;
  std::uint64_t last_bind_ = 0;
  std::uint64_t reconciles_ = 0;
  std::uint64_t layer_releases_ = 0;
  bool closing_ = false;
  VoiceResultLayerRevision voice_result_revision_ = 0;
  bool voice_result_registered_ = false;
  // What the last voice-result registration changed, for its withdrawal.
  struct ResultRegistration {
    VoiceResultLayerRevision revision = 0;
    VoiceResultLayerRevision previous_revision = 0;
    bool previously_registered = false;
    std::vector<std::string> added;
    std::vector<std::string> taken_over;
  };
  std::optional<ResultRegistration> last_result_registration_;
  std::function<void()> before_reconcile_lock_;
};

// The platform services the module runs on.
struct ShortcutPlatform {
  std::shared_ptr<platform::GlobalShortcuts> shortcuts;
  std::shared_ptr<platform::PhysicalKeyState> key_state;
  bool start_watchdog = true;  // tests drive the watchdog themselves
};

// Registers every configured action (and the voice shortcut) again from managed state.
[[nodiscard]] base::Status register_all_shortcuts(const AppHandle& app);
// A press (true) or release of `action` from a device input monitor.
void handle_shortcut_action_input(const AppHandle& app, const ShortcutAction& action, bool pressed);
[[nodiscard]] base::Status register_voice_process_keyboard_layer(const AppHandle& app);
[[nodiscard]] VoiceResultLayerRevision register_voice_result_keyboard_fallbacks(const AppHandle& app,
                                                                               bool navigation = false);

// Commands: get_shortcut_actions, save_shortcut_actions {actions}, get_voice_shortcut,
// set_voice_shortcut {shortcut, activationMode}.
void register_shortcut_commands(ipc::CommandTable& table);

// The module: manages the action list, voice shortcut, runtime, registry and the
// action-flows slot, installs the process-wide runtime, registers the commands and
// fills the set-up steps "current_shortcut_and_activation_mode" and "shortcut_actions".
void register_shortcut_module(AppOptions& options, ShortcutPlatform platform);

// The module path other subsystems name this by.
namespace registry {
using shortcut::register_all_shortcuts;
}  // namespace registry

}  // namespace app_lib::shortcut
