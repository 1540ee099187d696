// The audio engine: path choice and construction (device layer, duplex unit, dummies),
// start and stop, the rings' caller ends, level events and the analysis thread.
#include "kivo_audio/engine/manager.h"

#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <array>
#include <mutex>
#include <utility>
#include <system_error>

#include "base/log.h"
#include "kivo_audio/analysis/analysis_worker.h"
#include "kivo_audio/analysis/fft.h"
#include "kivo_audio/audio/drivers/device.h"
#include "kivo_audio/audio/drivers/dummy.h"
#include "kivo_audio/audio/drivers/vpio_duplex.h"
#include "kivo_audio/engine/input_processor.h"
#include "kivo_audio/engine/mixer.h"

namespace kivo_audio::engine {

namespace detail {

// The event channel: the analysis thread sends, poll_events receives. Unbounded and
// lock-free for its one sender and one receiver: a chain of fixed segments; the sender
// allocates a new segment only when the last one is full, the receiver frees the
// segments it has read.
struct EventQueue {
  static constexpr std::size_t kSegment = 256;
  struct Segment {
    std::array<AudioEvent, kSegment> items{};
    std::atomic<std::size_t> written{0};
    std::atomic<Segment*> next{nullptr};
  };

  EventQueue() : head_(new Segment()), tail_(head_) {}
  ~EventQueue() {
    while (head_ != nullptr) delete std::exchange(head_, head_->next.load());
  }
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Sender side only.
  void send(const AudioEvent& e) {
    if (write_ == kSegment) {
      auto* seg = new Segment();
      tail_->next.store(seg, std::memory_order_release);
      tail_ = seg;
      write_ = 0;
    }
    tail_->items[write_] = e;
    tail_->written.store(++write_, std::memory_order_release);
  }

  // Receiver side only.
  void drain_into(std::vector<AudioEvent>& out) {
    while (true) {
      const std::size_t written = head_->written.load(std::memory_order_acquire);
      while (read_ < written) out.push_back(head_->items[read_++]);
      if (read_ < kSegment) return;
      Segment* next = head_->next.load(std::memory_order_acquire);
      if (next == nullptr) return;
      delete std::exchange(head_, next);
      read_ = 0;
    }
  }

 private:
  Segment* head_;            // receiver
  std::size_t read_ = 0;     // receiver
  Segment* tail_;            // sender
  std::size_t write_ = 0;    // sender
};

// The analysis thread waits here, without spinning, for the first start or for drop.
struct AnalysisGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  bool dropped = false;
};

}  // namespace detail

namespace {

constexpr base::log::Target kEngineManagerLog{"kivo_audio::engine"};

using audio::drivers::DevicePlaybackDriver;
using audio::drivers::DeviceRecorderDriver;
using audio::drivers::DummyDriver;
using audio::drivers::DummyRecorder;
using audio::drivers::VpioDuplexDriver;

class QueueSink final : public analyzer::AnalysisEventSink {
 public:
  explicit QueueSink(std::shared_ptr<detail::EventQueue> q) : queue_(std::move(q)) {}
  void output_level(float level) override { queue_->send(AudioEvent::output_level(level)); }
  void viseme(const std::array<float, 4>& w) override { queue_->send(AudioEvent::viseme(w)); }
  void speaking_changed(bool s) override { queue_->send(AudioEvent::speaking_changed(s)); }

 private:
  std::shared_ptr<detail::EventQueue> queue_;
};

enum class Path { Platform, Headless, Duplex };

}  // namespace

AudioPlatform AudioPlatform::system() {
  return {platform::audio::default_audio_host(), platform::vpio::system_audio_components()};
}

