// The input-processing thread, the streaming processor and the capture chain builder.
#include "kivo_audio/engine/input_processing.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <string>
#include <system_error>

#include "base/log.h"

namespace kivo_audio::engine::input_processing {
namespace {

constexpr base::log::Target kInputProcessingLog{"kivo_audio::engine::input_processing"};

namespace apm = tambrel::audio_processing;

// Linux keeps 15 bytes of a thread name: "kivo-audio-input-processing" shows as
// "kivo-audio-inpu".
constexpr char kThreadName[] = "kivo-audio-input-processing";

void name_this_thread() {
  const std::string name = std::string(kThreadName).substr(0, 15);
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

// One processed frame: a refused frame passes through unprocessed with a warning.
void process_frame(TambrelInputProcessor& processor, std::span<const float> in,
                   std::span<float> out) {
  if (auto result = processor.process(in, out); !result) {
    kInputProcessingLog.warn("Audio input processing error: {}", apm::debug_string(result.error()));
    std::copy(in.begin(), in.end(), out.begin());
  }
}

void process_loop(std::uint32_t rate, bool ns, bool lv, const std::atomic<bool>& running,
                  SampleConsumer& raw, SampleProducer& microphone, const CaptureClock* raw_clock,
                  CaptureClock* microphone_clock) {
  std::uint64_t stored = 0;  // samples the microphone ring took
  TambrelInputProcessor processor(rate, ns, lv);
  const std::size_t n = frame_size_for(rate);
  std::vector<float> frame_in(n, 0.0f);
  std::vector<float> frame_out(n, 0.0f);
  std::size_t filled = 0;
  kInputProcessingLog.info("Audio input processing started (sample_rate={}Hz, ns={}, low_voice={})", rate, ns,
            lv);
  while (running.load(std::memory_order_acquire)) {
    // Only what is waiting now, so `running` is seen again after a bounded pass.
    for (std::size_t available = raw.len(); available > 0; --available) {
      const auto sample = raw.pop();
      if (!sample) break;
      frame_in[filled++] = *sample;
      if (filled < n) continue;
      filled = 0;
      process_frame(processor, frame_in, frame_out);
      // A full microphone ring drops this sample; the next one is still tried.
      for (const float y : frame_out) {
        if (microphone.push(y)) ++stored;
      }
      if (raw_clock != nullptr && microphone_clock != nullptr) {
        if (const auto stamp = raw_clock->latest(); stamp && stamp->samples >= raw.taken()) {
          const std::chrono::duration<double> ahead(static_cast<double>(stamp->samples - raw.taken()) / rate);
          microphone_clock->publish(
              stored, stamp->until - std::chrono::duration_cast<std::chrono::steady_clock::duration>(ahead));
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

base::Status check_processing_rate(std::uint32_t rate, bool ns, bool lv) {
  if ((ns || lv) && rate < kMinProcessingRate) {
    return std::unexpected("audio input processing sample rate " + std::to_string(rate) +
                           " Hz is below " + std::to_string(kMinProcessingRate) +
                           " Hz, the lowest rate noise suppression and gain control take");
  }
  return {};
}

apm::AudioProcessingBuilder processing_builder(std::uint32_t rate, bool ns, bool lv) {
  apm::AudioProcessingBuilder builder;
  apm::AudioProcessingConfig& config = builder.config;
  config.pre_amplifier_gain = std::nullopt;
  if (lv) {
    apm::GainController2Section gain;
    gain.adaptive_digital = apm::AdaptiveDigitalConfig{
        .headroom_db = 5.0f,
        .max_gain_db = 24.0f,
        .initial_gain_db = 8.0f,
        .max_gain_change_db_per_second = 6.0f,
        .max_output_noise_level_dbfs = -50.0f,
    };
    gain.fixed_gain_db = 6.0f;
    gain.input_volume_controller_enabled = false;
    config.gain_controller2 = gain;
  }
  config.allow_48k_processing = false;
  config.multichannel_render = true;
  config.multichannel_capture = true;
  config.capture_downmix = apm::CaptureDownmix::Average;
  config.level_adjustment = std::nullopt;
  config.echo_canceller = std::nullopt;
  if (ns) config.noise_suppression = apm::NoiseSuppressionConfig{false, 2};
  config.high_pass_filter = std::nullopt;
  builder.capture_stream = apm::StreamFormat{rate, 1};
  builder.render_stream = apm::StreamFormat{rate, 1};
  builder.residual_echo_detector = false;
  return builder;
}

TambrelInputProcessor::TambrelInputProcessor(std::uint32_t rate, bool ns, bool lv)
    : apm_(processing_builder(rate, ns, lv).build()) {}

std::expected<void, apm::Error> TambrelInputProcessor::process(std::span<const float> in,
                                                               std::span<float> out) {
  const std::span<const float> src[1] = {in};
  const std::span<float> dest[1] = {out};
  return apm_.process_capture_f32(src, dest);
}

base::Result<InputProcessingThread> InputProcessingThread::start(std::uint32_t rate, bool ns,
                                                                 bool lv, SampleConsumer raw,
                                                                 SampleProducer microphone,
                                                                 std::shared_ptr<const CaptureClock> raw_clock,
                                                                 std::shared_ptr<CaptureClock> microphone_clock) {
  if (auto ok = check_processing_rate(rate, ns, lv); !ok) return std::unexpected(ok.error());
  auto running = std::make_shared<std::atomic<bool>>(true);
  try {
    std::thread handle([rate, ns, lv, running, raw = std::move(raw), microphone = std::move(microphone),
                        raw_clock = std::move(raw_clock), microphone_clock = std::move(microphone_clock)]() mutable {
      name_this_thread();
      try {
        process_loop(rate, ns, lv, *running, raw, microphone, raw_clock.get(), microphone_clock.get());
      } catch (const std::exception& e) {
        kInputProcessingLog.error("Audio input processing thread failed: {}", e.what());
      } catch (...) {
        kInputProcessingLog.error("Audio input processing thread failed");
      }
    });
    return InputProcessingThread(std::move(running), std::move(handle));
  } catch (const std::system_error& e) {
    return base::fail("spawn kivo-audio-input-processing", e.what());
  }
}

InputProcessingThread& InputProcessingThread::operator=(InputProcessingThread&& other) noexcept {
  if (this != &other) {
    stop();
    running_ = std::move(other.running_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

InputProcessingThread::~InputProcessingThread() { stop(); }

void InputProcessingThread::stop() {
  if (running_) running_->store(false, std::memory_order_release);
  if (handle_.joinable()) handle_.join();
}

base::Result<StreamingAudioInputProcessor> StreamingAudioInputProcessor::create(
    std::uint32_t rate, bool ns, bool lv) {
  if (rate == 0) return base::fail("audio input processing sample rate must be greater than zero");
  if (auto ok = check_processing_rate(rate, ns, lv); !ok) return std::unexpected(ok.error());
  std::unique_ptr<TambrelInputProcessor> processor;
  if (ns || lv) processor = std::make_unique<TambrelInputProcessor>(rate, ns, lv);
  return StreamingAudioInputProcessor(std::move(processor), frame_size_for(rate));
}

StreamingAudioInputProcessor::StreamingAudioInputProcessor(
    std::unique_ptr<TambrelInputProcessor> processor, std::size_t frame_size)
    : processor_(std::move(processor)),
      frame_in_(frame_size, 0.0f),
      frame_out_(frame_size, 0.0f),
      frame_size_(frame_size) {}

std::vector<float> StreamingAudioInputProcessor::process(std::span<const float> samples) {
  std::vector<float> out;
  process_into(samples, out);
  return out;
}

void StreamingAudioInputProcessor::process_into(std::span<const float> samples,
                                                std::vector<float>& out) {
  if (!processor_) {
    out.insert(out.end(), samples.begin(), samples.end());
    return;
  }
  for (const float x : samples) {
    frame_in_[filled_++] = x;
    if (filled_ < frame_size_) continue;
    filled_ = 0;
    process_frame(*processor_, frame_in_, frame_out_);
    out.insert(out.end(), frame_out_.begin(), frame_out_.end());
  }
}

}  // namespace kivo_audio::engine::input_processing

namespace kivo_audio::engine::builder {

base::Result<InputChain> input_processor_chain(const InputChainConfig& config,
                                               SampleProducer microphone,
                                               SampleProducer level,
                                               std::shared_ptr<CaptureClock> clock) {
  if (!config.noise_suppression && !config.low_voice) {
    return InputChain{
        std::make_unique<input::InputProcessor>(std::move(microphone), std::move(level), 1, std::move(clock)),
        std::nullopt};
  }
  auto [raw_producer, raw_consumer] = make_sample_ring(config.input_ring_capacity);
  std::shared_ptr<CaptureClock> raw_clock;
  if (clock) raw_clock = std::make_shared<CaptureClock>(config.input_sample_rate);
  auto thread = input_processing::InputProcessingThread::start(
      config.input_sample_rate, config.noise_suppression, config.low_voice,
      std::move(raw_consumer), std::move(microphone), raw_clock, std::move(clock));
  if (!thread) return std::unexpected(thread.error());
  return InputChain{
      std::make_unique<input::InputProcessor>(std::move(raw_producer), std::move(level), 1, std::move(raw_clock)),
      std::move(*thread)};
}

}  // namespace kivo_audio::engine::builder
