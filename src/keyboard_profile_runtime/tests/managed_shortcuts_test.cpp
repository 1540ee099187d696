// Work modes and managed shortcut actions through the command table: the stored record
// and its migration, the generated actions on F16, F17 and F18 (the
// classic keys' keys on Linux), the roll-back, a user's
// own save during a refresh, and the source of a managed shortcut's voice.
#include <fstream>

#include "murmex_desktop/system_input.h"
#include "platform/portal/global_shortcuts.h"
#include "profile_fixture.h"

namespace app_lib::keyboard_profile_runtime::test {
namespace {

using base::json::Value;
namespace ms = voice_input::pipeline_host::managed_source;

std::vector<std::string> ids_of(const Value& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(a["id"].get<std::string>());
  return out;
}

class ManagedShortcutsTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    start();
  }
  [[nodiscard]] std::vector<std::string> listed_ids() const {
    auto listed = invoke("get_shortcut_actions");
    EXPECT_TRUE(listed) << listed.error();
    return listed ? ids_of(*listed) : std::vector<std::string>{};
  }
  [[nodiscard]] std::vector<std::string> stored_ids() const {
    auto s = settings();
    return s.contains("shortcut_actions") ? ids_of(s["shortcut_actions"]) : std::vector<std::string>{};
  }
  // The user's own action on `shortcut`, saved through the shortcut command.
  ipc::CommandReply save_user_actions(std::vector<std::pair<std::string, std::string>> actions) const {
    Value list = Value::array();
    for (const auto& [id, key] : actions) {
      list.push_back(Value::parse(R"({"activationMode":"short_press","steps":[{"type":"screenshot"}]})"));
      list.back()["id"] = id;
      list.back()["shortcut"] = key;
    }
    Value args = Value::object();
    args["actions"] = list;
    return invoke("save_shortcut_actions", base::json::write(args));
  }
};

TEST_F(ManagedShortcutsTest, ASingleModeRecordIsMigratedOnce) {
  auto nothing = invoke("get_keyboard_profile_runtime_config");
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ((*nothing)["hasSavedConfig"], false);
  EXPECT_EQ((*nothing)["config"], base::json::encode_value(WorkModesConfig{}));
  EXPECT_FALSE(settings().contains("work_modes_config"));

  save_setting("work_modes_config", R"({"mode":"single","singleTarget":"binding:x"})");
  auto first = invoke("get_keyboard_profile_runtime_config");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["hasSavedConfig"], true);
  EXPECT_EQ((*first)["config"], base::json::encode_value(WorkModesConfig{}));
  EXPECT_EQ(settings()["work_modes_config"], base::json::encode_value(WorkModesConfig{}));
  // The start-up keymap restore reads the record too and may be the one that migrates it;
  // whichever does, it is migrated once.
  const auto migrated = logged("[KeyboardProfileRuntime] migrating removed single/multi profile config to classic");
  EXPECT_EQ(migrated, 1u);
  const auto written = std::filesystem::last_write_time(home.config_dir() / "settings.json");
  auto second = invoke("get_keyboard_profile_runtime_config");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(logged("[KeyboardProfileRuntime] migrating removed single/multi profile config to classic"), migrated);
  EXPECT_EQ(std::filesystem::last_write_time(home.config_dir() / "settings.json"), written);

  // A value that does not read is reported as saved, never overwritten by a read.
  save_setting("work_modes_config", R"({"classicActions":[{"type":"teleport"}]})");
  auto unreadable = invoke("get_keyboard_profile_runtime_config");
  ASSERT_TRUE(unreadable) << unreadable.error();
  EXPECT_EQ((*unreadable)["hasSavedConfig"], true);
  EXPECT_EQ(settings()["work_modes_config"], Value::parse(R"({"classicActions":[{"type":"teleport"}]})"));
}

TEST_F(ManagedShortcutsTest, ManagedActionsAreRegisteredStoredAndStable) {
  ASSERT_TRUE(save_user_actions({{"mine", "F17"}, {"other", "Cmd+K"}, {"work-mode-single-key-1", "F1"}}));
  const int before = registrations.load();
  auto set = invoke("set_keyboard_profile_runtime_config", R"({"config":{}})");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ((*set)["hasSavedConfig"], true);
  const std::vector<std::string> expected{"other", "keyboard-profile-classic-key-1", "keyboard-profile-classic-key-2",
                                          "keyboard-profile-classic-key-3"};
  EXPECT_EQ(listed_ids(), expected);
  EXPECT_EQ(stored_ids(), expected);
  EXPECT_EQ(registrations.load(), before + 1);
  for (const char* key : {"F16", "F17", "F18", "Cmd+K"}) EXPECT_TRUE(shortcuts->is_registered(key)) << key;
  auto listed = invoke("get_shortcut_actions");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[1], Value::parse(R"({"id":"keyboard-profile-classic-key-1","shortcut":"F16",
      "activationMode":"long_press","steps":[{"type":"system_voice_action","scenario":"dictation"}]})"));

  // A second refresh finds nothing to change: no registration, no write.
  const auto written = std::filesystem::last_write_time(home.config_dir() / "settings.json");
  auto again = invoke("refresh_keyboard_profile_runtime_shortcuts");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->is_null());
  EXPECT_EQ(registrations.load(), before + 1);
  EXPECT_EQ(std::filesystem::last_write_time(home.config_dir() / "settings.json"), written);
}

