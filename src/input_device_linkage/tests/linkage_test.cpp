// Input device linkage through its commands over the fake HID input monitoring and the
// landed shortcut runtime: linked controls, repeats, errors, validation and restore.
#include "app_lib/input_device_linkage/linkage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "../../tests/app_fixture.h"
#include "app_lib/floater/floater.h"
#include "app_lib/settings_store.h"
#include "app_lib/shortcut_core/registry.h"
#include "platform/fake/hid_input_monitor.h"
#include "platform/fake/shortcuts.h"

namespace app_lib::input_device_linkage {
namespace {

using P = InputDeviceLinkagePhase;

class DecisionRecorder final : public shortcut::ProcessDecisionHandler {
 public:
  void handle_process_decision(const shortcut::ShortcutProcessDecision& d, std::optional<shortcut::ShortcutGateToken>,
                               std::optional<shortcut::VoiceSurfaceRevision>) override {
    std::lock_guard lock(mu);
    seen.emplace_back(d.kind, d.action_id);
  }
  std::vector<std::pair<shortcut::DecisionKind, std::string>> decisions() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::pair<shortcut::DecisionKind, std::string>> seen;
};

std::string link_json(const char* slot, const char* action_id) {
  return std::string(R"({"slotId":")") + slot + R"(","triggers":[{"usagePage":7,"usage":62}],"action":{"id":")" +
         action_id + R"(","shortcut":"","activationMode":"short_press","steps":[{"type":"screenshot"}]}})";
}

std::string config_json(bool enabled, const std::string& links, const char* profile = " p1 ",
                        const char* device = R"({"deviceId":" remote ","vendorId":10007,"productId":12984})") {
  return std::string(R"({"config":{"enabled":)") + (enabled ? "true" : "false") + R"(,"profileId":")" + profile +
         R"(","device":)" + device + R"(,"links":[)" + links + "]}}";
}

