// The HID input monitor over the fake HID input monitoring: the serial filter, the
// held-down set and repeats, cancellation, a failing handler, and both mappers.
#include "murmex_keyboard/input/monitor.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/fake/hid_input_monitor.h"

namespace murmex_keyboard::input {
namespace {

using platform::HidInputValue;

KeyboardInputMonitorOptions options_for(KeyboardInputDevice device,
                                        std::chrono::nanoseconds duration = std::chrono::hours(24)) {
  return {std::move(device), duration, std::chrono::milliseconds(10)};
}

KeyboardInputDevice remote(std::uint16_t vendor = 0x1234, std::uint16_t product = 0x0001) {
  KeyboardInputDevice d;
  d.vendor_id = vendor;
  d.product_id = product;
  return d;
}

KeyboardInputEvent keyboard(std::uint32_t usage, std::int64_t value = 1) {
  return normalized_input_event(0, kKeyboardPage, usage, value, false, 0);
}

class InputMonitor : public ::testing::Test {
 protected:
  // Runs the raw monitor on its own thread until every pushed value was handed out.
  std::vector<KeyboardInputEvent> run_raw(const KeyboardInputDevice& device, std::vector<HidInputValue> values) {
    std::atomic<bool> cancel{false};
    std::vector<KeyboardInputEvent> seen;
    auto done = std::async(std::launch::async, [&] {
      return monitor_input_cancellable(*hid, options_for(device), cancel,
                                       [&](const KeyboardInputEvent& e) { seen.push_back(e); });
    });
    EXPECT_TRUE(hid->wait_open(true, std::chrono::seconds(10)));
    for (const auto& v : values) hid->push(v);
    EXPECT_TRUE(hid->wait_drained(std::chrono::seconds(10)));
    cancel.store(true);
    auto count = done.get();
    EXPECT_TRUE(count);
    if (count) {
      EXPECT_EQ(*count, seen.size());
    }
    return seen;
  }

  std::shared_ptr<platform::fake::FakeHidInputMonitoring> hid =
      std::make_shared<platform::fake::FakeHidInputMonitoring>();
};

TEST_F(InputMonitor, HeldDownSetMarksRepeatsAndPressStates) {
  auto seen = run_raw(remote(), {{0x0C, 0xCD, 1, 0, {}},
                                 {0x0C, 0xCD, 1, 0, {}},
                                 {0x0C, 0xCD, 0, 0, {}},
                                 {0x0C, 0xCD, 1, 3, {}},
                                 {0xFF00, 0x01, 7, 0, {}},
                                 {0xFF00, 0x01, 7, 0, {}}});
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].control, "play_pause");
  EXPECT_EQ(seen[0].pressed, true);
  EXPECT_FALSE(seen[0].repeat);
  EXPECT_TRUE(seen[1].repeat);
  EXPECT_EQ(seen[2].pressed, false);
  EXPECT_FALSE(seen[3].repeat);  // the release emptied the entry
  EXPECT_EQ(seen[3].report_id, 3u);
  EXPECT_EQ(seen[4].pressed, std::nullopt);
  EXPECT_FALSE(seen[5].repeat);
  EXPECT_FALSE(seen[5].control);
}

