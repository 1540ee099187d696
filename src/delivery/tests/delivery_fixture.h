// Shared by the delivery tests: a runtime on a manual clock, a real main-loop thread, the
// recording desktop fakes, a scripted voice-result layer, voice session and session
// revalidation, and a driver that runs a delivery while moving the clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "../../tests/app_fixture.h"
#include "app_lib/app_handle.h"
#include "app_lib/delivery/agent_attempt.h"
#include "app_lib/delivery/neighbours.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/services.h"
#include "app_lib/session_location/voice.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "platform/fake/desktop_families.h"
#include "platform/fake/desktop_input.h"
#include "platform/fake/main_loop_thread.h"
#include "platform/fake/permissions.h"
#include "platform/main_thread.h"

namespace app_lib::delivery::test {

using namespace std::chrono_literals;

// The voice-result layer as the shortcut registry keeps it: a revision counter and
// whether the layer's shortcuts are registered.
class FakeLayer final : public VoiceResultLayerService {
 public:
  // Registers the layer; its new revision.
  VoiceResultLayerRevision register_layer() {
    std::lock_guard lock(mu_);
    registered_ = true;
    return ++revision_;
  }
  void fail_unregister(std::optional<std::string> message) {
    std::lock_guard lock(mu_);
    unregister_error_ = std::move(message);
  }
  // Runs when the release check passes, inside the locks (tests change state there).
  std::function<void()> inside_release;
  [[nodiscard]] bool registered() const {
    std::lock_guard lock(mu_);
    return registered_;
  }
  [[nodiscard]] VoiceResultLayerRevision revision() const {
    std::lock_guard lock(mu_);
    return revision_;
  }

  LayerRevision register_voice_result_keyboard_fallbacks(const AppHandle&) override {
    std::lock_guard lock(mu_);
    last_ = Registration{revision_ + 1, revision_, registered_};
    registered_ = true;
    return ++revision_;
  }
  void withdraw_voice_result_keyboard_fallbacks(LayerRevision revision) override {
    std::lock_guard lock(mu_);
    if (!revision || !last_ || last_->revision != *revision || revision_ != *revision) return;
    revision_ = last_->previous;
    registered_ = last_->was_registered;
    last_.reset();
  }
  std::pair<bool, LayerRevision> capture_voice_result_keyboard_layer_revision(LayerRevision expected) override {
    std::lock_guard lock(mu_);
    const LayerRevision current = registered_ ? LayerRevision(revision_) : std::nullopt;
    return {registered_ ? expected == current : !expected.has_value(), current};
  }
  // The fake has no voice-process layer: nothing of ours holds Enter.
  bool holds_enter() override { return false; }
  // Whether a shortcut key of ours holds the keyboard: the desktop's answer where a test
  // gives one, else never.
  std::function<bool()> keyboard_held;
  bool shortcut_key_holds_keyboard() override { return keyboard_held && keyboard_held(); }
  bool voice_result_keyboard_layer_is_released(LayerRevision revision) override {
    std::lock_guard lock(mu_);
    return released_locked(revision);
  }
  LayerRelease unregister_voice_process_keyboard_fallbacks_inner(bool, LayerRevision revision) override {
    std::lock_guard lock(mu_);
    if (revision ? *revision != revision_ : registered_) return {LayerRelease::Kind::OwnershipChanged, {}, {}};
    if (unregister_error_) return {LayerRelease::Kind::Failed, revision, *unregister_error_};
    registered_ = false;
    return {LayerRelease::Kind::Released, ++revision_, {}};
  }
  base::Status with_voice_result_keyboard_layer_release(LayerRevision revision, bool,
                                                        const std::function<base::Status()>& body) override {
    std::lock_guard lock(mu_);
    if (!released_locked(revision)) return base::fail("voice-result keyboard fallback ownership changed before Enter");
    return body();
  }

