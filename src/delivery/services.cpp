// The delivery services bundle and the calls to the neighbours through it, the bounded
// main-thread dispatch, the layer service over the shortcut registry, the stand-ins of
// neighbours not built yet, and the module.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/delivery/services.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_lib/app_handle.h"
#include "app_lib/delivery/confirmation.h"
#include "app_lib/delivery/delivery_profile.h"
#include "app_lib/delivery/neighbours.h"
#include "app_lib/delivery/outcome.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/simulated_typing.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/run.h"
#include "app_lib/shortcut_core/registry.h"
#include "base/check.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "murmex_desktop/desktop_focus.h"
#include "platform/clipboard.h"
#include "platform/desktop_focus.h"
#include "platform/input_synthesis.h"
#include "platform/key_events.h"
#include "platform/main_thread.h"
#include "platform/url_opener.h"

namespace app_lib::delivery {

namespace {

std::mutex& services_mu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<DeliveryServices>& services_slot() {
  static std::shared_ptr<DeliveryServices> slot;
  return slot;
}

// Stops a finishing step that calls back into the shortcut locks it runs inside.
class LockCheckedLayer final : public VoiceResultLayerService {
 public:
  explicit LockCheckedLayer(std::shared_ptr<VoiceResultLayerService> inner) : inner_(std::move(inner)) {}
  [[nodiscard]] const std::shared_ptr<VoiceResultLayerService>& inner() const { return inner_; }

  LayerRevision register_voice_result_keyboard_fallbacks(const AppHandle& app) override {
    lock_check::outside_finishing_step("register_voice_result_keyboard_fallbacks");
    return inner_->register_voice_result_keyboard_fallbacks(app);
  }
  void withdraw_voice_result_keyboard_fallbacks(LayerRevision revision) override {
    lock_check::outside_finishing_step("withdraw_voice_result_keyboard_fallbacks");
    inner_->withdraw_voice_result_keyboard_fallbacks(revision);
  }
  std::pair<bool, LayerRevision> capture_voice_result_keyboard_layer_revision(LayerRevision expected) override {
    lock_check::outside_finishing_step("capture_voice_result_keyboard_layer_revision");
    return inner_->capture_voice_result_keyboard_layer_revision(expected);
  }
  bool voice_result_keyboard_layer_is_released(LayerRevision revision) override {
    lock_check::outside_finishing_step("voice_result_keyboard_layer_is_released");
    return inner_->voice_result_keyboard_layer_is_released(revision);
  }
  LayerRelease unregister_voice_process_keyboard_fallbacks_inner(bool release, LayerRevision revision) override {
    lock_check::outside_finishing_step("unregister_voice_process_keyboard_fallbacks_inner");
    return inner_->unregister_voice_process_keyboard_fallbacks_inner(release, revision);
  }
  bool holds_enter() override {
    lock_check::outside_finishing_step("holds_enter");
    return inner_->holds_enter();
  }
  bool shortcut_key_holds_keyboard() override { return inner_->shortcut_key_holds_keyboard(); }
  base::Status with_voice_result_keyboard_layer_release(LayerRevision revision, bool require_common_key_released,
                                                        const std::function<base::Status()>& body) override {
    lock_check::outside_finishing_step("with_voice_result_keyboard_layer_release");
    return inner_->with_voice_result_keyboard_layer_release(revision, require_common_key_released, body);
  }