// The construction steps shared by the three paths.
struct AudioManager::Builder {
  static base::Result<std::unique_ptr<AudioManager>> build(const AudioManagerConfig& config,
                                                           const AudioPlatform& platform,
                                                           Path path) {
    if (path == Path::Platform && !platform.host) {
      return std::unexpected(std::string("audio engine: no audio device host"));
    }
    if (path == Path::Duplex && !platform.components) {
      return std::unexpected(std::string("VPIO AudioUnit creation failed: no audio components"));
    }
    std::unique_ptr<AudioManager> m(new AudioManager());
    m->config_ = config;
    auto [mic_p, mic_c] = make_sample_ring(config.input_ring_capacity);
    auto [level_p, level_c] = make_sample_ring(config.input_ring_capacity);
    m->mic_consumer_ = std::move(mic_c);
    m->level_consumer_ = std::move(level_c);

    // Capture side.
    std::unique_ptr<input::InputProcessor> processor;
    const bool capture = path == Path::Duplex || !config.output_only;
    if (capture) {
      // Only the device layer's capture tells when it captured.
      if (path == Path::Platform) m->capture_clock_ = std::make_shared<CaptureClock>(config.input_sample_rate);
      auto chain = builder::input_processor_chain(config, std::move(mic_p), std::move(level_p), m->capture_clock_);
      if (!chain) return std::unexpected(chain.error());
      processor = std::move(chain->processor);
      m->input_thread_ = std::move(chain->thread);
    } else if (path == Path::Headless) {
      processor = std::make_unique<input::InputProcessor>(std::move(mic_p), std::move(level_p), 1);
    }
    if (path == Path::Platform && processor) {
      input::InputProcessor* callback = processor.get();
      auto rec = DeviceRecorderDriver::create(*platform.host, std::move(processor),
                                              config.input_device, config.input_sample_rate);
      if (rec) {
        m->input_driver_ = std::move(*rec);
        m->capture_input_ = callback;
      } else {
        kEngineManagerLog.warn("Failed to init input driver: {}", rec.error());
        m->capture_open_error_ = "could not open the input device: " + rec.error();
      }
    } else if (path == Path::Headless) {
      m->input_driver_ =
          std::make_unique<DummyRecorder>(std::move(processor), config.input_sample_rate, 1);
    }

    const bool playback = path == Path::Duplex || !config.input_only;
    if (!playback) return m;  // no sender: the event channel never delivers

    // Playback side.
    if (!dsp::fft::FftProcessor::supports(config.analysis_frame_size)) {
      auto err = dsp::fft::FftProcessor::create(config.analysis_frame_size);
      return std::unexpected("analysis frame size: " +
                             (err ? std::string("unsupported") : err.error()));
    }
    m->events_ = std::make_shared<detail::EventQueue>();
    auto [tts_p, tts_c] = make_sample_ring(config.playback_ring_capacity);
    auto [aux_p, aux_c] = make_sample_ring(config.playback_ring_capacity);
    auto [music_p, music_c] = make_sample_ring(config.playback_ring_capacity);
    auto [analysis_p, analysis_c] = make_sample_ring(config.analysis_ring_capacity);
    m->tts_producer_ = std::move(tts_p);
    m->aux_producer_ = std::move(aux_p);
    m->music_producer_ = std::move(music_p);
    auto mixer = std::make_unique<processor::AudioMixer>(
        std::move(tts_c), std::move(aux_c), std::move(music_c), std::move(analysis_p),
        m->played_frames_, m->interrupt_requested_);
    m->underrun_reports_ = mixer->underrun_reports();
    if (path == Path::Platform) {
      auto out = DevicePlaybackDriver::create(*platform.host, std::move(mixer),
                                              config.output_device, config.output_sample_rate);
      if (!out) return std::unexpected(out.error());
      m->driver_ = std::move(*out);
    } else if (path == Path::Headless) {
      m->driver_ = std::make_unique<DummyDriver>(std::move(mixer), config.output_sample_rate, 1);
    } else {
      auto duplex = VpioDuplexDriver::create(*platform.components, std::move(processor),
                                             std::move(mixer), config.input_sample_rate,
                                             config.output_sample_rate);
      if (!duplex) return std::unexpected(duplex.error());
      m->driver_ = std::move(*duplex);
    }

    // The analysis thread, parked until the first start.
    m->gate_ = std::make_shared<detail::AnalysisGate>();
    analyzer::AnalysisWorker worker{std::make_unique<QueueSink>(m->events_), std::move(analysis_c),
                                    m->running_, m->speaking_, config.analysis_frame_size,
                                    config.output_sample_rate, config.viseme_smoothing};
    try {
      m->analysis_thread_ = std::thread(
          [gate = m->gate_, w = std::move(worker)]() mutable {
            pthread_setname_np(pthread_self(), "KivoAudio-Analy");
            {
              std::unique_lock lock(gate->mutex);
              gate->cv.wait(lock, [&] { return gate->started || gate->dropped; });
              if (!gate->started) return;
            }
            analyzer::AnalysisWorker::run(std::move(w));
          });
    } catch (const std::system_error& e) {
      m->driver_.reset();  // a duplex unit is stopped and released
      return std::unexpected(std::string("spawn analysis thread: ") + e.what());
    }
    return m;
  }
};