 private:
  bool released_locked(LayerRevision revision) const {
    if (registered_) return false;
    return !revision || *revision == revision_;
  }
  struct Registration {
    VoiceResultLayerRevision revision, previous;
    bool was_registered;
  };
  mutable std::mutex mu_;
  VoiceResultLayerRevision revision_ = 0;
  bool registered_ = false;
  std::optional<Registration> last_;
  std::optional<std::string> unregister_error_;
};

// The action flows, keyboard management and companion window as recorders: every call in
// order, one line each ("dismiss 3 escape", "voice-done 3 text", "backlight 3", "hide 3").
// The backlight counts once per surface and hiding releases the surface's gate first, as
// their owners do.
class NeighbourRecorder final : public ShortcutActionFlowServices,
                                public KeyboardManagementServices,
                                public CompanionWindowServices {
 public:
  base::Result<bool> dismiss_answer{false};

  base::Result<bool> dismiss_with_reason(const AppHandle&, VoiceSurfaceRevision surface,
                                         CompanionSurfaceDismissReason reason) override {
    record("dismiss " + surface.as_wire() + " " + std::string(wire_name(reason)));
    return dismiss_answer;
  }
  void emit_voice_done_to_active_target(const AppHandle&, std::string_view text, VoiceSurfaceRevision surface) override {
    record("voice-done " + surface.as_wire() + " " + std::string(text));
  }
  void apply_idle_backlight_after_voice_flow_exit(const AppHandle&, VoiceSurfaceRevision surface) override {
    if (once_.first(surface)) record("backlight " + surface.as_wire());
  }
  void hide_floater_for_voice_surface(const AppHandle&, VoiceSurfaceRevision surface) override {
    if (release_gate_before_hiding_floater(surface)) record("hide " + surface.as_wire());
  }
  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  [[nodiscard]] std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  SurfaceOnce once_;
};

class ScriptedVoiceSession final : public VoiceSessionServices {
 public:
  std::optional<DeliveryProfileContext> profile;
  std::function<DeliveryPlan(const std::optional<DeliveryProfileContext>&, std::string_view)> plan;
  std::optional<std::string> type_error;
  std::function<void()> on_type;
  std::vector<std::string> typed;

  std::optional<DeliveryProfileContext> select_delivery_profile_for_app(
      const AppHandle&, const std::optional<FocusedAppProfileContext>&) override {
    return profile;
  }
  DeliveryPlan plan_for_text(const std::optional<DeliveryProfileContext>& p, std::string_view text) override {
    if (plan) return plan(p, text);
    return DeliveryPlan{{DeliveryPlanStep{DeliveryPlanStep::Kind::InsertText, std::string(text), {}}},
                        p ? std::optional(p->id) : std::nullopt};
  }
  boost::asio::awaitable<base::Status> type_text_via_simulated_input(const AppHandle&, std::string text) override {
    if (type_error) co_return base::fail(*type_error);
    if (on_type) on_type();
    typed.push_back(std::move(text));
    co_return base::Status{};
  }
};

class ScriptedSessions final : public SessionDeliveryServices {
 public:
  SessionRevalidation answer{std::string("Session delivery route is no longer available")};
  std::vector<SessionDeliveryLease> asked;
  boost::asio::awaitable<SessionRevalidation> revalidate_session_delivery(const AppHandle&,
                                                                         const SessionDeliveryLease& lease) override {
    asked.push_back(lease);
    co_return answer;
  }
  // The session location's own injection into the pane.
  boost::asio::awaitable<base::Status> inject_direct_session_text(const AppHandle& app,
                                                                  murmex_text_injection::types::TuiTarget pane,
                                                                  std::string text) override {
    auto injecting = session_location::voice::inject_direct_session_text(app, std::move(pane), std::move(text));
    co_return co_await std::move(injecting);
  }
};

using platform::fake::MainLoopThread;

inline platform::FocusedApp mac_app(std::string bundle, std::uint32_t pid, std::string name = "App",
                                    std::optional<std::string> exe = std::nullopt) {
  return platform::FocusedApp{"macOS", std::move(bundle), std::move(exe), std::move(name), pid};
}
inline platform::TextInputFocusSnapshot focused_input(platform::FocusedApp app, bool focused = true,
                                                      std::optional<std::string> value = std::nullopt) {
  auto pid = app.process_id;
  return platform::TextInputFocusSnapshot{std::move(app), pid, focused, "AXTextArea", std::nullopt, std::move(value)};
}

class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest() {
    services->focus = focus;
    services->clipboard = clipboard;
    services->keys = keys;
    permissions->set_status(platform::Permission::Accessibility, platform::PermissionStatus::Granted);
    services->synthesis = synthesis;
    services->urls = urls;
    services->layer = layer;
    services->voice_session = voice;
    services->sessions = sessions;
    services->action_flows = neighbours;
    services->keyboard = neighbours;
    services->companion = neighbours;
    services->main_thread_wait_limit = 5s;
    install_delivery_services(services);
    testing::reset_delivery_runtime();
    testing::reset_agent_delivery_registry();
  }
  ~DeliveryTest() override {
    rt.shutdown();
    install_delivery_services(nullptr);
  }

