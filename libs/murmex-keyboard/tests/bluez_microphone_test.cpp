// The keyboard microphone through the central over BlueZ: a scripted BlueZ on a private
// bus notifies the fixture speech's packets (the test encoder's IMA ADPCM) after the
// keyboard's 0x45 until its 0x46, in real time at the keyboard's packet rate, and the
// PCM source prepares, captures and decodes them; then what BlueZ's failures answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "murmex_keyboard/driver/display_name.h"
#include "murmex_keyboard/qv71640/audio/central.h"
#include "murmex_keyboard/qv71640/audio/decoder.h"
#include "murmex_keyboard/qv71640/audio/lease_ledger.h"
#include "murmex_keyboard/qv71640/audio/pcm_source.h"
#include "murmex_keyboard/testing/bluez_keyboard.h"
#include "platform/fake/hid.h"

namespace murmex_keyboard::qv71640::audio {
namespace {

using namespace std::chrono_literals;
using murmex_keyboard::testing::BluezKeyboard;

constexpr std::string_view kAddress = BluezKeyboard::kAddress;

class BluezMicrophoneTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!keyboard.start(host)) {
      if (!keyboard.bus.skip_reason().empty()) GTEST_SKIP() << keyboard.bus.skip_reason();
      FAIL() << keyboard.bus.error();
    }
  }

  // Prepares the microphone of the keyboard's physical identity, as routing does.
  std::expected<std::shared_ptr<Qv71640HostControlledPcmSubscription>, Qv71640Error> prepare() {
    const driver::KeyboardPlatform platform{.hid = &host};
    const std::string path(BluezKeyboard::kHidPath);
    const auto id = driver::platform_identity::physical_device_id(platform, path);
    EXPECT_EQ(id, BluezKeyboard::kPeripheralId);
    return prepare_host_controlled_pcm_subscription(
        {&host, central, &clock, &ledger}, {path, {id.value_or(""), "fff0", std::chrono::milliseconds(20), 16000}});
  }

  base::rt::RealClock clock;
  platform::fake::FakeHidHost host;
  BluezKeyboard keyboard{clock};
  platform::bluez_testing::ScriptedBluez& bus = keyboard.bus;
  LeaseLedger ledger{clock};
  std::shared_ptr<SharedCentralManager> central;  // made once the bus is up
};

std::vector<std::vector<std::uint8_t>> fixture_packets() {
  return murmex_keyboard::testing::fixture_speech_packets(MURMEX_KEYBOARD_FIXTURES "/speech_15625.wav", 130);
}

TEST_F(BluezMicrophoneTest, CapturesTheNotifiedSpeechAndLosesItWithTheLink) {
  const auto packets = fixture_packets();
  ASSERT_FALSE(packets.empty()) << "no fixture speech";
  keyboard.add_adapter_and_keyboard(true);
  central = SharedCentralManager::create(
      platform::ble::bluez_central_factory().create_central(std::string(kCentralQueueLabel), {}), clock);
  keyboard.speak(packets);
  auto subscription = prepare();
  ASSERT_TRUE(subscription) << subscription.error().detail();
  EXPECT_TRUE((*subscription)->is_healthy());

  auto input = (*subscription)->start_input_cancellable(std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(input) << (input.error() ? input.error()->detail() : "cancelled");
  // What the product's decoder makes of the same packets, frame for frame.
  auto decoder = Qv71640AudioDecoder::with_output_sample_rate(16000);
  std::vector<std::vector<float>> expected;
  for (const auto& p : packets) {
    auto frames = decoder.process_packet(p);
    ASSERT_TRUE(frames);
    expected.insert(expected.end(), frames->begin(), frames->end());
  }
  std::vector<std::vector<float>> got;
  while (got.size() < expected.size()) {
    auto frame = (*input)->next_frame();
    ASSERT_TRUE(frame) << frame.error().detail();
    if (*frame) got.push_back(std::move(**frame));
  }
  EXPECT_TRUE(got == expected) << "the captured speech differs from the notified packets";

  // The keyboard leaves mid-stream: the capture is interrupted, the subscription waits.
  bus.script("TakeAway", std::string(kAddress));
  std::optional<Qv71640Error> error;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!error && std::chrono::steady_clock::now() < until) {
    auto frame = (*input)->next_frame();
    if (!frame) error = frame.error();
  }
  ASSERT_TRUE(error) << "no interruption";
  EXPECT_EQ(error->display(), "keyboard microphone input was interrupted");
  EXPECT_THAT(error->detail(), ::testing::HasSubstr("QV71640 Bluetooth peripheral disconnected"));
  input->reset();
  subscription->reset();
  for (const auto& call : bus.calls()) EXPECT_FALSE(call.starts_with("Disconnect")) << call;
}

