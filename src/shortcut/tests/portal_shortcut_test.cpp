// The shortcut module on a Wayland session: a headless sway as the compositor, the real
// desktop portal frontend on a private session bus with a scripted desktop behind it.
// The desktop's Activated and Deactivated reach the gesture runtime as X11 presses and
// releases do (the table of gesture_table.h); the "global_shortcuts" start-up entry
// names the portal with each shortcut's trigger, turns failed when the desktop closes
// the sessions and ready again once the next change binds them anew; a portal without
// GlobalShortcuts is named and claims no "ready".
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "../../tests/app_fixture.h"
#include "app_lib/desktop_backends.h"
#include "app_lib/startup_service.h"
#include "gesture_table.h"
#include "scripted_portal.h"
#include "sway_fixture.h"

namespace app_lib::shortcut {
namespace {

using namespace std::chrono_literals;
using platform::portal_testing::ScriptedPortal;
namespace wt = platform::wayland::testing;
using startup_service::StartupServiceStatus;

class PortalShortcuts : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {}
  void start_desktop(ScriptedPortal::Options options = {}) {
    auto compositor = wt::Sway::start();
    if (!compositor) {
      if (wt::skip_without_sway()) GTEST_SKIP() << compositor.error();
      FAIL() << compositor.error();
    }
    sway = std::move(*compositor);
    if (!portal.start(options)) {
      if (!portal.skip_reason().empty()) GTEST_SKIP() << portal.skip_reason();
      FAIL() << portal.error();
    }
  }
  void boot(DesktopBackends& backends) {
    AppOptions options;
    register_global_shortcuts_entry(options, backends);
    register_shortcut_module(options, ShortcutPlatform{backends.shortcuts, backends.key_state, false});
    start(std::move(options));
  }
  [[nodiscard]] std::optional<startup_service::StartupServiceSnapshot> entry(std::string_view id) const {
    return handle().state<startup_service::StartupServiceRegistry>().get(id);
  }
  // Waits (bounded) for the entry to read `status` with `message`.
  bool entry_reads(StartupServiceStatus status, const std::string& message) const {
    (void)gesture_table::wait_until([&] {
      auto e = entry("global_shortcuts");
      return e && e->status == status && e->message == message;
    });
    auto e = entry("global_shortcuts");
    EXPECT_TRUE(e && e->status == status && e->message == message)
        << (e ? std::string(startup_service::status_name(e->status)) + " " + e->message.value_or("") : "no entry");
    return e && e->status == status && e->message == message;
  }

  std::unique_ptr<wt::Sway> sway;
  ScriptedPortal portal;
};

// Control+Alt+K as the desktop reports it; the key state from those reports.
class PortalChord final : public gesture_table::ChordDesktop {
 public:
  PortalChord(DesktopBackends backends, ScriptedPortal& portal) : backends_(std::move(backends)), portal_(portal) {}
  std::shared_ptr<platform::GlobalShortcuts> shortcuts() const override { return backends_.shortcuts; }
  std::shared_ptr<platform::PhysicalKeyState> key_state() const override { return backends_.key_state; }
  void chord(bool down) override {
    if (down) {
      portal_.activate("Ctrl+Alt+K");
    } else {
      portal_.deactivate("Ctrl+Alt+K");
    }
  }

 private:
  DesktopBackends backends_;
  ScriptedPortal& portal_;
};

TEST_F(PortalShortcuts, ActivatedAndDeactivatedFollowTheGestureTable) {
  start_desktop();
  if (IsSkipped() || HasFatalFailure()) return;
  auto backends = choose_desktop_backends(nullptr, sway->display().c_str());
  ASSERT_TRUE(backends.wayland);
  ASSERT_TRUE(backends.portal) << backends.message;
  PortalChord desktop(std::move(backends), portal);
  gesture_table::run_gesture_table(desktop);
}

TEST_F(PortalShortcuts, TheEntryNamesEachTriggerAndAClosedSessionFailsItUntilTheNextChangeBindsAgain) {
  start_desktop();
  if (IsSkipped() || HasFatalFailure()) return;
  auto backends = choose_desktop_backends(nullptr, sway->display().c_str());
  ASSERT_TRUE(backends.portal) << backends.message;
  boot(backends);
  ASSERT_TRUE(entry_reads(StartupServiceStatus::ready,
                          "desktop portal GlobalShortcuts: Ctrl+Shift+Space as CTRL+SHIFT+space"));

  // The user picks another trigger in the desktop's settings.
  portal.choose_trigger("Ctrl+Shift+Space", "CTRL+F12");
  ASSERT_TRUE(entry_reads(StartupServiceStatus::ready, "desktop portal GlobalShortcuts: Ctrl+Shift+Space as CTRL+F12"));

  // The desktop ends the sessions (the portal restarted, the user revoked them): the
  // shortcut no longer fires, and the entry says so.
  portal.close_sessions();
  auto closed = [&] {
    auto e = entry("global_shortcuts");
    return e && e->status == StartupServiceStatus::failed;
  };
  ASSERT_TRUE(gesture_table::wait_until(closed));
  EXPECT_NE(entry("global_shortcuts")->message->find("Ctrl+Shift+Space: the desktop portal closed the session; it is bound again at the next change"),
            std::string::npos)
      << *entry("global_shortcuts")->message;

  // The next change of the shortcuts binds the closed one again, with the new one.
  ASSERT_TRUE(invoke("set_voice_shortcut", R"({"shortcut":"Ctrl+Alt+K","activationMode":"long_press"})"));
  EXPECT_TRUE(entry_reads(StartupServiceStatus::ready, "desktop portal GlobalShortcuts: Ctrl+Alt+K as CTRL+ALT+k"));
  EXPECT_TRUE(backends.shortcuts->is_registered("Ctrl+Alt+K"));
  EXPECT_FALSE(backends.shortcuts->is_registered("Ctrl+Shift+Space"));
}

// The desktop's dialog for a new voice shortcut stays open (its BindShortcuts answer is
// held): the registry's other work goes on meanwhile (the voice-process keys bind, a
// delivery's step under the registry's locks runs), and once the user answers, what
// changed meanwhile stands: a shortcut replaced meanwhile is let go at once, one wanted
// again meanwhile is kept.
TEST_F(PortalShortcuts, ABindWaitingOnTheDesktopsDialogHoldsUpNoOtherShortcutWork) {
  start_desktop();
  if (IsSkipped() || HasFatalFailure()) return;
  auto backends = choose_desktop_backends(nullptr, sway->display().c_str());
  ASSERT_TRUE(backends.portal) << backends.message;
  boot(backends);
  ASSERT_TRUE(entry_reads(StartupServiceStatus::ready,
                          "desktop portal GlobalShortcuts: Ctrl+Shift+Space as CTRL+SHIFT+space"));
  auto& registry = handle().state<ShortcutRegistry>();
  const auto set_voice_shortcut = [this](const std::string& shortcut) {
    return invoke("set_voice_shortcut", R"({"shortcut":")" + shortcut + R"(","activationMode":"long_press"})");
  };
  const auto asked = [this](const std::string& call) {  // bounded, real time
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const auto calls = portal.calls();
      if (std::find(calls.begin(), calls.end(), call) != calls.end()) return true;
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(10ms);
    }
  };
  using Kinds = std::vector<std::pair<std::string, RegistrationKind>>;