 private:
  std::shared_ptr<VoiceResultLayerService> inner_;
};

}  // namespace

void install_delivery_services(std::shared_ptr<DeliveryServices> services) {
  if (services && services->layer && !std::dynamic_pointer_cast<LockCheckedLayer>(services->layer)) {
    services->layer = std::make_shared<LockCheckedLayer>(std::move(services->layer));
  }
  std::lock_guard lock(services_mu());
  services_slot() = std::move(services);
}

DeliveryServices& delivery_services() {
  std::shared_ptr<DeliveryServices> services;
  {
    std::lock_guard lock(services_mu());
    services = services_slot();
  }
  base::check(services != nullptr, "delivery services used before they were installed");
  return *services;  // the slot keeps it alive until replaced
}

base::Result<bool> dismiss_with_reason(const AppHandle& app, VoiceSurfaceRevision surface,
                                       CompanionSurfaceDismissReason reason) {
  return delivery_services().action_flows->dismiss_with_reason(app, surface, reason);
}
void emit_voice_done_to_active_target(const AppHandle& app, std::string_view text, VoiceSurfaceRevision surface) {
  delivery_services().action_flows->emit_voice_done_to_active_target(app, text, surface);
}
void apply_idle_backlight_after_voice_flow_exit(const AppHandle& app, VoiceSurfaceRevision surface) {
  if (const auto& keyboard = delivery_services().keyboard) keyboard->apply_idle_backlight_after_voice_flow_exit(app, surface);
}
void hide_floater_for_voice_surface(const AppHandle& app, VoiceSurfaceRevision surface) {
  lock_check::outside_finishing_step("hide_floater_for_voice_surface");  // releasing the gate takes the shortcut locks
  delivery_services().companion->hide_floater_for_voice_surface(app, surface);
}

std::chrono::milliseconds main_thread_wait_limit(const AppHandle& app) {
  if (auto fixed = delivery_services().main_thread_wait_limit) return *fixed;
  return main_thread_wait_setting(app);
}

base::Status run_on_main_thread_bounded(const AppHandle& app, std::string_view label,
                                        std::function<base::Status()> work) {
  return app_lib::run_on_main_thread_bounded(app, label, main_thread_wait_limit(app), std::move(work));
}

base::Status VoiceSessionServices::type_text_blocking(const AppHandle& app, std::string text) {
  auto typed = app.runtime().spawn(type_text_via_simulated_input(app, std::move(text))).blocking_join();
  if (!typed) return base::fail("type text via input simulation", typed.error().message);
  return std::move(*typed);
}

namespace {

// The voice session's profile catalog, plans and typing.
class SessionVoiceServices final : public VoiceSessionServices {
 public:
  std::optional<DeliveryProfileContext> select_delivery_profile_for_app(
      const AppHandle& app, const std::optional<FocusedAppProfileContext>& focused_app) override {
    return voice_delivery_profiles::select_delivery_profile_for_app(&app, focused_app);
  }
  DeliveryPlan plan_for_text(const std::optional<DeliveryProfileContext>& profile, std::string_view text) override {
    return voice_delivery_profiles::plan_for_text(profile, text);
  }
  boost::asio::awaitable<base::Status> type_text_via_simulated_input(const AppHandle& app, std::string text) override {
    co_return co_await voice_input::type_text_via_simulated_input(app, std::move(text));
  }
  base::Status type_text_blocking(const AppHandle& app, std::string text) override {
    return voice_input::type_text_via_simulated_input_blocking(app, std::move(text));
  }
};

constexpr std::string_view kOwnershipChangedBeforeEnter = "voice-result keyboard fallback ownership changed before Enter";

// No registry (the shortcut module is not set up): nothing is ever registered.
class NoRegistryLayer {
 public:
  static std::pair<bool, LayerRevision> capture(LayerRevision expected) { return {!expected.has_value(), std::nullopt}; }
  static bool is_released(LayerRevision revision) { return !revision.has_value(); }
  static LayerRelease unregister(LayerRevision revision) {
    if (revision) return {LayerRelease::Kind::OwnershipChanged, std::nullopt, {}};
    return {LayerRelease::Kind::Released, std::nullopt, {}};
  }
};

// Over the application's shortcut registry, looked up on every call. The registry takes
// its own locks inside each call; the Enter's ownership check runs under the shortcut
// locks it holds for the guarded step, so no registration slips in between.
class RegistryLayerService final : public VoiceResultLayerService {
 public:
  explicit RegistryLayerService(AppHandle app) : app_(std::move(app)) {}

