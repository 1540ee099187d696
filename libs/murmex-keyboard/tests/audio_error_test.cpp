#include "murmex_keyboard/qv71640/audio/error.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/log/testing/capture_sink.h"

namespace murmex_keyboard::qv71640::audio {
namespace {

using FK = Qv71640FailureKind;
using RA = Qv71640RecoveryAction;

TEST(KeyboardAudioError, TransientConnectionDiagnostics) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Device Disconnected while reading", true},
      {"QV71640 Bluetooth peripheral disconnected: The connection has timed out unexpectedly.", true},
      {"selected QV71640 keyboard microphone A1 is not connected", true},
      {"hid_open_path: device NOT FOUND", true},
      {"hid_open_path failed", false},
      {"write QV71640 command 0x46: No such device", true},
      {"IOHIDDeviceSetReport failed: 0xe00002d8", true},
      // A Linux hidraw node that went away: its open, its writes and its reads.
      {"open QV71640 HID path: Failed to open a device with path '/dev/hidraw4': No such file or directory", true},
      {"read QV71640 command 0x47: Input/output error", true},
      {"hid_read_timeout: unexpected poll error (device disconnected)", true},
      {"open settings: No such file or directory", false},
      {"QV71640 FFF1 notification queue overflow: dropped 3 notification(s)", false},
      {"timeout waiting for QV71640 command 0x46 response after 2000ms", false},
      {"", false},
  };
  for (const auto& [text, transient] : cases) EXPECT_EQ(is_transient_connection_diagnostic(text), transient) << text;
}

TEST(KeyboardAudioError, ConstructorsPickTheRecoveryAndTraceOnce) {
  base::log::testing::CaptureSink logs;
  const auto previous = base::log::level();
  base::log::set_level(base::log::Level::debug);

  const auto gone = Qv71640Error::device_unavailable("Device Disconnected while reading", RA::None);
  EXPECT_EQ(gone.kind(), FK::DeviceUnavailable);
  EXPECT_EQ(gone.recovery(), RA::ReprepareSameDevice);
  EXPECT_FALSE(gone.media_source_stalled());
  EXPECT_EQ(Qv71640Error::device_unavailable("0x45 refused", RA::None).recovery(), RA::None);

  EXPECT_EQ(Qv71640Error::stream_interrupted("QV71640 FFF1 notification queue overflow: dropped 3 notification(s); host "
                                             "could not keep up with real-time audio")
                .recovery(),
            RA::ReleaseSubscription);
  EXPECT_EQ(Qv71640Error::stream_interrupted("QV71640 Bluetooth peripheral disconnected: gone").recovery(),
            RA::ReprepareSameDevice);

  const auto stalled = Qv71640Error::media_source_reprepare("no packets");
  EXPECT_EQ(stalled.kind(), FK::MediaUnavailable);
  EXPECT_EQ(stalled.recovery(), RA::ReprepareSameDevice);
  EXPECT_TRUE(stalled.media_source_stalled());
  EXPECT_EQ(stalled.display(), "keyboard microphone produced no usable audio");
  EXPECT_EQ(stalled.detail(), "no packets");

  std::size_t traced = 0;
  for (const auto& line : logs.lines()) {
    if (line.message == "QV71640 failure kind=media_unavailable recovery=reprepare_same_device diagnostic=no packets") {
      ++traced;
      EXPECT_EQ(line.level, base::log::Level::debug);
    }
  }
  EXPECT_EQ(traced, 1u);
  base::log::set_level(previous);
}

TEST(KeyboardAudioError, WordsNamesAndTexts) {
  struct Row {
    FK kind;
    std::string_view word, name, text;
  };
  for (const Row& r : {
           Row{FK::InvalidConfiguration, "invalid_configuration", "InvalidConfiguration",
               "keyboard microphone configuration is invalid"},
           Row{FK::DeviceUnavailable, "device_unavailable", "DeviceUnavailable", "keyboard microphone is unavailable"},
           Row{FK::MicrophoneBusy, "microphone_busy", "MicrophoneBusy",
               "keyboard microphone is still held by the previous recording"},
           Row{FK::Busy, "busy", "Busy", "keyboard microphone is already in use"},
           Row{FK::MediaUnavailable, "media_unavailable", "MediaUnavailable",
               "keyboard microphone produced no usable audio"},
           Row{FK::IncompatibleMedia, "incompatible_media", "IncompatibleMedia",
               "keyboard microphone audio is incompatible"},
           Row{FK::StreamInterrupted, "stream_interrupted", "StreamInterrupted",
               "keyboard microphone input was interrupted"},
           Row{FK::Internal, "internal", "Internal", "keyboard microphone failed"},
       }) {
    EXPECT_EQ(failure_kind_log_word(r.kind), r.word);
    EXPECT_EQ(failure_kind_name(r.kind), r.name);
    EXPECT_EQ(failure_kind_text(r.kind), r.text);
    EXPECT_EQ(Qv71640Error(r.kind, RA::None, false, "detail never shown").display(), r.text);
  }
  EXPECT_EQ(recovery_action_log_word(RA::ReleaseSubscription), "release_subscription");
  EXPECT_EQ(recovery_action_name(RA::ReprepareSameDevice), "ReprepareSameDevice");
  EXPECT_EQ(recovery_action_log_word(RA::None), "none");
}

}  // namespace
}  // namespace murmex_keyboard::qv71640::audio
