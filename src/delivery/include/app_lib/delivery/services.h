// What delivery reaches outside itself, gathered in one process-wide bundle: the desktop
// input families, the voice-result keyboard layer of the shortcut registry, the voice
// session's profiles, plans and typing, the agent runtime's session revalidation, the
// terminal injection host and the bound on main-thread waits. Also the module's
// registration and the bounded main-thread dispatch.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/neighbours.h"
#include "app_lib/delivery/types.h"
#include "app_lib/main_thread_wait.h"
#include "base/error.h"
#include "murmex_text_injection/host.h"
#include "murmex_text_injection/types.h"

namespace platform {
class Clipboard;
class DesktopFocus;
class InputSynthesis;
class KeyEventPoster;
class UrlOpener;
}  // namespace platform

namespace app_lib::delivery {
class ShortcutActionFlowServices;
class KeyboardManagementServices;
class CompanionWindowServices;
}  // namespace app_lib::delivery

namespace app_lib {
struct AppOptions;
}  // namespace app_lib

namespace app_lib::delivery {

// The answer of a conditional release of the voice-process keyboard layers.
struct LayerRelease {
  enum class Kind : std::uint8_t { Released, OwnershipChanged, Failed };
  Kind kind = Kind::Released;
  LayerRevision revision{};  // Released: the new one; Failed: the one reached
  std::string message{};     // Failed
};

// The voice-result keyboard layer as delivery sees it. Thread-safe. Lock order: the
// reconcile lock, then the registry lock; `with_voice_result_keyboard_layer_release`
// holds both while its body runs, so the body must not call back into this service.
class VoiceResultLayerService {
 public:
  virtual ~VoiceResultLayerService() = default;
  // Registers the temporary voice-result layer (the keys that confirm, copy or cancel a
  // pending result); its new revision, none when there is no registry to register into.
  [[nodiscard]] virtual LayerRevision register_voice_result_keyboard_fallbacks(const AppHandle& app) = 0;
  // Takes back the registration that answered `revision` (a result that was not staged
  // after all) while it is still the layer's last change, leaving every layer it did not
  // register as it was; nothing when the layer changed since.
  virtual void withdraw_voice_result_keyboard_fallbacks(LayerRevision revision) = 0;
  // (owned, current): owned when the registered layer has the expected revision, or
  // when none is registered and none is expected.
  [[nodiscard]] virtual std::pair<bool, LayerRevision> capture_voice_result_keyboard_layer_revision(
      LayerRevision expected) = 0;
  // True when the layer of `revision` is gone: the revision is still the registry's and no
  // voice-result shortcut is registered (none: no voice-result shortcut is registered).
  [[nodiscard]] virtual bool voice_result_keyboard_layer_is_released(LayerRevision revision) = 0;
  // Removes the temporary voice layers when `revision` is still the registry's.
  [[nodiscard]] virtual LayerRelease unregister_voice_process_keyboard_fallbacks_inner(bool release,
                                                                                    LayerRevision revision) = 0;
  // True while a temporary layer of ours (a running dictation's voice-process layer) holds
  // Enter as a global shortcut: an Enter posted now would come back to us.
  [[nodiscard]] virtual bool holds_enter() = 0;
  // True while a shortcut key of ours that is down holds the keyboard (X11: the active
  // grab of a grabbed key, from its press to its release): a key posted now would come
  // back to us instead of reaching the target. Takes no shortcut lock.
  [[nodiscard]] virtual bool shortcut_key_holds_keyboard() { return false; }
  // Runs `body` holding both shortcut locks when the layer is still released at `revision`;
  // refuses with "voice-result keyboard fallback ownership changed before Enter".
  [[nodiscard]] virtual base::Status with_voice_result_keyboard_layer_release(
      LayerRevision revision, bool require_common_key_released, const std::function<base::Status()>& body) = 0;
};

// The voice session's delivery profiles, plans and simulated typing.
class VoiceSessionServices {
 public:
  virtual ~VoiceSessionServices() = default;
  // Never fails; none when no catalog assigns a profile.
  [[nodiscard]] virtual std::optional<DeliveryProfileContext> select_delivery_profile_for_app(
      const AppHandle& app, const std::optional<FocusedAppProfileContext>& focused_app) = 0;
  [[nodiscard]] virtual DeliveryPlan plan_for_text(const std::optional<DeliveryProfileContext>& profile,
                                                   std::string_view text) = 0;
  // Errors "input simulation unavailable: <cause>", "type text via input simulation: <cause>".
  [[nodiscard]] virtual boost::asio::awaitable<base::Status> type_text_via_simulated_input(const AppHandle& app,
                                                                                          std::string text) = 0;
  // The same from a blocking worker, which it holds until the text is typed; by default
  // the coroutine above, run on the runtime and waited for.
  [[nodiscard]] virtual base::Status type_text_blocking(const AppHandle& app, std::string text);
};

// The session's desktop application with a focused text input expected.
struct SessionFocusedInput {
  FocusedAppProfileContext app;
  bool accept_window_proof = false;
  // Why the text goes in without Enter (nothing shows the agent still holds that
  // terminal); none when Enter may follow.
  std::optional<std::string> without_enter{};
};
// The session's desktop application as the frontmost application.
struct SessionFrontmostApp {
  FocusedAppProfileContext app;
};
// What a revalidation answers: a refusal text, a terminal pane, or a desktop application.
using SessionRevalidation =
    std::variant<std::string, murmex_text_injection::types::TuiTarget, SessionFocusedInput, SessionFrontmostApp>;

// The agent runtime's recheck of a session route just before delivery, and the direct
// injection into the terminal pane it answers (the session location's).
class SessionDeliveryServices {
 public:
  virtual ~SessionDeliveryServices() = default;
  [[nodiscard]] virtual boost::asio::awaitable<SessionRevalidation> revalidate_session_delivery(
      const AppHandle& app, const SessionDeliveryLease& lease) = 0;
  // Types `text` into the revalidated terminal pane and submits it, on the blocking pool.
  // Error "Session delivery injection failed: <cause>".
  [[nodiscard]] virtual boost::asio::awaitable<base::Status> inject_direct_session_text(
      const AppHandle& app, murmex_text_injection::types::TuiTarget pane, std::string text) = 0;
};

// The shell's bound on main-thread waits and its settings key (app_lib/main_thread_wait.h).
using app_lib::kDefaultMainThreadWaitLimit;
using app_lib::kMainThreadWaitLimitKey;

struct DeliveryServices {
  std::shared_ptr<platform::DesktopFocus> focus;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::KeyEventPoster> keys;
  // Hotkeys of the Apple Notes steps; none: this machine's input synthesis.
  std::shared_ptr<platform::InputSynthesis> synthesis;
  std::shared_ptr<platform::UrlOpener> urls;
  std::shared_ptr<VoiceResultLayerService> layer;
  std::shared_ptr<VoiceSessionServices> voice_session;
  std::shared_ptr<SessionDeliveryServices> sessions;
  std::shared_ptr<ShortcutActionFlowServices> action_flows;
  // The idle-backlight restore after a flow; none: no keyboard is managed, nothing is restored.
  std::shared_ptr<KeyboardManagementServices> keyboard;
  std::shared_ptr<CompanionWindowServices> companion;
  murmex_text_injection::Host injection_host = murmex_text_injection::default_host();
  // The paste chord where the focus snapshot names none: Command+V, or Control+V on an
  // X11 desktop (whose snapshots name the window's own chord).
  bool paste_with_control = false;
  // Whether releasing our key layer has let go of its keys at the desktop once the release
  // returns (X11: the ungrab answered by a round trip); the Enter after it then needs no
  // settle. False: the fixed settle after the release.
  bool layer_release_done_on_return = false;
  // Fixed bound on main-thread waits; none reads the setting (default 5 s).
  std::optional<std::chrono::milliseconds> main_thread_wait_limit{};
};

// The process-wide bundle; installing replaces the previous one. The layer service is
// wrapped in the finalisation lock check. Delivery calls made
// while none is installed are programming errors.
void install_delivery_services(std::shared_ptr<DeliveryServices> services);
[[nodiscard]] DeliveryServices& delivery_services();

// The calls delivery makes to its neighbours (app_lib/delivery/neighbours.h), through the
// installed services.
[[nodiscard]] base::Result<bool> dismiss_with_reason(const AppHandle& app, VoiceSurfaceRevision surface,
                                                     CompanionSurfaceDismissReason reason);
void emit_voice_done_to_active_target(const AppHandle& app, std::string_view text, VoiceSurfaceRevision surface);
void apply_idle_backlight_after_voice_flow_exit(const AppHandle& app, VoiceSurfaceRevision surface);
void hide_floater_for_voice_surface(const AppHandle& app, VoiceSurfaceRevision surface);

// The bound on main-thread waits for `app`.
[[nodiscard]] std::chrono::milliseconds main_thread_wait_limit(const AppHandle& app);

// app_lib::run_on_main_thread_bounded within delivery's bound (main_thread_wait_limit).
[[nodiscard]] base::Status run_on_main_thread_bounded(const AppHandle& app, std::string_view label,
                                                      std::function<base::Status()> work);

// The voice session's delivery profiles, plans and typing.
[[nodiscard]] std::shared_ptr<VoiceSessionServices> voice_session_services();
// The layer service over the application's shortcut registry.
[[nodiscard]] std::shared_ptr<VoiceResultLayerService> shortcut_registry_layer_service(const AppHandle& app);

// The module: installs the bundle built from `platform_parts` (focus, clipboard, keys,
// URLs; empty members get this machine's backends) with the registry's layer service and
// the remaining stand-ins, and registers the four floater result commands. The companion
// window's services and the session location's revalidation
// (session_location::session_delivery_services) come from the caller.
void register_delivery_module(AppOptions& options, DeliveryServices platform_parts);

}  // namespace app_lib::delivery
