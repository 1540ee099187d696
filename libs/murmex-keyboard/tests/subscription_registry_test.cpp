#include "murmex_keyboard/qv71640/audio/subscription_registry.h"

#include <cmath>

#include "base/runtime/runtime.h"
#include "microphone_fixture.h"

namespace murmex_keyboard::qv71640::audio {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using ::testing::ElementsAre;

class RegistryTest : public murmex_keyboard::testing::MicrophoneFixture {
 public:
  template <class F>
  auto run(F call, std::size_t threads) {
    return driver.run(std::move(call), threads);
  }
  void TearDown() override {
    // The registry's subscription closes on the driver before the fixture checks the keyboard.
    (void)run([&] { return rt.block_on(registry->sync_target(std::nullopt)); }, 2);
    MicrophoneFixture::TearDown();
  }
  [[nodiscard]] KeyboardAudioTarget target(std::string hid_path = std::string(
                                               murmex_keyboard::testing::Qv71640Emulator::kDefaultPath)) const {
    return {"qv71640-kb", std::move(hid_path), microphone->peripheral_id(), "fff0"};
  }
  [[nodiscard]] KeyboardAudioIdentity source_of() const { return source(microphone->peripheral_id()); }
  [[nodiscard]] static KeyboardAudioIdentity source(std::string peripheral) {
    return {"qv71640-kb", std::move(peripheral), "FFF0"};
  }

  base::rt::Runtime rt{base::rt::RuntimeOptions{2, 4, nullptr, 2000ms}};
  std::unique_ptr<Qv71640SubscriptionRegistry> registry = std::make_unique<Qv71640SubscriptionRegistry>(rt, services());
};

TEST_F(RegistryTest, PreparesOnceStartsAndReplaces) {
  EXPECT_TRUE(rt.block_on(registry->sync_target(std::nullopt)).has_value()) << "nothing to tear down";
  ASSERT_TRUE(run([&] { return rt.block_on(registry->sync_target(target())); }, 2).has_value());
  ASSERT_TRUE(run([&] { return rt.block_on(registry->sync_target(target())); }, 2).has_value());
  EXPECT_EQ(count_logged("[MurmexKeyboard] QV71640 FFF1 subscription prepared on connection device_id=qv71640-kb"), 1U);
  EXPECT_EQ(rt.block_on(registry->prepared_target()), target());

  // The peripheral identifier in upper case, as a selected input may carry it.
  std::string upper(microphone->peripheral_id());
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(rt.block_on(registry->is_ready(source(upper))));
  EXPECT_FALSE(rt.block_on(registry->is_ready({"another-kb", upper, "FFF0"})));
  keyboard.clear_requests();
  auto input = run([&] {
    return rt.block_on(registry->start_prepared(source(upper), std::make_shared<std::atomic<bool>>(false)));
  }, 2);
  ASSERT_TRUE(input.has_value()) << input.error().display();
  EXPECT_TRUE(rt.block_on(registry->has_active_input()));
  auto frame = run([&] { return (*input)->next_frame(); }, 2);
  ASSERT_TRUE(frame.has_value());
  // The same keyboard on another HID path is another target, but the subscription a
  // capture runs on is not replaced under it.
  murmex_keyboard::testing::Qv71640Emulator second(clock);
  second.attach(host, "/dev/hidraw-qv71640-b");
  ASSERT_TRUE(run([&] { return rt.block_on(registry->sync_target(target("/dev/hidraw-qv71640-b"))); }, 2).has_value());
  EXPECT_EQ(rt.block_on(registry->prepared_target()), target());
  EXPECT_EQ(count_logged("QV71640 FFF1 subscription kept while a capture runs on it device_id=qv71640-kb"), 1U);
  EXPECT_EQ(count_logged("subscription prepared on connection"), 1U);
  run([&] {
    input->reset();
    return 0;
  }, 1);
  EXPECT_THAT(microphone_commands(), ElementsAre(0x45, 0x46));

  // Once the capture ended, the next pass replaces it.
  ASSERT_TRUE(run([&] { return rt.block_on(registry->sync_target(target("/dev/hidraw-qv71640-b"))); }, 2).has_value());
  EXPECT_EQ(count_logged("subscription prepared on connection"), 2U);
  EXPECT_EQ(rt.block_on(registry->prepared_target()), target("/dev/hidraw-qv71640-b"));

  ASSERT_TRUE(run([&] { return rt.block_on(registry->sync_target(std::nullopt)); }, 2).has_value());
  EXPECT_EQ(rt.block_on(registry->prepared_target()), std::nullopt);
  auto none = rt.block_on(registry->start_prepared(source(upper), nullptr));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "keyboard microphone is not ready");
}