// The names of the keys GNOME's and KDE Plasma's shipped defaults bind without a modifier
// (Debian 12: the media-keys, wm, mutter and shell schemas of gnome-settings-daemon-common,
// gsettings-desktop-schemas, mutter-common and gnome-shell-common; plasma-pa's microphone
// mute, systemsettings' Tools key, the touchpad keys of plasma-desktop's touchpad module).
const std::vector<std::string_view> kDesktopBoundKeys = {
    "XF86AudioMicMute", "XF86AudioMute",  "XF86AudioLowerVolume", "XF86AudioRaiseVolume", "XF86AudioPlay",
    "XF86AudioPause",   "XF86AudioStop",  "XF86AudioNext",        "XF86AudioPrev",        "XF86AudioMedia",
    "XF86Tools",        "XF86Calculator", "XF86Mail",             "XF86WWW",              "XF86Explorer",
    "XF86Search",       "XF86Eject",      "XF86ScreenSaver",      "XF86PowerOff",         "XF86Sleep",
    "XF86Suspend",      "XF86Hibernate",  "XF86Battery",          "XF86Bluetooth",        "XF86WLAN",
    "XF86RFKill",       "XF86UWB",        "XF86TouchpadToggle",   "XF86TouchpadOn",       "XF86TouchpadOff",
    "XF86MonBrightnessUp", "XF86MonBrightnessDown", "XF86MonBrightnessCycle", "XF86KbdBrightnessUp",
    "XF86KbdBrightnessDown", "XF86KbdLightOnOff", "XF86RotationLockToggle", "XF86AudioRewind",
    "XF86AudioForward", "XF86AudioRepeat", "XF86AudioRandomPlay"};

// Each classic key's shortcut as the desktop portal binds it, by the name the stock keymap
// (xkeyboard-config's: evdev rules, pc105, us; the suite sets no XKB_DEFAULT_* names) gives
// its key: a key with a name (a key without one is never seen pressed), and one no stock
// desktop binds (F20's XF86AudioMicMute is GNOME's and KDE Plasma's microphone mute).
TEST(ClassicKeys, AreKeysTheStockKeymapNamesAndNoStockDesktopBinds) {
  namespace si = shortcut::system_input;
  for (const auto& slot : kClassicSlots) {
    SCOPED_TRACE(std::string(slot.shortcut));
    auto parsed = si::parse_system_shortcut(slot.shortcut);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(parsed->modifiers.empty() && parsed->key);
    auto trigger = platform::portal::shortcut_trigger({.modifiers = {}, .key = si::keycode_of(*parsed->key)});
    ASSERT_TRUE(trigger) << trigger.error();
    EXPECT_TRUE(std::ranges::find(kDesktopBoundKeys, *trigger) == kDesktopBoundKeys.end())
        << slot.shortcut << " is bound as " << *trigger << ", which a stock desktop binds";
  }
}

// The pages write the classic keys into the keyboard's keymap as F20, F19 and F18, and a
// list saved before holds the managed actions on those: at start the managed actions move
// to the classic keys' keys, and the keyboard is written with these.
TEST_F(ManagedShortcutsTest, AtStartTheClassicKeysMoveToTheirKeysAndTheKeyboardIsWrittenSo) {
  ASSERT_TRUE(save_user_actions({{"keyboard-profile-classic-key-1", "F20"},
                                 {"keyboard-profile-classic-key-2", "F19"},
                                 {"keyboard-profile-classic-key-3", "F18"},
                                 {"other", "Cmd+K"}}));
  save_setting("work_modes_config", "{}");
  save_setting(murmex_devices::model::kDeviceConfigKey,
               R"({"enabled":true,"selectedDeviceId":"28e9:3297:usb:singleton","modelId":"QV71640-Veltrane",
                   "keyMode":"keymap","keyBindings":[{"keyIndex":0,"action":{"type":"key","value":"F20"}},
                   {"keyIndex":1,"action":{"type":"key","value":"F19"}},{"keyIndex":2,"action":{"type":"key","value":"F18"}}],
                   "lighting":{"mode":"static","brightness":80}})");
  keyboards.plug_usb_qv71640();
  handle().runtime().block_on(restore_saved_keyboard_profile_device_keymap(handle()));

  auto listed = invoke("get_shortcut_actions");
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> keys;
  for (const auto& a : *listed) keys.push_back(a["id"].get<std::string>() + " " + a["shortcut"].get<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"other Cmd+K", "keyboard-profile-classic-key-1 F16",
                                            "keyboard-profile-classic-key-2 F17",
                                            "keyboard-profile-classic-key-3 F18"}));
  for (const char* key : {"F16", "F17", "F18"}) EXPECT_TRUE(shortcuts->is_registered(key)) << key;
  for (const char* key : {"F20", "F19"}) EXPECT_FALSE(shortcuts->is_registered(key)) << key;
  // The HID usages of F16, F17 and F18 on keys 0 to 2.
  EXPECT_EQ(keyboards.usb.key_binding(0), (std::array<std::uint8_t, 3>{0x10, 0x00, 0x6B}));
  EXPECT_EQ(keyboards.usb.key_binding(1), (std::array<std::uint8_t, 3>{0x10, 0x00, 0x6C}));
  EXPECT_EQ(keyboards.usb.key_binding(2), (std::array<std::uint8_t, 3>{0x10, 0x00, 0x6D}));
}