// A second subscription prepared while an input of the first is still held (a
// replacement under a capture): the first one's teardown leaves the newer stream's
// notification and delegate alone, and the newer one hears the keyboard.
TEST_F(BluezMicrophoneTest, AnOldStreamsTeardownLeavesTheNewerOneListening) {
  const auto packets = fixture_packets();
  ASSERT_FALSE(packets.empty()) << "no fixture speech";
  keyboard.add_adapter_and_keyboard(true);
  central = SharedCentralManager::create(
      platform::ble::bluez_central_factory().create_central(std::string(kCentralQueueLabel), {}), clock);
  keyboard.speak(packets);
  const auto frames_of = [](Qv71640PcmInput& input, std::size_t count) {
    std::size_t got = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got < count && std::chrono::steady_clock::now() < until) {
      auto frame = input.next_frame();
      if (!frame) break;
      if (*frame) ++got;
    }
    return got;
  };
  auto old_subscription = prepare();
  ASSERT_TRUE(old_subscription) << old_subscription.error().detail();
  auto old_input = (*old_subscription)->start_input_cancellable(std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(old_input) << (old_input.error() ? old_input.error()->detail() : "cancelled");
  EXPECT_EQ(frames_of(**old_input, 4), 4U);

  auto newer = prepare();
  ASSERT_TRUE(newer) << newer.error().detail();
  old_input->reset();
  old_subscription->reset();  // the old stream ends here
  EXPECT_TRUE((*newer)->is_healthy());
  auto input = (*newer)->start_input_cancellable(std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(input) << (input.error() ? input.error()->detail() : "cancelled");
  EXPECT_EQ(frames_of(**input, 20), 20U) << "the newer stream went deaf";
  input->reset();
  newer->reset();
}

// Each BlueZ failure answers the preparation's own text at once.
TEST_F(BluezMicrophoneTest, BluezFailuresAnswerTheirStateWithinTheBound) {
  struct Case {
    const char* what;
    std::function<void(BluezMicrophoneTest&)> script;
    std::string detail;
  };
  const Case cases[] = {
      {"powered off", [](BluezMicrophoneTest& t) { t.keyboard.add_adapter_and_keyboard(false); },
       "CoreBluetooth is unavailable for QV71640 audio: CBManagerState(4)"},
      {"no adapter", [](BluezMicrophoneTest&) {}, "CoreBluetooth is unavailable for QV71640 audio: CBManagerState(2)"},
      {"no bluetoothd", [](BluezMicrophoneTest& t) { t.bus.stop_bluez(); },
       "CoreBluetooth is unavailable for QV71640 audio: CBManagerState(2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.script(*this);
    central = SharedCentralManager::create(
        platform::ble::bluez_central_factory().create_central(std::string(kCentralQueueLabel), {}), clock);
    const auto started = std::chrono::steady_clock::now();
    auto subscription = prepare();
    ASSERT_FALSE(subscription);
    EXPECT_EQ(subscription.error().detail(), c.detail);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    central.reset();
    bus.script("RemoveAdapter");
  }
}

}  // namespace
}  // namespace murmex_keyboard::qv71640::audio