TEST_F(InputMonitor, SerialFilterComparesStringsAndDecimalNumbers) {
  struct Case {
    const char* filter;
    platform::HidSerialProperty serial;
    bool passes;
  };
  const Case cases[] = {
      {"1234", std::int64_t{1234}, true},  {"01234", std::int64_t{1234}, false},
      {"-5", std::int64_t{-5}, true},      {"ABC", std::string("ABC"), true},
      {"ABC", std::string("abc"), false},  {"ABC", std::monostate{}, true},
      {"ABC", platform::HidPropertyOtherType{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto device = remote();
    device.serial_number = c.filter;
    EXPECT_EQ(run_raw(device, {{0x07, 0x28, 1, 0, c.serial}}).size(), c.passes ? 1u : 0u);
  }
}

TEST_F(InputMonitor, SetupFailuresComeBeforeAnyHandlerCall) {
  std::atomic<bool> cancel{false};
  auto never = [](const DeviceInputEvent&) { ADD_FAILURE() << "handler called"; };
  EXPECT_EQ(monitor_device_input_cancellable(*hid, {std::nullopt, std::chrono::seconds(1), {}}, cancel, never).error(),
            "semantic device input monitoring requires a selected physical device");
  EXPECT_EQ(monitor_device_input_cancellable(*hid, options_for(remote(), {}), cancel, never).error(),
            "input monitor duration must be greater than zero");
  EXPECT_TRUE(hid->opened().empty());

  hid->set_access(platform::HidListenAccess::Denied);
  EXPECT_TRUE(monitor_device_input_cancellable(*hid, options_for(remote()), cancel, never)
                  .error()
                  .starts_with("macOS denied system HID event listening; grant Input Monitoring permission"));
  hid->set_access(platform::HidListenAccess::Undetermined);
  hid->set_device_count(0);
  auto device = remote(0x2717, 0x32B8);
  device.physical_device_id = "  ";
  EXPECT_EQ(monitor_device_input_cancellable(*hid, options_for(device), cancel, never).error(),
            "macOS input backend found no IOHIDDevice collections for 2717:32b8");
  EXPECT_EQ(hid->opened().back(), (platform::HidInputMatching{0x2717, 0x32B8, std::nullopt}));
  hid->fail_open("HID input monitoring is unavailable on Linux");
  EXPECT_EQ(monitor_device_input_cancellable(*hid, options_for(device), cancel, never).error(),
            "HID input monitoring is unavailable on Linux");
}

TEST_F(InputMonitor, AThrowingHandlerStopsTheMonitorWithItsMessage) {
  std::atomic<bool> cancel{false};
  hid->push({0x07, 0x28, 1, 0, {}});
  auto r = monitor_input_cancellable(*hid, options_for(remote()), cancel,
                                     [](const KeyboardInputEvent&) { throw std::runtime_error("boom"); });
  EXPECT_EQ(r.error(), "macOS input event callback panicked");
}

TEST_F(InputMonitor, CancelAndDurationEndTheMonitorWithTheCount) {
  std::atomic<bool> cancel{false};
  auto short_run = monitor_input_cancellable(*hid, options_for(remote(), std::chrono::milliseconds(30)), cancel,
                                             [](const KeyboardInputEvent&) {});
  ASSERT_TRUE(short_run);
  EXPECT_EQ(*short_run, 0u);

  auto done = std::async(std::launch::async, [&] {
    return monitor_input_cancellable(*hid, options_for(remote()), cancel, [](const KeyboardInputEvent&) {});
  });
  ASSERT_TRUE(hid->wait_open(true, std::chrono::seconds(10)));
  hid->push({0x07, 0x28, 1, 0, {}});
  ASSERT_TRUE(hid->wait_drained(std::chrono::seconds(10)));
  cancel.store(true);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), 1u);
}

TEST_F(InputMonitor, MappersByDeviceIdentity) {
  using K = DeviceControl::Kind;
  struct Case {
    const char* name;
    KeyboardInputDevice device;
    KeyboardInputEvent event;
    std::optional<std::string> control;
  };
  const Case cases[] = {
      {"generic f5", remote(), keyboard(0x3E), "f5"},
      {"xiaomi f5", remote(0x2717, 0x32B8), keyboard(0x3E), "voice"},
      {"xiaomi tv", remote(0x2717, 0x32B8), keyboard(0x35), "tv"},
      {"xiaomi falls back", remote(0x2717, 0x32B8), keyboard(0x52), "up"},
      {"generic 0x35", remote(), keyboard(0x35), std::nullopt},
      {"consumer volume", remote(), normalized_input_event(0, kConsumerPage, 0xE9, 1, false, 0), "volume-up"},
      {"consumer back", remote(), normalized_input_event(0, kConsumerPage, 0x224, 0, false, 0), "back"},
      {"usage 1 release", remote(), keyboard(1, 0), std::nullopt},
      {"all-ones usage", remote(), keyboard(0xFFFFFFFFu), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mapped = map_device_input_event(c.device, c.event);
    EXPECT_EQ(mapped ? std::optional(mapped->control) : std::nullopt, c.control);
  }
  EXPECT_EQ(generic_device_control(keyboard(0x3E)), (DeviceControl{K::Other, "f5"}));
  EXPECT_EQ(XiaomiRemote2ProInputMapper().map(keyboard(0x3E)), (DeviceControl{K::Voice, {}}));
}

}  // namespace
}  // namespace murmex_keyboard::input