TEST_F(ManagedShortcutsTest, ARegistrationFailureRollsBack) {
  ASSERT_TRUE(save_user_actions({{"mine", "F16"}}));
  const auto stored = settings()["shortcut_actions"];
  fail_registration = true;
  auto set = invoke("set_keyboard_profile_runtime_config", R"({"config":{"statusBacklightTimeoutSeconds":30}})");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "registration refused");
  // The record is saved, the list and its registration are as before.
  EXPECT_EQ(settings()["work_modes_config"]["statusBacklightTimeoutSeconds"], 30);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"mine"}));
  EXPECT_EQ(settings()["shortcut_actions"], stored);
  EXPECT_TRUE(shortcuts->is_registered("F16"));
  EXPECT_FALSE(shortcuts->is_registered("F17"));
}

TEST_F(ManagedShortcutsTest, AUserSaveDuringARefreshIsKept) {
  struct Case {
    const char* name;
    bool during_registration;  // between the replacement and the save, else before the replacement
  };
  for (const Case c : {Case{"before the replacement", false}, Case{"between replacement and save", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_user_actions({}));
    auto saved = std::make_shared<bool>(false);
    auto user_save = [this, saved] {
      if (std::exchange(*saved, true)) return;
      ASSERT_TRUE(save_user_actions({{"late", "Cmd+L"}}));
    };
    if (c.during_registration) {
      registration_hook = user_save;  // runs once the managed list has replaced the old one
    } else {
      before_replace = [user_save](const AppHandle&) { user_save(); };
    }
    auto refreshed = invoke("refresh_keyboard_profile_runtime_shortcuts");
    ASSERT_TRUE(refreshed) << refreshed.error();
    const std::vector<std::string> expected{"late", "keyboard-profile-classic-key-1", "keyboard-profile-classic-key-2",
                                            "keyboard-profile-classic-key-3"};
    EXPECT_EQ(listed_ids(), expected);
    EXPECT_EQ(stored_ids(), expected);
    registration_hook = nullptr;
  }
}

TEST_F(ManagedShortcutsTest, AVoiceStartByAClassicKeyNamesTheSelectedKeyboard) {
  const auto source = [this](std::string_view id) { return voice_input::managed_voice_shortcut_source(handle(), id); };
  EXPECT_TRUE(std::holds_alternative<ms::SystemKeyboard>(source("murmex-input-system-key-f5")));
  EXPECT_TRUE(std::holds_alternative<ms::Unmanaged>(source(" work-mode-single-key-1")));
  EXPECT_TRUE(std::holds_alternative<ms::Unmanaged>(source("voice")));
  EXPECT_EQ(std::get<ms::KeyboardProfile>(source("work-mode-multi-key-3")).lighting_device_id, std::nullopt);
  select_usb_qv71640();
  EXPECT_EQ(std::get<ms::KeyboardProfile>(source("keyboard-profile-classic-key-1")).lighting_device_id,
            std::optional<std::string>("28e9:3297:usb:singleton"));
  save_setting(murmex_devices::model::kDeviceConfigKey,
               R"({"enabled":true,"selectedDeviceId":"   ","modelId":"QV71640-Veltrane","keyMode":"keymap",
                   "keyBindings":[],"lighting":{"mode":"static","brightness":80}})");
  EXPECT_EQ(std::get<ms::KeyboardProfile>(source("keyboard-profile-classic-key-2")).lighting_device_id, std::nullopt);
}

}  // namespace
}  // namespace app_lib::keyboard_profile_runtime::test
