// The audio-unit calls a voice-processing (echo-cancelling) duplex unit is driven with:
// find a component, make an instance, configure properties, install the capture and
// render callbacks, render captured audio, start, stop and dispose. Every call answers
// a status code (0 = success). No system backend exists on Linux: the product's
// system_voice_processing() finds no component.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform::vpio {

using OSStatus = std::int32_t;
inline constexpr OSStatus kNoErr = 0;

constexpr std::uint32_t four_cc(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

struct ComponentDescription {
  std::uint32_t type = 0;
  std::uint32_t subtype = 0;
  std::uint32_t manufacturer = 0;
  std::uint32_t flags = 0;
  std::uint32_t flags_mask = 0;
};

inline constexpr ComponentDescription kVoiceProcessingIo{four_cc("auou"), four_cc("vpio"),
                                                         four_cc("appl"), 0, 0};

enum class Scope : std::uint32_t { Global = 0, Input = 1, Output = 2 };

// Property ids.
inline constexpr std::uint32_t kPropertySampleRate = 2;
inline constexpr std::uint32_t kPropertyStreamFormat = 8;
inline constexpr std::uint32_t kPropertySetRenderCallback = 23;
inline constexpr std::uint32_t kOutputUnitPropertyChannelMap = 2002;
inline constexpr std::uint32_t kOutputUnitPropertyEnableIo = 2003;
inline constexpr std::uint32_t kOutputUnitPropertySetInputCallback = 2005;

inline constexpr std::uint32_t kFormatLinearPcm = four_cc("lpcm");
inline constexpr std::uint32_t kFormatFlagIsFloat = 0x1;
inline constexpr std::uint32_t kFormatFlagIsBigEndian = 0x2;
inline constexpr std::uint32_t kFormatFlagIsPacked = 0x8;
inline constexpr std::uint32_t kFormatFlagIsNonInterleaved = 0x20;

struct StreamFormat {
  double sample_rate = 0.0;
  std::uint32_t format_id = kFormatLinearPcm;
  std::uint32_t format_flags = 0;
  std::uint32_t bytes_per_packet = 0;
  std::uint32_t frames_per_packet = 0;
  std::uint32_t bytes_per_frame = 0;
  std::uint32_t channels_per_frame = 0;
  std::uint32_t bits_per_channel = 0;
  friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

// One buffer of a buffer list: `channels` interleaved channels of float samples.
struct AudioBuffer {
  std::uint32_t channels = 1;
  std::span<float> data;
};

// Capture callback: the unit has `frames` frames ready on `bus`; the callback renders
// them with AudioUnit::render. Render callback: fill every buffer of `buffers`.
// Both run on the unit's real-time threads.
using InputProc = std::function<OSStatus(std::uint32_t bus, std::uint32_t frames)>;
using RenderProc =
    std::function<OSStatus(std::uint32_t bus, std::uint32_t frames, std::span<AudioBuffer> buffers)>;

// One instance of a component. Configuration calls come from one thread at a time.
class AudioUnit {
 public:
  virtual ~AudioUnit() = default;  // disposes of the instance
  [[nodiscard]] virtual OSStatus initialize() = 0;
  [[nodiscard]] virtual OSStatus uninitialize() = 0;
  [[nodiscard]] virtual OSStatus set_property_u32(std::uint32_t id, Scope scope,
                                                  std::uint32_t element, std::uint32_t value) = 0;
  [[nodiscard]] virtual OSStatus get_property_f64(std::uint32_t id, Scope scope,
                                                  std::uint32_t element, double& value) = 0;
  [[nodiscard]] virtual OSStatus set_stream_format(Scope scope, std::uint32_t element,
                                                   const StreamFormat& format) = 0;
  [[nodiscard]] virtual OSStatus get_stream_format(Scope scope, std::uint32_t element,
                                                   StreamFormat& format) = 0;
  [[nodiscard]] virtual OSStatus set_input_callback(InputProc proc) = 0;
  [[nodiscard]] virtual OSStatus set_render_callback(Scope scope, std::uint32_t element,
                                                     RenderProc proc) = 0;
  // Renders captured audio of `bus` into `buffers`; real-time safe.
  [[nodiscard]] virtual OSStatus render(std::uint32_t bus, std::uint32_t frames,
                                        std::span<AudioBuffer> buffers) = 0;
  [[nodiscard]] virtual OSStatus start() = 0;
  [[nodiscard]] virtual OSStatus stop() = 0;
};

// The component registry.
class AudioComponents {
 public:
  virtual ~AudioComponents() = default;
  // True when a component matches.
  [[nodiscard]] virtual bool find_next(const ComponentDescription& description) = 0;
  // Makes an instance of the matching component.
  [[nodiscard]] virtual OSStatus instance_new(const ComponentDescription& description,
                                              std::unique_ptr<AudioUnit>& unit) = 0;
};

// Status code of a component that does not exist, and the text of any status.
inline constexpr OSStatus kComponentNotFound = -3000;
[[nodiscard]] std::string status_text(OSStatus status);

// This machine's registry. Linux has no voice-processing unit: find_next is false.
[[nodiscard]] std::shared_ptr<AudioComponents> system_audio_components();

}  // namespace platform::vpio