  // Runs `task` to its end, moving the clock 1 ms at a time whenever a timer waits.
  template <class T>
  T drive(boost::asio::awaitable<T> task) {
    auto handle = rt.spawn(std::move(task));
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!handle.is_finished()) {
      EXPECT_LT(std::chrono::steady_clock::now(), give_up) << "delivery did not finish";
      if (std::chrono::steady_clock::now() > give_up) break;
      if (clock->pending() > 0) {
        clock->advance(1ms);
      } else {
        std::this_thread::yield();
      }
    }
    auto outcome = handle.blocking_join();
    if (!outcome) base::panic("delivery task failed: " + outcome.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome);
  }
  // Milliseconds since the start of the test's clock.
  [[nodiscard]] std::chrono::milliseconds ms(std::chrono::steady_clock::time_point at) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - start);
  }

  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  base::rt::Runtime rt{base::rt::RuntimeOptions{.worker_threads = 2, .clock = clock}};
  const std::chrono::steady_clock::time_point start = clock->now();
  app_lib::testing::TempHome home;
  MainLoopThread main_loop;
  std::shared_ptr<platform::fake::FakeWindows> fake_windows = std::make_shared<platform::fake::FakeWindows>();
  std::shared_ptr<WindowHost> windows = std::make_shared<PlatformWindowHost>(fake_windows);
  AppHandle app{AppParts{.paths = home.paths(), .paths_error = {}, .windows = windows, .runtime = &rt,
                         .main_thread = main_loop.loop()}};
  platform::fake::NowFn now = [c = clock] { return c->now(); };
  std::shared_ptr<platform::fake::FakeDesktopFocus> focus = std::make_shared<platform::fake::FakeDesktopFocus>();
  std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>(now);
  std::shared_ptr<platform::fake::FakeKeyEventPoster> keys = std::make_shared<platform::fake::FakeKeyEventPoster>(now);
  // The Apple Notes hotkeys go through input synthesis, trusted for Accessibility.
  std::shared_ptr<platform::fake::FakePermissions> permissions = std::make_shared<platform::fake::FakePermissions>();
  std::shared_ptr<platform::fake::FakeInputSynthesis> synthesis =
      std::make_shared<platform::fake::FakeInputSynthesis>(permissions, now);
  std::shared_ptr<platform::fake::FakeUrlOpener> urls = std::make_shared<platform::fake::FakeUrlOpener>();
  std::shared_ptr<FakeLayer> layer = std::make_shared<FakeLayer>();
  std::shared_ptr<ScriptedVoiceSession> voice = std::make_shared<ScriptedVoiceSession>();
  std::shared_ptr<ScriptedSessions> sessions = std::make_shared<ScriptedSessions>();
  std::shared_ptr<NeighbourRecorder> neighbours = std::make_shared<NeighbourRecorder>();
  std::shared_ptr<DeliveryServices> services = std::make_shared<DeliveryServices>();
};

}  // namespace app_lib::delivery::test