  for (const bool wanted_again : {false, true}) {
    SCOPED_TRACE(wanted_again ? "the first shortcut is wanted again meanwhile" : "another shortcut replaces it");
    const std::string first = wanted_again ? "Ctrl+Alt+F5" : "Ctrl+Alt+K";
    portal.refuse_next("BindShortcuts", ScriptedPortal::kHeld);
    std::thread change([&] { (void)set_voice_shortcut(first); });
    struct Answered {  // also when an expectation below fails, so the change ends
      ScriptedPortal& portal;
      std::thread& change;
      ~Answered() {
        portal.answer_held();
        if (change.joinable()) change.join();
      }
    } answered{portal, change};
    ASSERT_TRUE(asked("GlobalShortcuts.BindShortcuts " + first + "=" + (wanted_again ? "CTRL+ALT+F5" : "CTRL+ALT+k")));

    // (Had they to wait, the dialog is answered before the failure, so nothing hangs.)
    auto layer = std::async(std::launch::async, [&] { return registry.register_voice_process_layer(); });
    const bool layer_ran = layer.wait_for(10s) == std::future_status::ready;
    if (!layer_ran) portal.answer_held();
    ASSERT_TRUE(layer_ran) << "the voice-process keys waited for the dialog";
    EXPECT_TRUE(layer.get());
    auto step = std::async(std::launch::async, [&] { return registry.with_shortcut_reconcile_lock([] { return 7; }); });
    const bool step_ran = step.wait_for(10s) == std::future_status::ready;
    if (!step_ran) portal.answer_held();
    ASSERT_TRUE(step_ran) << "a step under the registry's locks waited";
    EXPECT_EQ(step.get(), 7);

    // The user picks another voice shortcut while the dialog is still open, and, in the
    // second round, goes back to the first.
    ASSERT_TRUE(set_voice_shortcut("Ctrl+Alt+A"));
    if (wanted_again) {
      ASSERT_TRUE(set_voice_shortcut(first));
    }
    const std::string kept = wanted_again ? first : "Ctrl+Alt+A";
    portal.answer_held();
    change.join();
    EXPECT_EQ(registry.registrations(), (Kinds{{kept, RegistrationKind::Action},
                                               {"Enter", RegistrationKind::VoiceProcessLayer},
                                               {"Escape", RegistrationKind::VoiceProcessLayer}}));
    EXPECT_TRUE(backends.shortcuts->is_registered(kept));
    EXPECT_EQ(backends.shortcuts->is_registered("Ctrl+Alt+A"), !wanted_again);
    EXPECT_EQ(backends.shortcuts->is_registered(first), wanted_again);
    EXPECT_TRUE(registry.unregister_voice_process_keyboard_fallbacks_inner(std::nullopt));
  }
}

TEST_F(PortalShortcuts, APortalWithoutGlobalShortcutsIsNamedAndNoReadyIsClaimed) {
  start_desktop({.global_shortcuts = false});
  if (IsSkipped() || HasFatalFailure()) return;
  auto backends = choose_desktop_backends(nullptr, sway->display().c_str());
  ASSERT_TRUE(backends.wayland);
  EXPECT_FALSE(backends.portal);
  const std::string reason = "global shortcuts: the desktop portal offers no GlobalShortcuts interface on this desktop";
  EXPECT_EQ(backends.message, reason);
  boot(backends);
  EXPECT_FALSE(backends.shortcuts->is_registered("Ctrl+Shift+Space"));
  EXPECT_TRUE(entry_reads(StartupServiceStatus::failed, reason));
  EXPECT_FALSE(backends.key_state->is_key_down(55)) << "the key state cannot be read either";
}

}  // namespace
}  // namespace app_lib::shortcut
