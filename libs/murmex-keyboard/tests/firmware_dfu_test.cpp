// The DFU flow against the emulated keyboard and bootloader on a manual clock: the
// block cases, the emulator's fault scripts, the probe, and the device-operation lock.
#include "murmex_keyboard/qv71640_firmware/dfu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/runtime/clock.h"
#include "murmex_keyboard/qv71640/hid/client.h"
#include "murmex_keyboard/testing/qv71640_dfu_emulator.h"
#include "murmex_keyboard/testing/qv71640_emulator.h"
#include "murmex_keyboard/testing/qv71640_firmware_fixture.h"
#include "platform/fake/hid.h"

namespace murmex_keyboard::qv71640_firmware {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::DfuScript;
using testing::Qv71640DfuEmulator;
using Acks = std::vector<std::pair<std::size_t, std::uint16_t>>;

constexpr std::uint16_t kVendor = 0x28E9;
constexpr std::uint16_t kProduct = 0x3297;

// An image of `size` transferred bytes (the flow sends the file as it is).
Qv71640FirmwareImage image_of(std::size_t size) {
  Qv71640FirmwareImage image;
  image.bytes.resize(size);
  for (std::size_t i = 0; i < size; ++i) image.bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  image.size = size;
  image.load_address = 0x30000;
  image.major = 2;
  image.minor = 0;
  image.revision = 1;
  image.build = 77;
  image.crc32 = testing::FirmwareFixture::crc32(image.bytes);
  return image;
}

struct Progress {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> steps;
  ProgressSink sink() {
    return [this](std::string_view phase, std::uint8_t percent) {
      std::lock_guard lock(mu);
      steps.emplace_back(std::string(phase), percent);
    };
  }
};

class DfuTest : public ::testing::Test {
 public:
  // A fresh host with one emulated keyboard.
  void make(DfuScript script = {}) {
    second.reset();
    keyboard.reset();
    host_ = std::make_unique<platform::fake::FakeHidHost>();
    keyboard = std::make_unique<Qv71640DfuEmulator>(clock, *host_, script);
    keyboard->attach();
  }
  platform::fake::FakeHidHost& host() { return *host_; }
  void TearDown() override {
    if (keyboard) {
      EXPECT_THAT(keyboard->violations(), IsEmpty());
    }
  }

  [[nodiscard]] DfuEnvironment env() { return {&keyboard->host(), &clock}; }

  // Runs `call` on a thread of its own and moves the clock whenever something waits on it.
  template <class F>
  auto on_clock(F call) {
    using Result = decltype(call());
    std::unique_ptr<Result> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      result = std::make_unique<Result>(call());
      done = true;
    });
    while (!done) {
      if (clock.pending() > 0) {
        clock.advance(5ms);
      } else {
        std::this_thread::yield();
      }
    }
    worker.join();
    return std::move(*result);
  }

  base::Result<Qv71640FirmwareDevice> upgrade(Qv71640FirmwareImage image, const UpgradeOptions& options = {}) {
    return on_clock([&] {
      return upgrade_qv71640_firmware(env(), kVendor, kProduct, std::move(image), progress.sink(), options);
    });
  }

  base::rt::ManualClock clock;
  std::unique_ptr<platform::fake::FakeHidHost> host_;
  std::unique_ptr<Qv71640DfuEmulator> keyboard;
  std::unique_ptr<Qv71640DfuEmulator> second;
  Progress progress;
};