class InputDeviceLinkage : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    AppOptions options;
    shortcut::register_shortcut_module(options, shortcut::ShortcutPlatform{shortcuts, keys, false});
    register_input_device_linkage_module(options, hid);
    start(std::move(options));
    handle().state<shortcut::ActionFlowsSlot>().install(flows);
  }
  void TearDown() override {
    app->exit();
    EXPECT_TRUE(hid->wait_open(false, std::chrono::seconds(10)));
  }
  // The status is stored, then its event goes out: both are waited for.
  bool status_becomes(P phase) {
    const std::string told = "{\"phase\":" + base::json::encode(phase);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (handle().state<InputDeviceLinkageState>().status().phase != phase || status_events().empty() ||
           !status_events().back().starts_with(told)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::vector<std::string> status_events() const {
    std::vector<std::string> out;
    for (const auto& e : emitted(std::string(kStatusEvent))) out.push_back(e.payload);
    return out;
  }

  std::shared_ptr<platform::fake::FakeGlobalShortcuts> shortcuts =
      std::make_shared<platform::fake::FakeGlobalShortcuts>();
  std::shared_ptr<platform::fake::FakeKeyState> keys = std::make_shared<platform::fake::FakeKeyState>();
  std::shared_ptr<platform::fake::FakeHidInputMonitoring> hid =
      std::make_shared<platform::fake::FakeHidInputMonitoring>();
  std::shared_ptr<DecisionRecorder> flows = std::make_shared<DecisionRecorder>();
};

TEST_F(InputDeviceLinkage, ALinkedRemoteControlRunsItsActionOnce) {
  EXPECT_EQ(base::json::write(*invoke("get_input_device_profile_linkage")),
            R"({"config":null,"status":{"phase":"disabled","profileId":null,"deviceId":null,"message":null}})");
  auto set = invoke("set_input_device_profile_linkage",
                    config_json(true, link_json("voice", "dictate") + "," + link_json("voice", "second") + "," +
                                          link_json("back", "cancel")));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(base::json::write(*set), R"({"phase":"starting","profileId":"p1","deviceId":"remote","message":null})");
  ASSERT_TRUE(hid->wait_open(true, std::chrono::seconds(10)));
  ASSERT_TRUE(status_becomes(P::Active));
  EXPECT_EQ(hid->opened().back(), (platform::HidInputMatching{0x2717, 0x32B8, std::nullopt}));

  // On the Xiaomi remote F5 is "voice": press, an autorepeat, release; then an unlinked "up".
  for (std::int64_t value : {1, 1, 0}) hid->push({0x07, 0x3E, value, 0, {}});
  hid->push({0x07, 0x52, 1, 0, {}});
  hid->push({0x07, 0x52, 0, 0, {}});
  ASSERT_TRUE(hid->wait_drained(std::chrono::seconds(10)));
  EXPECT_EQ(flows->decisions(),
            (std::vector<std::pair<shortcut::DecisionKind, std::string>>{{shortcut::DecisionKind::Start, "dictate"}}));

  EXPECT_EQ(status_events(), (std::vector<std::string>{
                                 R"({"phase":"starting","profileId":"p1","deviceId":"remote","message":null})",
                                 R"({"phase":"active","profileId":"p1","deviceId":"remote","message":null})"}));
  auto disabled = invoke("disable_input_device_profile_linkage");
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_EQ(base::json::write(*disabled), R"({"phase":"disabled","profileId":null,"deviceId":null,"message":null})");
  EXPECT_TRUE(hid->wait_open(false, std::chrono::seconds(10)));
  EXPECT_EQ(base::json::write((*invoke("get_input_device_profile_linkage"))["config"]), "null");
}

// A monitor started and at once stopped goes soon after the stop returned, and never
// stores or emits its "active" after the status that stopped it.
TEST_F(InputDeviceLinkage, AStoppedMonitorNeverReplacesTheNewerStatus) {
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(invoke("set_input_device_profile_linkage", config_json(true, link_json("select", "a"))));
    ASSERT_TRUE(invoke("disable_input_device_profile_linkage"));
    // The stop does not wait for the thread; its reaper joins it.
    EXPECT_TRUE(handle().state<InputDeviceLinkageState>().wait_stopped_monitors_joined(std::chrono::seconds(20)))
        << "a stopped monitor still runs";
    EXPECT_EQ(handle().state<InputDeviceLinkageState>().status().phase, P::Disabled);
    const auto events = status_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), R"({"phase":"disabled","profileId":null,"deviceId":null,"message":null})");
  }
  EXPECT_TRUE(hid->wait_open(false, std::chrono::seconds(10)));
  EXPECT_EQ(handle().state<InputDeviceLinkageState>().status().phase, P::Disabled);
}

// A monitor busy in its slice (the system's run loop has not come back) does not hold up
// the command that stops it: the stop answers while the monitor still waits, and the
// monitor ends once its slice is over.
TEST_F(InputDeviceLinkage, StoppingDoesNotWaitForAMonitorInItsSlice) {
  ASSERT_TRUE(invoke("set_input_device_profile_linkage", config_json(true, link_json("select", "a"))));
  ASSERT_TRUE(hid->wait_open(true, std::chrono::seconds(10)));
  ASSERT_TRUE(status_becomes(P::Active));
  hid->hold_slices(true);
  ASSERT_TRUE(hid->wait_slice_held(std::chrono::seconds(10)));

  auto disabled = std::async(std::launch::async, [this] { return invoke("disable_input_device_profile_linkage"); });
  const bool answered = disabled.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const bool still_in_slice = hid->slice_held();
  // The monitor cannot end while its slice is held: the reaper has not joined it.
  const bool joined_in_slice =
      handle().state<InputDeviceLinkageState>().wait_stopped_monitors_joined(std::chrono::milliseconds(100));
  hid->hold_slices(false);  // lets a stop that waits for the monitor finish as well
  ASSERT_TRUE(answered) << "the stop waited for the monitor's slice";
  EXPECT_TRUE(still_in_slice);
  EXPECT_FALSE(joined_in_slice) << "a monitor held in its slice counted as joined";
  EXPECT_TRUE(handle().state<InputDeviceLinkageState>().wait_stopped_monitors_joined(std::chrono::seconds(20)));
  auto result = disabled.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["phase"], "disabled");
  EXPECT_TRUE(hid->wait_open(false, std::chrono::seconds(10)));
  EXPECT_EQ(handle().state<InputDeviceLinkageState>().status().phase, P::Disabled);
}

