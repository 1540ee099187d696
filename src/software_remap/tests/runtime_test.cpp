// Software remapping end to end over the fake event tap: the commands, the tap callback,
// posting, macros, stopping, the ownership rules with the shortcut module, suspension,
// and the platform without an event tap.
#include "app_lib/software_remap/runtime.h"

#include <gtest/gtest.h>

#include "app_lib/settings_store.h"
#include "remap_fixture.h"

namespace app_lib::software_remap {
namespace {

using namespace testing;
using platform::KeyEventLocation;
using platform::TapVerdict;

constexpr const char* kCopyPaste =
    R"({"config":{"rules":[{"id":"copy","sourceKey":"F13","targetShortcut":"cmd+c"},)"
    R"({"id":"paste","sourceKey":"F14","targetShortcut":"Cmd+V"}]}})";

class SoftwareRemap : public RemapApp {};

TEST_F(SoftwareRemap, InterleavedChordsShareOneCommandPressThroughTheTap) {
  auto set = invoke("set_software_remap_config", kCopyPaste);
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(base::json::write((*set)["status"]), R"({"supported":true,"phase":"active","message":null})");
  EXPECT_TRUE(taps->enabled());

  taps->set_hardware_flags(platform::kOptionFlag);  // the user holds Option
  feed({key_down(kF13), key_down(kF14), key_down(kA), key_up(kF13), key_up(kF14)});
  EXPECT_EQ(posted_keys(), (std::vector<std::pair<std::uint16_t, bool>>{
                               {kCmd, true}, {kC, true}, {kV, true}, {kC, false}, {kV, false}, {kCmd, false}}));
  const auto posted = poster->posted();
  for (const auto& p : posted) {
    EXPECT_EQ(p.event.location, KeyEventLocation::ThroughTap);
    EXPECT_EQ(p.event.user_data, kOwnEventMarker);
  }
  EXPECT_EQ(posted[1].event.flags, platform::kCommandFlag | platform::kOptionFlag);
  EXPECT_EQ(posted[5].event.flags, platform::kOptionFlag);
  std::vector<TapVerdict> verdicts;
  for (const auto& d : taps->delivered()) verdicts.push_back(d.verdict);
  EXPECT_EQ(verdicts, (std::vector{TapVerdict::Drop, TapVerdict::Drop, TapVerdict::Pass, TapVerdict::Drop,
                                   TapVerdict::Drop}));
  EXPECT_NE(taps->delivered()[0].thread, std::this_thread::get_id());

  // Own events, flags changes and other types pass untouched; a disabled tap is enabled again.
  feed({{platform::TapEventType::KeyDown, kF13, false, 0, kOwnEventMarker},
        {platform::TapEventType::FlagsChanged, kCmd, false, 0, 0},
        {platform::TapEventType::DisabledByTimeout, 0, false, 0, 0}});
  for (std::size_t i = 5; i < 8; ++i) EXPECT_EQ(taps->delivered()[i].verdict, TapVerdict::Pass);
  EXPECT_EQ(poster->posted().size(), 6u);
  EXPECT_EQ(taps->enable_calls(), 2u);
}

TEST_F(SoftwareRemap, AHeldChordRepeatsItsKeyAndStoppingReleasesIt) {
  ASSERT_TRUE(invoke("set_software_remap_config",
                     R"({"config":{"rules":[{"id":"s","sourceKey":"F13","targetShortcut":"Cmd+Shift+Space"}]}})"));
  feed({key_down(kF13), key_down(kF13, true)});
  EXPECT_TRUE(shortcut_is_synthetically_down("Cmd+Shift+Space"));
  EXPECT_FALSE(shortcut_is_synthetically_down("Cmd+Space+"));
  EXPECT_TRUE(poster->posted().back().event.autorepeat);

  ASSERT_TRUE(invoke("set_software_remap_config", R"({"config":{"rules":[]}})"));
  EXPECT_EQ(status(), (SoftwareRemapStatus{true, SoftwareRemapPhase::Inactive, std::nullopt}));
  EXPECT_FALSE(shortcut_is_synthetically_down("Cmd+Shift+Space"));
  auto posted = poster->posted();
  ASSERT_EQ(posted.size(), 7u);  // Cmd, Shift, Space downs, the repeat, then three ups at the head
  EXPECT_EQ(posted_keys().back(), (std::pair<std::uint16_t, bool>{kCmd, false}));
  for (std::size_t i = 4; i < 7; ++i) EXPECT_EQ(posted[i].event.location, KeyEventLocation::HidEventTap);
  EXPECT_TRUE(taps->wait_running(false, std::chrono::seconds(10)));
}

TEST_F(SoftwareRemap, MacrosPlayAtTheHeadOfTheStreamWithTheirDelays) {
  ASSERT_TRUE(invoke("set_software_remap_config",
                     R"({"config":{"rules":[{"id":"m","sourceKey":"F15","macro":{"steps":[)"
                     R"({"shortcut":"cmd+k","delayAfterMs":40},{"shortcut":"V","delayAfterMs":0}]}},)"
                     R"({"id":"chain","sourceKey":"K","targetShortcut":"A"}]}})"));
  feed({key_down(kF15), key_down(kF15, true), key_up(kF15)});
  ASSERT_TRUE(eventually([&] { return poster->posted().size() >= 6; }));
  auto posted = poster->posted();
  EXPECT_EQ(posted_keys(), (std::vector<std::pair<std::uint16_t, bool>>{
                               {kCmd, true}, {kK, true}, {kK, false}, {kCmd, false}, {kV, true}, {kV, false}}));
  for (const auto& p : posted) {
    EXPECT_EQ(p.event.location, KeyEventLocation::HidEventTap);
    EXPECT_EQ(p.event.user_data, kOwnEventMarker);
  }
  EXPECT_GE(posted[4].at - posted[3].at, std::chrono::milliseconds(40));
  // The macro's K comes back through the tap with the marker and is not remapped again.
  feed({{platform::TapEventType::KeyDown, kK, false, 0, kOwnEventMarker}});
  EXPECT_EQ(taps->delivered().back().verdict, TapVerdict::Pass);
}

TEST_F(SoftwareRemap, StoppingDuringALongMacroDelayEndsPromptly) {
  ASSERT_TRUE(invoke("set_software_remap_config",
                     R"({"config":{"rules":[{"id":"m","sourceKey":"F15","macro":{"steps":[)"
                     R"({"shortcut":"V","delayAfterMs":5000},{"shortcut":"V","delayAfterMs":0}]}}]}})"));
  feed({key_down(kF15)});
  ASSERT_TRUE(eventually([&] { return poster->posted().size() >= 2; }));
  const auto before = std::chrono::steady_clock::now();
  handle().state<SoftwareRemapRuntimeState>().shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
  EXPECT_EQ(poster->posted().size(), 2u);
}

TEST_F(SoftwareRemap, OwnedKeysKeepShortcutActionsAway) {
  ASSERT_TRUE(invoke("set_software_remap_config", kCopyPaste));
  constexpr const char* kOnF13 =
      R"({"actions":[{"id":"shot","shortcut":"Cmd+Shift+F13","steps":[{"type":"screenshot"}]}]})";
  auto refused = invoke("save_shortcut_actions", kOnF13);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Source key F13 is already used by shortcut action shot (Cmd+Shift+F13)");
  EXPECT_TRUE(handle().state<shortcut::ShortcutActionsState>().snapshot().empty());

  // The rule disabled, the action saves; enabling the rule again is refused.
  ASSERT_TRUE(invoke("set_software_remap_config",
                     R"({"config":{"rules":[{"id":"copy","enabled":false,"sourceKey":"F13","targetShortcut":"K"}]}})"));
  EXPECT_EQ(status(), (SoftwareRemapStatus{true, SoftwareRemapPhase::Inactive, std::nullopt}));
  ASSERT_TRUE(invoke("save_shortcut_actions", kOnF13));
  EXPECT_TRUE(shortcuts->is_registered("Cmd+Shift+F13"));
  EXPECT_EQ(invoke("set_software_remap_config", kCopyPaste).error(),
            "Source key F13 is already used by shortcut action shot (Cmd+Shift+F13)");

  // A stored conflict at start-up: the remapper stays off and the action unregistered.
  ASSERT_TRUE(settings_store::save_config_json(
      handle(), kSoftwareRemapKey,
      *base::json::parse(R"({"rules":[{"id":"copy","sourceKey":"f13","targetShortcut":"K"}]})")));
  app->exit();
  shortcuts = std::make_shared<platform::fake::FakeGlobalShortcuts>();
  boot();
  EXPECT_EQ(status(), (SoftwareRemapStatus{true, SoftwareRemapPhase::Error,
                                           "Source key F13 is already used by shortcut action shot (Cmd+Shift+F13)"}));
  EXPECT_FALSE(shortcuts->is_registered("Cmd+Shift+F13"));
  EXPECT_EQ(get_software_remap_config(handle()).config.rules[0].source_key, "F13");
  ASSERT_TRUE(invoke("set_software_remap_config", R"({"config":{"rules":[]}})"));
  EXPECT_TRUE(shortcuts->is_registered("Cmd+Shift+F13"));
}

TEST_F(SoftwareRemap, AShortcutTheRemapperHoldsStaysHeld) {
  ASSERT_TRUE(invoke("save_shortcut_actions",
                     R"({"actions":[{"id":"hold","shortcut":"F20","steps":[{"type":"screenshot"}]}]})"));
  ASSERT_TRUE(invoke("set_software_remap_config",
                     R"({"config":{"rules":[{"id":"r","sourceKey":"F13","targetShortcut":"F20"}]}})"));
  auto& runtime = handle().state<shortcut::ShortcutRuntime>();
  feed({key_down(kF13)});
  ASSERT_TRUE(shortcuts->trigger("F20", platform::ShortcutState::pressed));  // the system saw F20 go down
  runtime.tick();  // F20 is physically up
  ASSERT_TRUE(runtime.tracked_press());
  EXPECT_EQ(runtime.tracked_press()->action_id, "hold");
  feed({key_up(kF13)});
  runtime.tick();
  EXPECT_FALSE(runtime.tracked_press());
}

TEST_F(SoftwareRemap, StatusAcrossFailuresSuspensionAndShutdown) {
  taps->fail_create("not trusted");
  ASSERT_TRUE(invoke("set_software_remap_config", kCopyPaste));
  EXPECT_EQ(status(), (SoftwareRemapStatus{true, SoftwareRemapPhase::Error,
                                           "Unable to create the macOS event tap. Enable Accessibility permission "
                                           "for Murmex and try again."}));
  taps->fail_create(std::nullopt);
  taps->fail_attach("no source");
  ASSERT_TRUE(invoke("set_software_remap_config", kCopyPaste));
  EXPECT_EQ(status().message, "Unable to create the software remap run-loop source");
  taps->fail_attach(std::nullopt);

  auto& state = handle().state<SoftwareRemapRuntimeState>();
  state.resume_after_shortcut_capture();  // no capture began: nothing changes
  EXPECT_EQ(status().phase, SoftwareRemapPhase::Error);
  ASSERT_TRUE(invoke("set_software_remap_config", kCopyPaste));
  EXPECT_EQ(status().phase, SoftwareRemapPhase::Active);
  state.suspend_for_shortcut_capture();
  EXPECT_EQ(status(), (SoftwareRemapStatus{true, SoftwareRemapPhase::Inactive, std::string(kSuspendedMessage)}));
  EXPECT_TRUE(taps->wait_running(false, std::chrono::seconds(10)));
  state.resume_after_shortcut_capture();
  EXPECT_EQ(status(), (SoftwareRemapStatus{true, SoftwareRemapPhase::Active, std::nullopt}));
  state.shutdown();
  auto snapshot = get_software_remap_config(handle());
  EXPECT_EQ(snapshot.status.phase, SoftwareRemapPhase::Inactive);
  EXPECT_EQ(snapshot.config.rules.size(), 2u);
}

TEST_F(SoftwareRemap, AStoredInvalidConfigurationShowsItsErrorAndItsRulesAsStored) {
  ASSERT_TRUE(settings_store::save_config_json(
      handle(), kSoftwareRemapKey,
      *base::json::parse(R"({"rules":[{"id":"a","sourceKey":"f13","targetShortcut":"k"},)"
                         R"({"id":" a","sourceKey":"F14","targetShortcut":"K"}]})")));
  restore(handle());
  auto snapshot = get_software_remap_config(handle());
  EXPECT_EQ(snapshot.status,
            (SoftwareRemapStatus{true, SoftwareRemapPhase::Error, "Duplicate software remap rule id: a"}));
  EXPECT_EQ(snapshot.config.rules[0].source_key, "f13");
  EXPECT_EQ(invoke("set_software_remap_config", R"({"config":{"rules":[{"id":"x"}]}})").error(),
            "missing field `sourceKey`");
}

// Where no remapper runs, the rules are kept but own no keys: a shortcut on F14 is saved
// and registered, and the status says why.
TEST_F(SoftwareRemap, WithoutAnEventTapRulesAreSavedAndOwnNoKeys) {
  app->exit();
  taps->set_supported(false);
  boot();
  EXPECT_EQ(status(), (SoftwareRemapStatus{false, SoftwareRemapPhase::Unsupported, std::string(kUnsupportedMessage)}));
  auto set = invoke("set_software_remap_config", kCopyPaste);
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(base::json::write((*set)["status"]),
            R"({"supported":false,"phase":"unsupported","message":"Software remapping is unavailable on Linux; )"
            R"(its rules are kept but own no keys, so shortcuts on those keys work"})");
  EXPECT_EQ(taps->created(), 0u);
  auto stored = settings_store::load_config_value<SoftwareRemapConfig>(handle(), kSoftwareRemapKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rules[0].target_shortcut, "Cmd+C");
  auto saved = invoke("save_shortcut_actions", R"({"actions":[{"id":"a","shortcut":"F14","steps":[{"type":"screenshot"}]}]})");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(shortcuts->is_registered("F14")) << "the rule on F14 owns no key here";
  // Saving the rules again with the shortcut on F14 is no conflict either, and a restart
  // keeps both.
  ASSERT_TRUE(invoke("set_software_remap_config", kCopyPaste));
  app->exit();
  boot();
  EXPECT_TRUE(shortcuts->is_registered("F14"));
  EXPECT_EQ(status(), (SoftwareRemapStatus{false, SoftwareRemapPhase::Unsupported, std::string(kUnsupportedMessage)}));
}

}  // namespace
}  // namespace app_lib::software_remap