// A keyboard that keeps recording through the bounded stops fails preparation with
// MicrophoneBusy; a capture attempt for it reports that, not "not ready".
TEST_F(RegistryTest, AStoredFailureBeatsNotReady) {
  keyboard.set_microphone_runtime(2);
  keyboard.keep_recording_after_stop(true);
  auto synced = run([&] { return rt.block_on(registry->sync_target(target())); }, 1);
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error(), "prepare keyboard microphone: keyboard microphone is still held by the previous recording");
  EXPECT_TRUE(logged(Level::warn, "[MurmexKeyboard] QV71640 FFF1 subscription preparation failed device_id=qv71640-kb"));
  auto started = rt.block_on(registry->start_prepared(source(microphone->peripheral_id()), nullptr));
  ASSERT_FALSE(started.has_value());
  ASSERT_TRUE(started.error().is_device());
  EXPECT_EQ(started.error().failure_kind(), Qv71640FailureKind::MicrophoneBusy);
  EXPECT_EQ(started.error().display(), "keyboard microphone is still held by the previous recording");
  EXPECT_EQ(started.error().device_error()->detail().empty(), false) << "the stored error whole";
  auto other = rt.block_on(registry->start_prepared({"other", "AA", "fff0"}, nullptr));
  EXPECT_EQ(other.error().display(), "keyboard microphone is not ready");
  keyboard.keep_recording_after_stop(false);
  keyboard.set_microphone_runtime(0);
}


double snr_db(const std::vector<double>& reference, const std::vector<float>& got, std::size_t n) {
  double signal = 0;
  double noise = 0;
  for (std::size_t k = 0; k < n; ++k) {
    signal += reference[k] * reference[k];
    noise += (got[k] - reference[k]) * (got[k] - reference[k]);
  }
  return 10.0 * std::log10(signal / noise);
}

// espeak-ng speech, resampled by sox to the keyboard's 15625 Hz, coded by our test-side
// encoder and sent at 65.1 packets per second, comes out of the registry's capture as
// 480-sample frames to the end of the utterance. Two SNRs: against the 15625 Hz source
// put through the same linear rule (the codec's loss alone), and against the 16 kHz
// original (codec and resampling). First measured 25.10 and 21.29 dB; floors 1 dB below.
TEST_F(RegistryTest, SpeechEndToEnd) {
  const std::string dir = MURMEX_KEYBOARD_FIXTURES;
  auto source = murmex_keyboard::testing::read_wav(dir + "/speech_15625.wav");
  auto original = murmex_keyboard::testing::read_wav(dir + "/speech_16k.wav");
  ASSERT_TRUE(source && original);
  const auto pcm = source->pcm16();
  microphone->set_speech(pcm);
  ASSERT_TRUE(run([&] { return rt.block_on(registry->sync_target(target())); }, 2).has_value());
  keyboard.clear_requests();
  auto input = run([&] {
    return rt.block_on(registry->start_prepared(source_of(), std::make_shared<std::atomic<bool>>(false)));
  }, 2);
  ASSERT_TRUE(input.has_value()) << input.error().display();

  // Every output sample whose two neighbours lie inside the utterance.
  const double step = 15625.0 / 16000.0;
  const auto usable = static_cast<std::size_t>((static_cast<double>(pcm.size()) - 1.0) / step);
  const std::size_t frames_wanted = usable / 480;
  std::vector<float> out;
  run([&] {
    for (int polls = 0; out.size() < frames_wanted * 480 && polls < 5000; ++polls) {
      auto f = (*input)->next_frame();
      if (!f) break;
      if (*f) {
        EXPECT_EQ((*f)->size(), 480U);
        out.insert(out.end(), (*f)->begin(), (*f)->end());
      }
    }
    return 0;
  }, 2);
  ASSERT_EQ(out.size(), frames_wanted * 480);

  std::vector<double> linear(out.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    const double pos = static_cast<double>(k) * step;
    const auto i = static_cast<std::size_t>(pos);
    const double t = pos - static_cast<double>(i);
    linear[k] = ((1.0 - t) * pcm[i] + t * pcm[i + 1]) / 32768.0;
  }
  const auto reference16k = original->pcm16();
  std::vector<double> direct(out.size());
  for (std::size_t k = 0; k < out.size() && k < reference16k.size(); ++k) direct[k] = reference16k[k] / 32768.0;
  const std::size_t n = std::min(out.size(), reference16k.size());
  const double against_source = snr_db(linear, out, out.size());
  const double against_original = snr_db(direct, out, n);
  std::printf("keyboard microphone SNR: %.2f dB against the 15625 Hz source (linear rule), %.2f dB against the 16 kHz "
              "original\n",
              against_source, against_original);
  RecordProperty("snr_against_source_db", std::to_string(against_source));
  RecordProperty("snr_against_16k_original_db", std::to_string(against_original));
  EXPECT_GT(against_source, 24.1);
  EXPECT_GT(against_original, 20.3);

  run([&] {
    input->reset();
    return 0;
  }, 1);
  EXPECT_THAT(microphone_commands(), ElementsAre(0x45, 0x46)) << "0x46 once";
}

}  // namespace
}  // namespace murmex_keyboard::qv71640::audio
