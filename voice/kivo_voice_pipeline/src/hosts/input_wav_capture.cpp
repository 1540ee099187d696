// The debug input recording: a buffered 16-bit PCM WAV writer completed on finalize or
// release, and the arming switch with its file naming.
#include "kivo_voice_pipeline/hosts/input_wav_capture.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/log.h"

namespace kivo_voice_pipeline::local_audio {
namespace {

constexpr base::log::Target kInputWavCaptureLog{"kivo_voice_pipeline::local_audio::input_wav_capture"};
constexpr base::log::Target kInputLog{"app_lib::voice_input::audio_capture"};

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// RIFF header up to and including the data chunk's size field (sizes left 0).
std::string wav_header(std::uint32_t rate, std::uint16_t channels) {
  const bool extensible = channels > 2;
  const std::uint16_t block_align = static_cast<std::uint16_t>(channels * 2U);
  std::string h;
  h += "RIFF";
  put_u32(h, 0);
  h += "WAVE";
  h += "fmt ";
  put_u32(h, extensible ? 40 : 16);
  put_u16(h, extensible ? 0xFFFE : 1);
  put_u16(h, channels);
  put_u32(h, rate);
  put_u32(h, rate * block_align);
  put_u16(h, block_align);
  put_u16(h, 16);
  if (extensible) {
    put_u16(h, 22);  // extension size
    put_u16(h, 16);  // valid bits per sample
    put_u32(h, channels <= 18 ? (1U << channels) - 1U : 0U);  // first N speaker positions
    // KSDATAFORMAT_SUBTYPE_PCM 00000001-0000-0010-8000-00aa00389b71
    put_u32(h, 1);
    put_u16(h, 0);
    put_u16(h, 0x10);
    const unsigned char tail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    for (unsigned char c : tail) h.push_back(static_cast<char>(c));
  }
  h += "data";
  put_u32(h, 0);
  return h;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

struct InputWavCapture::Writer {
  std::FILE* file = nullptr;
  std::size_t header_size = 0;
  std::uint64_t data_bytes = 0;
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (file != nullptr) std::fclose(file);
  }

  // Chunk sizes patched in and the buffer flushed; the file stays open.
  [[nodiscard]] base::Status complete() {
    const std::uint64_t riff = header_size - 8 + data_bytes;
    std::string riff_size;
    std::string data_size;
    put_u32(riff_size, static_cast<std::uint32_t>(std::min<std::uint64_t>(riff, 0xFFFFFFFFULL)));
    put_u32(data_size, static_cast<std::uint32_t>(std::min<std::uint64_t>(data_bytes, 0xFFFFFFFFULL)));
    if (std::fseek(file, 4, SEEK_SET) != 0 || std::fwrite(riff_size.data(), 1, 4, file) != 4 ||
        std::fseek(file, static_cast<long>(header_size - 4), SEEK_SET) != 0 ||
        std::fwrite(data_size.data(), 1, 4, file) != 4 || std::fseek(file, 0, SEEK_END) != 0 ||
        std::fflush(file) != 0) {
      return base::fail("complete WAV", errno_text());
    }
    return {};
  }
};

std::int16_t wav_sample_from_float(float x) noexcept {
  if (std::isnan(x)) return 0;
  float v = x * 32767.0F;
  if (v < -32768.0F) v = -32768.0F;
  if (v > 32767.0F) v = 32767.0F;
  return static_cast<std::int16_t>(v);
}

InputWavCapture::InputWavCapture(std::filesystem::path path) : path_(std::move(path)) {}

InputWavCapture::~InputWavCapture() {
  if (writer_) (void)writer_->complete();
}

InputWavCapture::InputWavCapture(InputWavCapture&&) noexcept = default;

InputWavCapture& InputWavCapture::operator=(InputWavCapture&& other) noexcept {
  if (this != &other) {
    if (writer_) (void)writer_->complete();
    path_ = std::move(other.path_);
    writer_ = std::move(other.writer_);
    opened_ = other.opened_;
    sample_rate_ = other.sample_rate_;
    channels_ = other.channels_;
    samples_written_ = other.samples_written_;
    disabled_ = other.disabled_;
  }
  return *this;
}

void InputWavCapture::fail(const std::string& error) {
  disabled_ = true;
  kInputWavCaptureLog.warn("input WAV capture disabled path={} error={}", path_.string(), error);
}

void InputWavCapture::write_frame(const AudioFrame& frame) {
  if (disabled_ || frame.samples.empty()) return;
  if (frame.sample_rate == 0 || frame.channels == 0) {
    fail("audio frame sample rate and channels must be non-zero");
    return;
  }
  if (frame.samples.size() % frame.channels != 0) {
    fail(fmt::format("audio frame sample count {} is not divisible by {} channels", frame.samples.size(),
                     frame.channels));
    return;
  }
  if (opened_) {
    if (frame.sample_rate != sample_rate_ || frame.channels != channels_) {
      fail(fmt::format("audio frame format changed from {} Hz/{} channels to {} Hz/{} channels", sample_rate_,
                       channels_, frame.sample_rate, frame.channels));
      return;
    }
  } else {
    const auto parent = path_.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) {
        fail("create parent directory: " + ec.message());
        return;
      }
    }
    auto writer = std::make_unique<Writer>();
    writer->file = std::fopen(path_.c_str(), "wb");
    if (writer->file == nullptr) {
      fail("create WAV: " + errno_text());
      return;
    }
    const std::string header = wav_header(frame.sample_rate, frame.channels);
    writer->header_size = header.size();
    if (std::fwrite(header.data(), 1, header.size(), writer->file) != header.size()) {
      fail("create WAV: " + errno_text());
      return;
    }
    writer_ = std::move(writer);
    opened_ = true;
    sample_rate_ = frame.sample_rate;
    channels_ = frame.channels;
  }
  if (!writer_) return;  // finalized earlier: the capture keeps nothing afterwards
  for (float x : frame.samples) {
    const auto v = static_cast<std::uint16_t>(wav_sample_from_float(x));
    const unsigned char bytes[2] = {static_cast<unsigned char>(v & 0xFF), static_cast<unsigned char>(v >> 8)};
    if (std::fwrite(bytes, 1, 2, writer_->file) != 2) {
      fail("write PCM sample: " + errno_text());
      return;
    }
    writer_->data_bytes += 2;
  }
  samples_written_ += frame.samples.size();
}