TEST_F(InputDeviceLinkage, AMonitorErrorIsReportedOnce) {
  hid->fail_open("HID input monitoring is unavailable on Linux");
  ASSERT_TRUE(invoke("set_input_device_profile_linkage", config_json(true, link_json("select", "a"))));
  ASSERT_TRUE(status_becomes(P::Error));
  EXPECT_EQ(handle().state<InputDeviceLinkageState>().status(),
            (InputDeviceLinkageStatus{P::Error, "p1", "remote", "HID input monitoring is unavailable on Linux"}));
  auto events = status_events();
  ASSERT_EQ(events.size(), 3u);  // starting, active, error
  EXPECT_EQ(events.back(), R"({"phase":"error","profileId":"p1","deviceId":"remote",)"
                           R"("message":"HID input monitoring is unavailable on Linux"})");
}

TEST_F(InputDeviceLinkage, ValidationAndTheSavedNormalForm) {
  struct Case {
    const char* name;
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"blank profile", config_json(false, "", "   "),
       "input Device Profile linkage requires profile and device identity"},
      {"enabled without links", config_json(true, ""),
       "enabled input Device Profile linkage requires at least one link"},
      {"blank slot", config_json(true, link_json(" ", "a")), "input Device Profile link requires slot id"},
      {"invalid action", config_json(true, link_json("up", "")), "Shortcut action id cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invoke("set_input_device_profile_linkage", c.args).error(), c.error);
  }
  EXPECT_EQ(base::json::write((*invoke("get_input_device_profile_linkage"))["config"]), "null");

  auto link = R"({"slotId":" up ","triggers":[{"usagePage":12,"usage":233},{"usagePage":12,"usage":64},)"
              R"({"usagePage":12,"usage":233}],"action":{"id":"a","shortcut":"","steps":[{"type":"screenshot"}]}})";
  auto set = invoke("set_input_device_profile_linkage",
                    config_json(false, link, "p1",
                                R"({"deviceId":"d","vendorId":1,"productId":2,"physicalDeviceId":"  "})"));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ((*set)["phase"], "disabled");
  auto saved = settings_store::load_config_value<InputDeviceLinkageConfig>(handle(), kLinkageKey);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->links[0].slot_id, "up");
  EXPECT_EQ(saved->links[0].triggers, (std::vector<HidTrigger>{{12, 64}, {12, 233}}));
  EXPECT_EQ(saved->device.physical_device_id, std::nullopt);
  EXPECT_TRUE(hid->opened().empty());
}

TEST_F(InputDeviceLinkage, FloaterReadyRestoresTheSavedLinkage) {
  auto& restore = handle().state<floater::InputDeviceProfileLinkage>();
  restore.restore_input_device_profile_linkage(handle());  // nothing saved: nothing changes
  EXPECT_TRUE(status_events().empty());

  ASSERT_TRUE(settings_store::save_config_json(
      handle(), kLinkageKey, (*base::json::parse(config_json(true, link_json("voice", "a"))))["config"]));
  restore.restore_input_device_profile_linkage(handle());
  ASSERT_TRUE(hid->wait_open(true, std::chrono::seconds(10)));
  ASSERT_TRUE(status_becomes(P::Active));

  ASSERT_TRUE(settings_store::save_config_json(handle(), kLinkageKey,
                                               (*base::json::parse(config_json(true, "")))["config"]));
  restore.restore_input_device_profile_linkage(handle());
  EXPECT_EQ(handle().state<InputDeviceLinkageState>().status(),
            (InputDeviceLinkageStatus{P::Error, std::nullopt, std::nullopt,
                                      "enabled input Device Profile linkage requires at least one link"}));
}

}  // namespace
}  // namespace app_lib::input_device_linkage
