// The voice-processing duplex driver: unit set-up in its fixed order, the capture and
// render callbacks and their resamplers.
#include "kivo_audio/audio/drivers/vpio_duplex.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"
#include "base/log.h"
#include "kivo_audio/audio/drivers/resampling.h"

namespace kivo_audio::audio::drivers::vpio_duplex {
namespace {

constexpr base::log::Target kVpioDuplexLog{"kivo_audio::audio::drivers::vpio_duplex"};
constexpr platform::vpio::OSStatus kFormatNotSupported = -10868;

namespace vp = platform::vpio;

std::string failed(const char* step, vp::OSStatus status) {
  return std::string(step) + UnitError{status}.text();
}

bool float_packed_native_planar(const vp::StreamFormat& f) {
  const std::uint32_t need = vp::kFormatFlagIsFloat | vp::kFormatFlagIsPacked |
                             vp::kFormatFlagIsNonInterleaved;
  return f.format_id == vp::kFormatLinearPcm && (f.format_flags & need) == need &&
         (f.format_flags & vp::kFormatFlagIsBigEndian) == 0 && f.bits_per_channel == 32;
}

vp::OSStatus check_format(vp::AudioUnit& unit, vp::Scope scope, std::uint32_t element) {
  vp::StreamFormat f;
  const vp::OSStatus st = unit.get_stream_format(scope, element, f);
  if (st != vp::kNoErr) return st;
  return float_packed_native_planar(f) ? vp::kNoErr : kFormatNotSupported;
}

}  // namespace

std::string UnitError::text() const { return vp::status_text(status); }
std::string UnitError::debug() const {
  return "AudioUnitError { status: " + std::to_string(status) + " }";
}

InputResampler::InputResampler(std::uint32_t source_rate, std::uint32_t destination_rate,
                               std::shared_ptr<std::atomic<bool>> running,
                               AudioInputCallbackBox callback)
    : source_rate_(source_rate), destination_rate_(destination_rate),
      running_(std::move(running)), callback_(std::move(callback)) {
  base::check(source_rate > 0 && destination_rate > 0, "vpio input resampler: zero rate");
}

void InputResampler::process(std::span<const float> samples) {
  if (!running_->load(std::memory_order_acquire)) return;
  if (source_rate_ == destination_rate_) {
    callback_->process_input(samples);
    return;
  }
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  out_.clear();
  linear_resample(pending_, position_,
                  static_cast<double>(source_rate_) / static_cast<double>(destination_rate_),
                  out_);
  if (!out_.empty()) callback_->process_input(out_);
}

MonoOutputResampler::MonoOutputResampler(std::uint32_t source_rate,
                                         std::uint32_t destination_rate,
                                         std::shared_ptr<std::atomic<bool>> running,
                                         AudioCallbackBox callback)
    : source_rate_(source_rate), destination_rate_(destination_rate),
      running_(std::move(running)), callback_(std::move(callback)) {
  base::check(source_rate > 0 && destination_rate > 0, "vpio output resampler: zero rate");
}

void MonoOutputResampler::render(std::span<float> out) {
  const std::size_t n = out.size();
  if (!running_->load(std::memory_order_acquire)) {
    std::fill(out.begin(), out.end(), 0.0F);
    return;
  }
  if (source_rate_ == destination_rate_) {
    pull_.assign(2 * n, 0.0F);
    callback_->process_output(pull_);
    for (std::size_t i = 0; i < n; ++i) out[i] = (pull_[2 * i] + pull_[2 * i + 1]) * 0.5F;
    return;
  }
  const double ratio = static_cast<double>(source_rate_) / static_cast<double>(destination_rate_);
  const std::size_t need =
      n == 0 ? static_cast<std::size_t>(position_) + 2
             : static_cast<std::size_t>(std::floor(ratio * static_cast<double>(n - 1) + position_)) + 2;
  if (pending_.size() < need) {
    const std::size_t missing = need - pending_.size();
    pull_.assign(2 * missing, 0.0F);
    callback_->process_output(pull_);
    for (std::size_t i = 0; i < missing; ++i) {
      pending_.push_back((pull_[2 * i] + pull_[2 * i + 1]) * 0.5F);
    }
  }
  const std::size_t len = pending_.size();
  for (std::size_t j = 0; j < n; ++j) {
    const double p = position_ + ratio * static_cast<double>(j);
    const auto r = static_cast<std::size_t>(p);
    const float a = r < len ? pending_[r] : 0.0F;
    const std::size_t r2 = std::min(len - 1, r + 1);
    const float b = r2 < len ? pending_[r2] : a;
    out[j] = a + (b - a) * static_cast<float>(p - static_cast<double>(r));
  }
  position_ += ratio * static_cast<double>(n);
  const auto k = static_cast<std::size_t>(position_);
  pending_.erase(pending_.begin(),
                 pending_.begin() + static_cast<std::ptrdiff_t>(std::min(k, pending_.size())));
  position_ -= static_cast<double>(k);
}

// The capture callback's state: its buffer (resized when the cycle's frame count
// changes) and the resampler.
struct VpioDuplexDriver::Capture {
  Capture(vp::AudioUnit& u, std::unique_ptr<InputResampler> r)
      : unit(u), resampler(std::move(r)) {}
  vp::AudioUnit& unit;
  std::unique_ptr<InputResampler> resampler;
  std::vector<float> buffer;