base::Result<std::unique_ptr<AudioManager>> AudioManager::create(AudioManagerConfig config,
                                                                 const AudioPlatform& platform) {
  if (config.headless || config.backend == AudioBackend::Dummy) return create_headless(config);
  switch (config.backend) {
    case AudioBackend::Platform:
      return build_platform(config, platform);
    case AudioBackend::VoiceProcessing:
      if (config.input_only || config.output_only) {
        return std::unexpected(std::string("VPIO AudioManager backend requires duplex input and output"));
      }
      return Builder::build(config, platform, Path::Duplex);
    case AudioBackend::Auto:
    case AudioBackend::Dummy:
      break;
  }
  if (config.input_only || config.output_only || config.input_device || config.output_device) {
    return build_platform(config, platform);
  }
  auto duplex = Builder::build(config, platform, Path::Duplex);
  if (duplex) return duplex;
  kEngineManagerLog.warn("VPIO AudioManager init failed, falling back to platform drivers: {}", duplex.error());
  return build_platform(config, platform);
}

base::Result<std::unique_ptr<AudioManager>> AudioManager::create_headless(AudioManagerConfig config) {
  return Builder::build(config, AudioPlatform{}, Path::Headless);
}

base::Result<std::unique_ptr<AudioManager>> AudioManager::build_platform(
    AudioManagerConfig config, const AudioPlatform& platform) {
  return Builder::build(config, platform, Path::Platform);
}

AudioManager::~AudioManager() {
  running_->store(false);
  if (gate_) {
    {
      const std::lock_guard lock(gate_->mutex);
      gate_->dropped = true;
    }
    gate_->cv.notify_all();
  }
  if (analysis_thread_.joinable()) analysis_thread_.join();
  if (input_thread_) input_thread_->stop();
  driver_.reset();
  input_driver_.reset();
  if (underrun_reports_) underrun_reports_->log_due();
}

base::Status AudioManager::start() {
  if (driver_) {
    if (auto st = driver_->start(); !st) return st;
  }
  if (input_driver_) {
    // Stopped, the stream delivers nothing: its callback's line can be reset here.
    if (!capture_started_ && capture_input_ != nullptr) capture_input_->restart_line();
    if (auto st = input_driver_->start(); !st) {
      kEngineManagerLog.warn("Failed to start input driver: {}", st.error());
      capture_start_error_ = "could not start the input device: " + st.error();
    } else {
      capture_start_error_.reset();
      capture_started_ = true;
    }
  }
  running_->store(true);
  if (gate_) {
    {
      const std::lock_guard lock(gate_->mutex);
      gate_->started = true;
    }
    gate_->cv.notify_all();
  }
  return {};
}

void AudioManager::stop() {
  if (driver_) driver_->stop();
  if (input_driver_) input_driver_->stop();
  capture_started_ = false;
  running_->store(false);
}

base::Status AudioManager::resume_playback() {
  if (!driver_) return {};
  return driver_->start();
}

void AudioManager::interrupt_playback() {
  interrupt_requested_->store(true);
  if (driver_) driver_->interrupt();
}

std::size_t AudioManager::flush_input() {
  if (!mic_consumer_) return 0;
  std::size_t dropped = 0;
  while (mic_consumer_->pop()) ++dropped;
  return dropped;
}

void AudioManager::push_tts(std::span<const float> samples) {
  if (tts_producer_) (void)tts_producer_->push_slice(samples);
}

std::optional<SampleConsumer> AudioManager::take_mic_consumer() {
  return std::exchange(mic_consumer_, std::nullopt);
}

void AudioManager::return_mic_consumer(SampleConsumer consumer) { mic_consumer_ = std::move(consumer); }

std::optional<std::string> AudioManager::capture_failure() const {
  if (capture_open_error_) return capture_open_error_;
  if (capture_start_error_) return capture_start_error_;
  if (input_driver_) {
    if (auto failed = input_driver_->failure()) return "the input stream stopped: " + *failed;
  }
  return std::nullopt;
}

std::vector<AudioEvent> AudioManager::poll_events() {
  // What the audio threads left to be logged: the mixer's underruns and the playing
  // driver's stream errors (its failure() logs them).
  if (underrun_reports_) underrun_reports_->log_due();
  if (driver_) (void)driver_->failure();
  std::vector<AudioEvent> out;
  if (events_) events_->drain_into(out);
  // Windows follow the captured rate whatever driver plays.
  const std::size_t window = config_.input_sample_rate / 10;
  while (auto x = level_consumer_->pop()) {
    level_window_.push_back(*x);
    if (level_window_.size() >= window) {
      double sum = 0.0;
      for (float v : level_window_) sum += static_cast<double>(v) * static_cast<double>(v);
      const double rms = std::sqrt(sum / static_cast<double>(level_window_.size()));
      out.push_back(AudioEvent::input_level(static_cast<float>(std::min(rms, 1.0))));
      level_window_.clear();
    }
  }
  return out;
}

}  // namespace kivo_audio::engine
