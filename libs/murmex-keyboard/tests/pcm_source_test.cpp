#include "murmex_keyboard/qv71640/audio/pcm_source.h"

#include <cmath>
#include <functional>

#include "microphone_fixture.h"

namespace murmex_keyboard::qv71640::audio {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Options = murmex_keyboard::testing::Qv71640MicrophoneEmulator::Options;

using Started = std::expected<std::unique_ptr<Qv71640PcmInput>, std::optional<Qv71640Error>>;

class PcmSourceTest : public murmex_keyboard::testing::MicrophoneFixture {
 protected:
  // The subscription prepared, or a failed test.
  Subscription prepared() {
    auto s = prepare();
    if (!s) {
      ADD_FAILURE() << s.error().detail();
      return nullptr;
    }
    keyboard.clear_requests();
    return *s;
  }
  Started start(const Subscription& s, StartCancelFlag cancel = std::make_shared<std::atomic<bool>>(false)) {
    return driver.run([&] { return s->start_input_cancellable(cancel); }, 2);
  }
  // Reads frames until `count` were read or an error or `limit` of clock time passed.
  std::vector<std::vector<float>> read(Qv71640PcmInput& input, std::size_t count,
                                       std::optional<Qv71640Error>* error = nullptr) {
    std::vector<std::vector<float>> frames;
    driver.run([&] {
      for (int polls = 0; frames.size() < count && polls < 2000; ++polls) {
        auto f = input.next_frame();
        if (!f) {
          if (error != nullptr) *error = f.error();
          break;
        }
        if (*f) frames.push_back(std::move(**f));
      }
      return 0;
    }, 2);
    return frames;
  }
  void drop(std::unique_ptr<Qv71640PcmInput>& input) {
    driver.run([&] {
      input.reset();
      return 0;
    }, 1);
  }
};

std::vector<std::int16_t> tone(std::size_t samples) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<std::int16_t>(8000.0 * std::sin(i * 0.2));
  return out;
}

// Preparation probes the keyboard (0x47), switches it to host mode, subscribes FFF1 and
// refreshes it; a capture sends 0x45, delivers 480-sample frames of what the keyboard
// hears, and dropping the input sends 0x46 once. The system's connection is never cancelled.
TEST_F(PcmSourceTest, PreparesCapturesAndStops) {
  microphone->set_speech(tone(240 * 20));
  auto subscription = prepare();
  ASSERT_TRUE(subscription.has_value()) << subscription.error().detail();
  EXPECT_EQ(keyboard.function_info()[31], 2) << "host mode";
  EXPECT_THAT(microphone_commands(), ElementsAre(0x47));
  const std::string id(microphone->peripheral_id());
  EXPECT_THAT(central.calls(),
              ElementsAre("retrieve_connected_peripherals FFF0", "connect " + id, "discover_services " + id + " FFF0",
                          "discover_characteristics " + id + " FFF0", "set_notify " + id + " FFF1 true",
                          "set_notify " + id + " FFF1 false", "set_notify " + id + " FFF1 true"));
  EXPECT_TRUE(logged(Level::debug, "QV71640 PCM: FFF1 subscribed peripheral_uuid=" + id +
                                       " notification_refresh_state=refreshed"));
  EXPECT_TRUE((*subscription)->is_healthy());
  EXPECT_FALSE((*subscription)->has_active_input());
  keyboard.clear_requests();

  auto input = start(*subscription);
  ASSERT_TRUE(input.has_value()) << (input.error() ? input.error()->detail() : "cancelled");
  EXPECT_TRUE((*subscription)->has_active_input());
  EXPECT_TRUE(logged(Level::info, "QV71640 microphone ready control_accepted=true"));
  auto frames = read(**input, 8);
  ASSERT_EQ(frames.size(), 8U);
  for (const auto& f : frames) EXPECT_EQ(f.size(), 480U);
  (*input)->finish_capture();
  auto after = (*input)->next_frame();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value()) << "nothing after finish_capture";
  EXPECT_TRUE((*subscription)->has_active_input()) << "until the input is dropped";
  EXPECT_THAT(microphone_commands(), ElementsAre(0x45));
  drop(*input);
  EXPECT_THAT(microphone_commands(), ElementsAre(0x45, 0x46));
  EXPECT_FALSE((*subscription)->has_active_input());
  EXPECT_TRUE((*subscription)->is_healthy());

  // A second capture on the same subscription gets generation 2 and a fresh decoder.
  auto again = start(*subscription);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(logged(Level::debug, "QV71640 microphone open requested generation=2"));
  drop(*again);

  close(*subscription);
  EXPECT_TRUE(logged(Level::debug, "QV71640 PCM: FFF1 notification disabled; preserving system HID connection"));
  EXPECT_FALSE(central.notifying(id, "FFF1"));
  EXPECT_FALSE(central.has_peripheral_delegate(id));
  EXPECT_EQ(central.peripheral_state(id), platform::ble::kPeripheralConnected);
  EXPECT_FALSE(ledger.is_outstanding(id));
}

}  // namespace
}  // namespace murmex_keyboard::qv71640::audio