  vp::OSStatus on_input(std::uint32_t bus, std::uint32_t frames) {
    if (buffer.size() != frames) buffer.resize(frames);
    vp::AudioBuffer b{1, buffer};
    const vp::OSStatus st = unit.render(bus, frames, std::span<vp::AudioBuffer>(&b, 1));
    if (st != vp::kNoErr) return st;
    if (!b.data.empty()) resampler->process(std::span<const float>(buffer.data(), frames * b.channels));
    return vp::kNoErr;
  }
};

base::Status install_input_callback(VpioDuplexDriver& driver, AudioInputCallbackBox callback,
                                    std::uint32_t native_rate, std::uint32_t input_rate) {
  auto& unit = *driver.unit_;
  driver.capture_ = std::make_unique<VpioDuplexDriver::Capture>(
      unit, std::make_unique<InputResampler>(native_rate, input_rate, driver.running_,
                                             std::move(callback)));
  vp::OSStatus st = check_format(unit, vp::Scope::Output, 1);
  if (st == vp::kNoErr) {
    auto* capture = driver.capture_.get();
    st = unit.set_input_callback(
        [capture](std::uint32_t bus, std::uint32_t frames) { return capture->on_input(bus, frames); });
  }
  if (st != vp::kNoErr) return std::unexpected(UnitError{st}.text());
  return {};
}

base::Status install_output_callback(VpioDuplexDriver& driver, AudioCallbackBox callback,
                                     std::uint32_t native_rate, std::uint32_t output_rate) {
  auto& unit = *driver.unit_;
  driver.render_ = std::make_unique<MonoOutputResampler>(output_rate, native_rate,
                                                         driver.running_, std::move(callback));
  vp::OSStatus st = check_format(unit, vp::Scope::Input, 0);
  if (st == vp::kNoErr) {
    auto* render = driver.render_.get();
    st = unit.set_render_callback(
        vp::Scope::Input, 0,
        [render](std::uint32_t, std::uint32_t frames, std::span<vp::AudioBuffer> buffers) {
          for (auto& b : buffers) {
            if (b.data.empty()) break;
            const std::size_t n = std::min<std::size_t>(b.data.size(),
                                                        static_cast<std::size_t>(frames) * b.channels);
            render->render(b.data.first(n));
          }
          return vp::kNoErr;
        });
  }
  if (st != vp::kNoErr) return std::unexpected(UnitError{st}.text());
  return {};
}

base::Result<std::unique_ptr<VpioDuplexDriver>> VpioDuplexDriver::create(
    AudioInputCallbackBox input, AudioCallbackBox output, std::uint32_t input_rate,
    std::uint32_t output_rate) {
  auto components = vp::system_audio_components();
  return create(*components, std::move(input), std::move(output), input_rate, output_rate);
}

base::Result<std::unique_ptr<VpioDuplexDriver>> VpioDuplexDriver::create(
    vp::AudioComponents& components, AudioInputCallbackBox input, AudioCallbackBox output,
    std::uint32_t input_rate, std::uint32_t output_rate) {
  if (input_rate == 0 || output_rate == 0) {
    return std::unexpected(std::string("VPIO sample rates must be greater than zero"));
  }
  std::unique_ptr<VpioDuplexDriver> d(new VpioDuplexDriver());
  // 1. Find, instantiate and initialise the unit.
  if (!components.find_next(vp::kVoiceProcessingIo)) {
    return std::unexpected(failed("VPIO AudioUnit creation failed: ", vp::kComponentNotFound));
  }
  vp::OSStatus st = components.instance_new(vp::kVoiceProcessingIo, d->unit_);
  if (st == vp::kNoErr && !d->unit_) st = vp::kComponentNotFound;
  if (st == vp::kNoErr) st = d->unit_->initialize();
  if (st != vp::kNoErr) return std::unexpected(failed("VPIO AudioUnit creation failed: ", st));
  auto& unit = *d->unit_;
  // 2. Configure it uninitialised.
  if ((st = unit.uninitialize()) != vp::kNoErr) return std::unexpected(failed("VPIO uninitialize failed: ", st));
  // 3. Capture on element 1.
  if ((st = unit.set_property_u32(vp::kOutputUnitPropertyEnableIo, vp::Scope::Input, 1, 1)) != vp::kNoErr) {
    return std::unexpected(failed("VPIO enable input failed: ", st));
  }
  // 4. The native rate (48 kHz when it cannot be read).
  double native = 48000.0;
  if (unit.get_property_f64(vp::kPropertySampleRate, vp::Scope::Output, 1, native) != vp::kNoErr ||
      !(native > 0.0) || !std::isfinite(native)) {
    native = 48000.0;
  }
  d->native_rate_ = static_cast<std::uint32_t>(std::lround(native));
  // 5. Mono float streams on both sides.
  vp::StreamFormat format;
  format.sample_rate = native;
  format.format_id = vp::kFormatLinearPcm;
  format.format_flags = 0x29;  // float | packed | non-interleaved
  format.bytes_per_packet = 4;
  format.frames_per_packet = 1;
  format.bytes_per_frame = 4;
  format.channels_per_frame = 1;
  format.bits_per_channel = 32;
  if ((st = unit.set_stream_format(vp::Scope::Output, 1, format)) != vp::kNoErr) {
    return std::unexpected(failed("VPIO set input format failed: ", st));
  }
  if ((st = unit.set_stream_format(vp::Scope::Input, 0, format)) != vp::kNoErr) {
    return std::unexpected(failed("VPIO set output format failed: ", st));
  }
  // 6. Channel map; its result does not matter.
  (void)unit.set_property_u32(vp::kOutputUnitPropertyChannelMap, vp::Scope::Global, 0, 0);
  // 7-9. Callbacks, both gated by running (false).
  d->running_->store(false);
  if (auto s = install_input_callback(*d, std::move(input), d->native_rate_, input_rate); !s) {
    return std::unexpected("VPIO set input callback failed: " + s.error());
  }
  if (auto s = install_output_callback(*d, std::move(output), d->native_rate_, output_rate); !s) {
    return std::unexpected("VPIO set render callback failed: " + s.error());
  }
  // 10. Ready.
  if ((st = unit.initialize()) != vp::kNoErr) return std::unexpected(failed("VPIO initialize failed: ", st));
  d->initialized_ = true;
  kVpioDuplexLog.info("VpioDuplexDriver initialized: VoiceProcessingIO | NativeRate: {} | InputTarget: {} "
            "| OutputTarget: {} | Channels: 1",
            d->native_rate_, input_rate, output_rate);
  return d;
}

VpioDuplexDriver::~VpioDuplexDriver() {
  running_->store(false);
  if (unit_ && initialized_) {
    (void)unit_->stop();
    (void)unit_->uninitialize();
  }
  unit_.reset();
  render_.reset();
  capture_.reset();
}

base::Status VpioDuplexDriver::start() {
  running_->store(true, std::memory_order_release);
  const vp::OSStatus st = unit_->start();
  if (st != vp::kNoErr) return std::unexpected(UnitError{st}.debug());
  return {};
}

void VpioDuplexDriver::stop() {
  running_->store(false, std::memory_order_release);
  (void)unit_->stop();
}

}  // namespace kivo_audio::audio::drivers::vpio_duplex