  LayerRevision register_voice_result_keyboard_fallbacks(const AppHandle& app) override {
    if (!app_.try_state<shortcut::ShortcutRegistry>()) return std::nullopt;  // nothing can be registered
    return shortcut::register_voice_result_keyboard_fallbacks(app);
  }
  void withdraw_voice_result_keyboard_fallbacks(LayerRevision revision) override {
    auto registry = app_.try_state<shortcut::ShortcutRegistry>();
    if (registry && revision) (void)registry->withdraw_voice_result_layer(*revision);
  }
  std::pair<bool, LayerRevision> capture_voice_result_keyboard_layer_revision(LayerRevision expected) override {
    auto registry = app_.try_state<shortcut::ShortcutRegistry>();
    if (!registry) return NoRegistryLayer::capture(expected);
    return registry->capture_voice_result_keyboard_layer_revision(expected);
  }
  bool voice_result_keyboard_layer_is_released(LayerRevision revision) override {
    auto registry = app_.try_state<shortcut::ShortcutRegistry>();
    if (!registry) return NoRegistryLayer::is_released(revision);
    if (!revision) return registry->capture_voice_result_keyboard_layer_revision(std::nullopt).first;
    return registry->voice_result_keyboard_layer_is_released(*revision);
  }
  LayerRelease unregister_voice_process_keyboard_fallbacks_inner(bool, LayerRevision revision) override {
    auto registry = app_.try_state<shortcut::ShortcutRegistry>();
    if (!registry) return NoRegistryLayer::unregister(revision);
    const bool ours = voice_result_keyboard_layer_is_released(revision) ||
                      (revision && registry->capture_voice_result_keyboard_layer_revision(revision).first);
    if (!ours) return {LayerRelease::Kind::OwnershipChanged, std::nullopt, {}};
    auto released = registry->unregister_voice_process_keyboard_fallbacks_inner(revision);
    if (!released) return {LayerRelease::Kind::Failed, revision, released.error()};
    if (revision && *released != *revision + 1) return {LayerRelease::Kind::OwnershipChanged, std::nullopt, {}};
    return {LayerRelease::Kind::Released, *released, {}};
  }
  bool holds_enter() override {
    auto registry = app_.try_state<shortcut::ShortcutRegistry>();
    if (!registry) return false;
    return registry->with_shortcut_reconcile_lock([&] {
      const auto held = registry->temporary_shortcuts_locked();
      return std::ranges::find(held, std::string_view("Enter")) != held.end();
    });
  }
  bool shortcut_key_holds_keyboard() override {
    auto registry = app_.try_state<shortcut::ShortcutRegistry>();
    return registry && registry->shortcut_key_holds_keyboard();
  }
  // With `require_common_key_released`, Enter is not posted while a temporary layer (a new
  // dictation's voice-process layer) still holds Enter as our own global shortcut: the
  // key would come back to us instead of reaching the target. Without a registry nothing
  // can hold it.
  base::Status with_voice_result_keyboard_layer_release(LayerRevision revision, bool require_common_key_released,
                                                        const std::function<base::Status()>& body) override {
    auto registry = app_.try_state<shortcut::ShortcutRegistry>();
    if (!registry) {
      if (!NoRegistryLayer::is_released(revision)) return base::fail(std::string(kOwnershipChangedBeforeEnter));
      std::lock_guard lock(fallback_mu_);
      return body();
    }
    return registry->with_shortcut_reconcile_lock([&]() -> base::Status {
      const bool released = revision ? registry->voice_result_keyboard_layer_is_released_locked(*revision)
                                     : registry->voice_result_keyboard_layer_absent_locked();
      if (!released) return base::fail(std::string(kOwnershipChangedBeforeEnter));
      if (require_common_key_released) {
        const auto held = registry->temporary_shortcuts_locked();
        if (std::ranges::find(held, std::string_view("Enter")) != held.end()) {
          return base::fail(fmt::format("Murmex common-key shortcut remains registered before Enter: {}",
                                        fmt::join(held, ", ")));
        }
      }
      return body();
    });
  }

 private:
  AppHandle app_;
  std::mutex fallback_mu_;
};

}  // namespace

std::shared_ptr<VoiceSessionServices> voice_session_services() {
  return std::make_shared<SessionVoiceServices>();
}
std::shared_ptr<VoiceResultLayerService> shortcut_registry_layer_service(const AppHandle& app) {
  return std::make_shared<RegistryLayerService>(app);
}

void register_delivery_module(AppOptions& options, DeliveryServices platform_parts) {
  options.modules.push_back([parts = std::move(platform_parts)](const AppHandle& app) {
    auto services = std::make_shared<DeliveryServices>(parts);
    if (!services->focus) services->focus = murmex_desktop::system_desktop_focus();
    if (!services->injection_host.desktop) {
      services->injection_host = murmex_text_injection::with_desktop_focus(services->injection_host, services->focus);
    }
    if (!services->synthesis) services->synthesis = platform::system_input_synthesis();
    if (!services->clipboard) services->clipboard = platform::system_clipboard();
    if (!services->keys) services->keys = platform::system_key_event_poster();
    if (!services->urls) services->urls = platform::system_url_opener();
    if (!services->layer) services->layer = shortcut_registry_layer_service(app);
    if (!services->voice_session) services->voice_session = voice_session_services();
    if (!services->action_flows) services->action_flows = unavailable_action_flow_services();
    base::check(services->companion != nullptr, "delivery needs the companion window's services");
    base::check(services->sessions != nullptr, "delivery needs the session location's revalidation");
    install_delivery_services(std::move(services));
    install_pending_delivery_start_guard(app);
    if (auto table = app.try_state<ipc::CommandTable>()) register_delivery_commands(*table);
  });
}

}  // namespace app_lib::delivery