TEST_F(DfuTest, UpdatesTheKeyboardAndReportsThePhasesInOrder) {
  make();
  const auto image = image_of(600);
  auto previous = upgrade(image);
  ASSERT_TRUE(previous) << previous.error();
  EXPECT_EQ(previous->version.text(), "1.1.0+9");
  EXPECT_EQ(previous->product_name, "QV71640");
  EXPECT_EQ(previous->vendor_id, kVendor);
  EXPECT_EQ(previous->product_id, kProduct);
  EXPECT_EQ(keyboard->received(), image.bytes);
  EXPECT_TRUE(keyboard->rebooted());
  EXPECT_THAT(keyboard->force_requests(), IsEmpty());
  EXPECT_THAT(keyboard->application_commands(), ElementsAre(0x55, 0x00, 0x04));
  auto boot = keyboard->bootloader_commands();
  ASSERT_GE(boot.size(), 5u);
  EXPECT_THAT(std::vector<std::uint8_t>(boot.begin(), boot.begin() + 4), ElementsAre(0x55, 0x20, 0x01, 0x02));
  EXPECT_THAT(std::vector<std::uint8_t>(boot.end() - 2, boot.end()), ElementsAre(0x03, 0x04));

  std::vector<std::string> phases;
  for (const auto& [phase, percent] : progress.steps) {
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  EXPECT_THAT(phases, ElementsAre("device_matched", "entering_bootloader", "bootloader_connected", "checking_version",
                                  "erasing", "transferring", "verifying", "rebooting", "complete"));
  std::vector<int> transferring;
  for (const auto& [phase, percent] : progress.steps) {
    if (phase == "transferring") transferring.push_back(percent);
  }
  // One per report: 20 + floor(72 * sent / 600).
  EXPECT_THAT(transferring, ElementsAre(27, 34, 42, 49, 57, 64, 72, 79, 86, 92));
  EXPECT_EQ(progress.steps.back(), (std::pair<std::string, int>("complete", 100)));

  // Back in the application, the keyboard reports the new version.
  auto probed = on_clock([&] { return probe_qv71640_firmware_device(env(), kVendor, kProduct); });
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_EQ(probed->version.text(), "2.0.1+77");
}

TEST_F(DfuTest, BlockAcknowledgementsTable) {
  struct Case {
    std::size_t size;
    std::size_t reports;
    Acks acks;
  };
  const std::vector<Case> cases = {
      {256, 5, {{5, 0}}},
      {600, 10, {{5, 0}, {9, 1}, {10, 2}}},
      {257, 5, {{5, 0}}},
      {62, 1, {{1, 0}}},
      {512, 9, {{5, 0}, {9, 1}}},
      {1, 1, {{1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    make();
    const auto image = image_of(c.size);
    auto done = upgrade(image);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(keyboard->received(), image.bytes);
    EXPECT_EQ(keyboard->data_reports(), c.reports);
    EXPECT_THAT(keyboard->acks(), ElementsAreArray(c.acks));
    EXPECT_THAT(keyboard->violations(), IsEmpty());
  }
}

TEST_F(DfuTest, ScriptsTable) {
  const std::string kMultiple =
      "multiple handshake-responsive matching QV71640 USB application device candidates found; connect exactly one "
      "QV71640 by USB";
  struct Case {
    const char* name;
    DfuScript script;
    std::function<void(DfuTest&)> setup;
    std::string error;  // empty: success
    std::vector<bool> force;
    bool reset_sent;
  };
  auto script = [](auto change) {
    DfuScript s;
    change(s);
    return s;
  };
  const auto image = image_of(700);
  const std::uint32_t crc = image.crc32;
  const std::vector<Case> cases = {
      {"rejected version retried in force mode", script([](auto& s) { s.version_check_status = 0x03; }), {}, "",
       {true, false}, true},
      {"force mode refused",
       script([](auto& s) {
         s.version_check_status = 0x03;
         s.force = DfuScript::Force::silent;
       }),
       {},
       "firmware version check was rejected with status 0x03; enabling validated force mode failed: timeout waiting "
       "for DFU force-mode state",
       {true},
       true},
      {"rejected again in force mode",
       script([](auto& s) {
         s.version_check_status = 0x03;
         s.force = DfuScript::Force::reject_again;
       }),
       {},
       "firmware version check failed in validated force mode: DFU command 0x01 rejected with status 0x03",
       {true, false},
       true},
      {"wrong CRC", script([](auto& s) { s.wrong_crc = true; }), {},
       fmt::format("device CRC32 {:08X} does not match expected {:08X}", crc ^ 0x00010000, crc), {}, true},
      {"wrong CRC in force mode: force mode switched off after it",
       script([](auto& s) {
         s.wrong_crc = true;
         s.version_check_status = 0x03;
       }),
       {}, fmt::format("device CRC32 {:08X} does not match expected {:08X}", crc ^ 0x00010000, crc), {true, false},
       true},
      {"missing block acknowledgement", script([](auto& s) { s.drop_ack = 1; }), {},
       "timeout waiting for data block ACK", {}, true},
      {"missing block acknowledgement in force mode",
       script([](auto& s) {
         s.drop_ack = 2;
         s.version_check_status = 0x05;
       }),
       {}, "timeout waiting for data block ACK", {true, false}, true},
      {"no reset acknowledgement", script([](auto& s) { s.acknowledge_reset = false; }), {}, "", {}, true},
      {"two responders", {},
       [](DfuTest& t) {
         t.second = std::make_unique<Qv71640DfuEmulator>(t.clock, t.host(), DfuScript{}, "/dev/hidraw-second-qv71640");
         t.second->attach();
       },
       kMultiple, {}, false},
      {"a second bootloader 046D:C055", {},
       [](DfuTest& t) {
         platform::HidDeviceInfo other;
         other.path = "/dev/hidraw-logitech";
         other.vendor_id = 0x046D;
         other.product_id = 0xC055;
         other.bus_type = platform::HidBusType::Usb;
         t.host().add_device(other, std::make_shared<platform::fake::FakeHidEndpoint>(t.clock));
       },
       "another Panchip/DFU bootloader candidate is already connected; disconnect it before updating QV71640", {},
       false},
      {"bootloader never appears", script([](auto& s) { s.bootloader_delay = 60s; }), {},
       "no QV71640 bootloader found; connect one QV71640 by USB", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.script);
    if (c.setup) c.setup(*this);
    auto done = upgrade(image);
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(keyboard->received(), image.bytes);
      EXPECT_TRUE(keyboard->rebooted());
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.error);
      EXPECT_FALSE(keyboard->rebooted());
    }
    EXPECT_EQ(keyboard->force_requests(), c.force);
    const auto app = keyboard->application_commands();
    EXPECT_EQ(std::count(app.begin(), app.end(), 0x04) == 1, c.reset_sent);
    EXPECT_THAT(keyboard->violations(), IsEmpty());
  }
}

// An update cut after the erase leaves the keyboard in its bootloader with no application.
// The update told which bootloader the keyboard entered; with it the probe finds the
// keyboard there, and a retry asks for the user's confirmation, writing nothing, before
// it updates the keyboard from there, saying it is recovering.
TEST_F(DfuTest, AnUpdateCutAfterTheEraseIsRetriedFromTheBootloaderOnceConfirmed) {
  DfuScript script;
  script.cut_after_data_reports = 4;
  script.bootloader_serial = "PAN-0042";
  make(script);
  const auto image = image_of(700);
  std::vector<BootloaderIdentity> entered;
  UpgradeOptions first;
  first.bootloader_entered = [&](const BootloaderIdentity& identity) { entered.push_back(identity); };
  auto cut = upgrade(image, first);
  ASSERT_FALSE(cut);
  EXPECT_FALSE(keyboard->rebooted());
  EXPECT_THAT(entered, ElementsAre(BootloaderIdentity{0x36B0, 0x0DF0, "PAN-0042"}));
  keyboard->reconnect();
  const auto app_commands = keyboard->application_commands().size();

  // Without the keyboard's bootloader the probe looks at no bootloader.
  auto unknown = on_clock([&] { return probe_qv71640_firmware_device(env(), kVendor, kProduct); });
  EXPECT_EQ(unknown.error(), "no matching QV71640 USB application device found; connect one QV71640 by USB");
  auto probed = on_clock([&] { return probe_qv71640_firmware_device(env(), kVendor, kProduct, entered.front()); });
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_TRUE(probed->in_bootloader);
  EXPECT_EQ(probed->product_name, "Panchip DFU");

  UpgradeOptions unconfirmed;
  unconfirmed.recovery.keyboard_bootloader = entered.front();
  const auto commands_before = keyboard->bootloader_commands().size();
  auto asked = upgrade(image, unconfirmed);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error(), kRecoveryNeedsConfirmation);
  EXPECT_EQ(keyboard->bootloader_commands().size(), commands_before) << "wrote to the bootloader unconfirmed";
  EXPECT_THAT(keyboard->received(), IsEmpty());

  progress.steps.clear();
  UpgradeOptions confirmed = unconfirmed;
  confirmed.recovery.confirmed = true;
  auto retried = upgrade(image, confirmed);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_TRUE(retried->in_bootloader);
  EXPECT_EQ(keyboard->received(), image.bytes);
  EXPECT_TRUE(keyboard->rebooted());
  EXPECT_EQ(keyboard->application_commands().size(), app_commands) << "no application to talk to";
  std::vector<std::string> phases;
  for (const auto& [phase, percent] : progress.steps) {
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  EXPECT_THAT(phases, ElementsAre("recovering", "bootloader_connected", "checking_version", "erasing", "transferring",
                                  "verifying", "rebooting", "complete"));
  auto back = on_clock([&] { return probe_qv71640_firmware_device(env(), kVendor, kProduct); });
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->in_bootloader);
  EXPECT_EQ(back->version.text(), "2.0.1+77");
}

// A bootloader answers for whatever device it belongs to: a recovery, even confirmed,
// writes only to the keyboard's own bootloader (as its update saw it), alone, while no
// keyboard is listed. Another device's bootloader is never opened.
TEST_F(DfuTest, ARecoveryFlashesOnlyTheKeyboardsOwnBootloader) {
  const auto image = image_of(300);
  const BootloaderIdentity keyboards{0x36B0, 0x0DF0, "PAN-0042"};
  auto listed_as = [](std::uint16_t vendor, std::uint16_t product, std::optional<std::string> serial) {
    DfuScript s;
    s.bootloader_vendor_id = vendor;
    s.bootloader_product_id = product;
    s.bootloader_serial = std::move(serial);
    return s;
  };
  const std::string kForeign = "a Panchip/DFU bootloader {} is waiting, but it is not the one this QV71640's update "
                               "entered; it is left alone";
  struct Case {
    std::string name;
    bool keyboard_answers;
    std::vector<DfuScript> waiting;
    std::string error;
    bool keyboard_listed_but_silent = false;
    std::optional<BootloaderIdentity> recorded = BootloaderIdentity{0x36B0, 0x0DF0, "PAN-0042"};
  };
  const std::vector<Case> cases{
      {"a keyboard too slow to answer beside its waiting bootloader", false, {listed_as(0x36B0, 0x0DF0, "PAN-0042")},
       "timeout waiting for DFU handshake", true},
      {"a healthy keyboard beside another waiting bootloader", true, {DfuScript{}},
       "another Panchip/DFU bootloader candidate is already connected; disconnect it before updating QV71640"},
      {"no keyboard and two waiting bootloaders", false,
       {listed_as(0x36B0, 0x0DF0, "PAN-0042"), listed_as(0x36B0, 0x0DF0, "PAN-0077")},
       "several Panchip/DFU bootloaders are connected and no QV71640 answers; connect only the QV71640 to recover "
       "it"},
      {"no keyboard and no bootloader", false, {},
       "no matching QV71640 USB application device found; connect one QV71640 by USB"},
      {"another vendor's bootloader alone", false, {listed_as(0x046D, 0xC055, std::nullopt)},
       fmt::format(fmt::runtime(kForeign), "046d:c055")},
      {"the same chip's bootloader with another serial", false, {listed_as(0x36B0, 0x0DF0, "PAN-0077")},
       fmt::format(fmt::runtime(kForeign), "36b0:0df0")},
      {"a bootloader no update of the keyboard entered", false, {listed_as(0x36B0, 0x0DF0, "PAN-0042")},
       fmt::format(fmt::runtime(kForeign), "36b0:0df0"), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    if (!c.keyboard_answers) host().remove_device(Qv71640DfuEmulator::kApplicationPath);
    std::shared_ptr<platform::fake::FakeHidEndpoint> silent;
    if (c.keyboard_listed_but_silent) {
      platform::HidDeviceInfo slow;
      slow.path = "/dev/hidraw-qv71640-slow";
      slow.vendor_id = kVendor;
      slow.product_id = kProduct;
      slow.interface_number = 1;
      slow.bus_type = platform::HidBusType::Usb;
      silent = std::make_shared<platform::fake::FakeHidEndpoint>(clock);
      host().add_device(slow, silent);
    }
    std::vector<std::unique_ptr<Qv71640DfuEmulator>> others;
    for (std::size_t i = 0; i < c.waiting.size(); ++i) {
      others.push_back(std::make_unique<Qv71640DfuEmulator>(clock, host(), c.waiting[i],
                                                            "/dev/hidraw-other-" + std::to_string(i)));
      others.back()->reconnect();
    }
    UpgradeOptions options;
    options.recovery = {c.recorded, true};
    auto done = upgrade(image, options);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    if (!c.keyboard_answers) {
      auto probed = on_clock([&] { return probe_qv71640_firmware_device(env(), kVendor, kProduct, c.recorded); });
      ASSERT_FALSE(probed);
      // Without the keyboard's bootloader the probe looks at no bootloader at all.
      EXPECT_EQ(probed.error(),
                c.recorded ? c.error : "no matching QV71640 USB application device found; connect one QV71640 by USB");
    }
    for (const auto& other : others) {
      EXPECT_THAT(other->received(), IsEmpty()) << "flashed a device that is not the keyboard";
      EXPECT_THAT(other->bootloader_commands(), IsEmpty());
      EXPECT_THAT(other->violations(), IsEmpty());
    }
    EXPECT_FALSE(keyboard->rebooted());
  }
}

TEST_F(DfuTest, ConnectFailsWithoutAKeyboard) {
  make();
  host().remove_device(Qv71640DfuEmulator::kApplicationPath);
  auto probed = on_clock([&] { return probe_qv71640_firmware_device(env(), kVendor, kProduct); });
  EXPECT_EQ(probed.error(), "no matching QV71640 USB application device found; connect one QV71640 by USB");
  // A listed interface that cannot be opened names the cause.
  make();
  host().fail_opens("Permission denied");
  probed = on_clock([&] { return probe_qv71640_firmware_device(env(), kVendor, kProduct); });
  EXPECT_EQ(probed.error(), "open matching QV71640 USB application device: Permission denied");
}

TEST_F(DfuTest, RegularOperationsFailFromTheMomentAnUpdateAsksForTheLock) {
  make();
  auto running = qv71640::hid::begin_regular_device_operation();
  ASSERT_TRUE(running);
  std::atomic<bool> acquired{false};
  std::thread update([&] {
    auto held = qv71640::hid::begin_firmware_update_operation();
    acquired = true;
  });
  // The update waits for the running operation; a new one is refused meanwhile.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (qv71640::hid::begin_regular_device_operation() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_EQ(qv71640::hid::begin_regular_device_operation().error(), "QV71640 firmware update is in progress");
  auto probed = probe_qv71640_firmware_device(env(), kVendor, kProduct);
  EXPECT_EQ(probed.error(), "QV71640 firmware update is in progress");
  EXPECT_FALSE(acquired);
  running->unlock();
  update.join();
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(qv71640::hid::begin_regular_device_operation());
}

TEST_F(DfuTest, HidCommandsFailWhileAnUpdateRuns) {
  DfuScript slow;
  slow.bootloader_delay = 2s;
  make(slow);
  testing::Qv71640Emulator command_interface(clock);
  command_interface.attach(host());
  auto client = qv71640::hid::Qv71640HidClient::open_path(host(), clock, testing::Qv71640Emulator::kDefaultPath);
  ASSERT_TRUE(client);
  std::atomic<bool> checked{false};
  std::thread update([&] {
    auto done = upgrade_qv71640_firmware(env(), kVendor, kProduct, image_of(300), progress.sink());
    EXPECT_TRUE(done) << done.error();
  });
  // Drive the clock; once the update waits for the bootloader, try a command.
  for (;;) {
    {
      std::lock_guard lock(progress.mu);
      if (!checked && !progress.steps.empty() && progress.steps.back().first == "entering_bootloader") {
        EXPECT_EQ(client->read_battery_status().error(), "QV71640 firmware update is in progress");
        checked = true;
      }
      if (!progress.steps.empty() && progress.steps.back().first == "complete") break;
    }
    if (clock.pending() > 0) {
      clock.advance(5ms);
    } else {
      std::this_thread::yield();
    }
  }
  update.join();
  EXPECT_TRUE(checked);
  EXPECT_TRUE(command_interface.requests().empty());
  EXPECT_TRUE(client->read_battery_status());
}

}  // namespace
}  // namespace murmex_keyboard::qv71640_firmware