void InputWavCapture::finalize() {
  auto writer = std::move(writer_);
  if (!writer) return;
  auto status = writer->complete();
  if (!status) {
    kInputWavCaptureLog.warn("input WAV capture finalize failed path={} error={}", path_.string(), status.error());
    return;
  }
  if (!disabled_) kInputWavCaptureLog.info("input WAV capture saved path={} samples={}", path_.string(), samples_written_);
}

std::optional<std::filesystem::path> VoiceInputAudioCaptureState::directory() const {
  std::shared_lock lock(mu_);
  return directory_;
}

void VoiceInputAudioCaptureState::set_directory(std::optional<std::filesystem::path> directory) {
  std::unique_lock lock(mu_);
  directory_ = std::move(directory);
}

base::Result<std::optional<std::filesystem::path>> configure_dev_transcription_audio_capture(
    VoiceInputAudioCaptureState& state, std::optional<std::string> output_directory) {
  if (output_directory) return std::unexpected("transcription audio capture is only available in debug builds");
  state.set_directory(std::nullopt);
  kInputLog.info("[VoiceInput] Transcription audio capture disabled");
  return std::optional<std::filesystem::path>{};
}

std::string safe_file_component(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < 96; ++chars) {
    const auto c = static_cast<unsigned char>(text[i]);
    // One UTF-8 character (a lead byte and its continuation bytes) becomes one "_".
    std::size_t len = 1;
    if (c >= 0xC0) {
      while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
    }
    const bool keep = c < 0x80 && (std::isalnum(c) != 0 || c == '-');
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += len;
  }
  return out.empty() ? "unknown" : out;
}

std::string capture_timestamp(base::rt::Clock::SystemTimePoint now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const auto millis = static_cast<int>(((ms % 1000) + 1000) % 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, millis);
}

std::optional<std::filesystem::path> next_input_wav_path(const VoiceInputAudioCaptureState& state,
                                                         std::string_view source_label, std::string_view session_id,
                                                         base::rt::Clock::SystemTimePoint now) {
  auto directory = state.directory();
  if (!directory) return std::nullopt;
  auto name = safe_file_component(capture_timestamp(now)) + "_" + safe_file_component(source_label) + "_" +
              safe_file_component(session_id) + ".wav";
  auto path = *directory / name;
  kInputLog.info("[VoiceInput] Transcription audio capture armed path={}", path.string());
  return path;
}

}  // namespace kivo_voice_pipeline::local_audio
