// The audio hosts in real time, with the settings a voice session gives them: the
// system-microphone host over the fake capture device (16 kHz mono, 10 ms blocks paced
// at the audio rate) and the external host fed 30 ms frames at the audio rate, as the
// keyboard microphone delivers them. A stand-in pipeline takes the host's commands from
// its queue and stamps each Audio; the host code is the product's.
//
// Figures per run: p50_us / p99_us / max_us, the time from a sample entering the host
// (the device callback, or the source handing out its frame) to its Audio command being
// taken from the pipeline's command queue, weighted per sample; cpu_ms_per_audio_s, the
// process's CPU time per second of audio streamed, less the benchmark thread's (which
// only waits): the host's tasks and worker, the engine's threads, the stand-in, the event
// drain and the pacing, idle polling included.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"
#include "kivo_voice_pipeline/audio_io.h"
#include "kivo_voice_pipeline/hosts/external.h"
#include "kivo_voice_pipeline/hosts/local_audio.h"
#include "kivo_voice_pipeline/runner.h"
#include "platform/fake/audio_devices.h"

namespace {

namespace kp = kivo_voice_pipeline;
namespace la = kivo_voice_pipeline::local_audio;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kDeviceBlock = 160;    // 10 ms at 16 kHz
constexpr std::size_t kKeyboardFrame = 480;  // 30 ms at 16 kHz
// Eight seconds of paced audio a run; the suite's short smoke run (MURMEX_BENCH_SMOKE set)
// plays one, since the hosts run in real time.
double audio_seconds() { return std::getenv("MURMEX_BENCH_SMOKE") != nullptr ? 1.0 : 8.0; }

// 16 kHz mono speech (the fixture, repeated) or a syllable-rate modulated tone, cut to
// whole 30 ms frames (hence also whole 10 ms blocks).
std::vector<float> speech(double seconds) {
  std::vector<float> one;
  if (auto wav = platform::fake::read_wav(std::string(KIVO_HOSTS_BENCH_FIXTURES) + "/speech_16k_mono.wav");
      wav && wav->sample_rate == kRate && wav->channels == 1 && !wav->samples.empty()) {
    one = std::move(wav->samples);
  } else {
    one.resize(2 * kRate);
    for (std::size_t i = 0; i < one.size(); ++i) {
      const double t = static_cast<double>(i) / kRate;
      one[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 4.0 * t) *
                                  std::sin(2.0 * std::numbers::pi * 200.0 * t));
    }
  }
  auto total = static_cast<std::size_t>(seconds * kRate);
  total -= total % kKeyboardFrame;
  std::vector<float> out;
  out.reserve(total);
  while (out.size() < total) out.push_back(one[out.size() % one.size()]);
  return out;
}

// A run of consecutive samples and the moment it was stamped.
struct Span {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  Clock::time_point at;
};

// Spans in sample order, from one thread at a time; read once the run is over.
class Ledger {
 public:
  void add(std::uint64_t count, Clock::time_point at) {
    {
      const std::lock_guard lock(mu_);
      spans_.push_back({next_, count, at});
      next_ += count;
      total_.store(next_, std::memory_order_release);
    }
    cv_.notify_all();
  }
  [[nodiscard]] std::uint64_t total() const { return total_.load(std::memory_order_acquire); }
  // Blocks (no polling, so the waiting thread costs nothing) until `n` samples are in.
  bool wait_for_total(std::uint64_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return next_ >= n; });
  }
  [[nodiscard]] std::vector<Span> spans() const {
    const std::lock_guard lock(mu_);
    return spans_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Span> spans_;
  std::uint64_t next_ = 0;
  std::atomic<std::uint64_t> total_{0};
};

// Paces a stream's blocks at the audio rate from its first block on.
class Pacer {
 public:
  explicit Pacer(std::uint32_t rate) : rate_(rate) {}
  // Waits until the block starting at sample `first` is due.
  void wait(std::uint64_t first) {
    if (!start_) start_ = Clock::now();
    const auto due = *start_ + std::chrono::microseconds(first * 1'000'000 / rate_);
    std::this_thread::sleep_until(due);
  }

 private:
  std::uint32_t rate_;
  std::optional<Clock::time_point> start_;
};

// The fake capture device with its blocks paced and stamped as they enter the engine.
class PacedMicrophone final : public platform::audio::AudioDevice {
 public:
  PacedMicrophone(std::shared_ptr<platform::fake::FakeAudioDevice> inner, std::shared_ptr<Ledger> entered)
      : inner_(std::move(inner)), entered_(std::move(entered)) {}

  base::Result<std::string> name() const override { return inner_->name(); }
  bool supports_input() const override { return inner_->supports_input(); }
  bool supports_output() const override { return inner_->supports_output(); }
  base::Result<platform::audio::StreamConfig> default_input_config() const override {
    return inner_->default_input_config();
  }
  base::Result<platform::audio::StreamConfig> default_output_config() const override {
    return inner_->default_output_config();
  }
  base::Result<std::unique_ptr<platform::audio::AudioStream>> build_input_stream(
      const platform::audio::StreamRequest& request, platform::audio::InputDataCallback data,
      platform::audio::StreamErrorCallback error) override {
    auto pacer = std::make_shared<Pacer>(request.sample_rate);
    auto paced = [entered = entered_, pacer, data = std::move(data)](std::span<const float> block) {
      pacer->wait(entered->total());
      entered->add(block.size(), Clock::now());
      data(block);
    };
    return inner_->build_input_stream(request, std::move(paced), std::move(error));
  }
  base::Result<std::unique_ptr<platform::audio::AudioStream>> build_output_stream(
      const platform::audio::StreamRequest& request, platform::audio::OutputDataCallback data,
      platform::audio::StreamErrorCallback error) override {
    return inner_->build_output_stream(request, std::move(data), std::move(error));
  }

 private:
  std::shared_ptr<platform::fake::FakeAudioDevice> inner_;
  std::shared_ptr<Ledger> entered_;
};

class OneMicrophoneHost final : public platform::audio::AudioHost {
 public:
  explicit OneMicrophoneHost(std::shared_ptr<platform::audio::AudioDevice> mic) : mic_(std::move(mic)) {}
  base::Result<std::vector<std::shared_ptr<platform::audio::AudioDevice>>> devices() override {
    return std::vector<std::shared_ptr<platform::audio::AudioDevice>>{mic_};
  }
  std::shared_ptr<platform::audio::AudioDevice> default_input_device() override { return mic_; }
  std::shared_ptr<platform::audio::AudioDevice> default_output_device() override { return nullptr; }

 private:
  std::shared_ptr<platform::audio::AudioDevice> mic_;
};

// The keyboard microphone's shape: one 30 ms frame as soon as it is due (the capture
// handle blocks until its next frame), stamped as it is handed to the host.
class PacedSource final : public kp::audio_io::AudioInput {
 public:
  PacedSource(std::vector<float> audio, std::shared_ptr<Ledger> entered)
      : audio_(std::move(audio)), entered_(std::move(entered)), pacer_(kRate) {}

  kp::PipelineResult<std::optional<kp::AudioFrame>> next_frame() override {
    if (at_ >= audio_.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return std::optional<kp::AudioFrame>{};
    }
    pacer_.wait(at_);
    kp::AudioFrame frame{"keyboard",
                         std::vector<float>(audio_.begin() + static_cast<std::ptrdiff_t>(at_),
                                            audio_.begin() + static_cast<std::ptrdiff_t>(at_ + kKeyboardFrame)),
                         kRate, 1};
    at_ += kKeyboardFrame;
    entered_->add(kKeyboardFrame, Clock::now());
    return std::optional<kp::AudioFrame>(std::move(frame));
  }

 private:
  std::vector<float> audio_;
  std::shared_ptr<Ledger> entered_;
  Pacer pacer_;
  std::size_t at_ = 0;
};

// The pipeline's far end: takes commands from its queue (64) and stamps every Audio.
struct StandIn {
  std::shared_ptr<Ledger> arrived = std::make_shared<Ledger>();
  std::shared_ptr<std::atomic<bool>> turn_started = std::make_shared<std::atomic<bool>>(false);
};

boost::asio::awaitable<void> stand_in_task(base::rt::Receiver<kp::PipelineCommand> commands,
                                           base::rt::Sender<kp::PipelineEvent> events, std::shared_ptr<Ledger> arrived,
                                           std::shared_ptr<std::atomic<bool>> turn_started) {
  for (;;) {
    auto command = co_await commands.recv();
    if (!command) break;
    const auto now = Clock::now();
    if (const auto* audio = std::get_if<kp::command::Audio>(&*command)) {
      arrived->add(audio->frame.samples.size(), now);
    } else if (std::holds_alternative<kp::command::StartTurn>(*command)) {
      turn_started->store(true, std::memory_order_release);
    } else if (std::holds_alternative<kp::command::Shutdown>(*command)) {
      break;
    }
  }
  (void)events;  // the event stream ends with the task
}

kp::PipelineHandle spawn_stand_in(base::rt::Runtime& rt, const StandIn& stand_in) {
  auto [command_tx, command_rx] = base::rt::channel<kp::PipelineCommand>(kp::runner::kCommandCapacity);
  auto [event_tx, event_rx] = base::rt::channel<kp::PipelineEvent>(kp::runner::kEventCapacity);
  auto task = rt.spawn(stand_in_task(std::move(command_rx), std::move(event_tx), stand_in.arrived,
                                     stand_in.turn_started));
  return kp::PipelineHandle(std::move(event_rx), std::move(command_tx), std::move(task));
}

// Drains the host's events (the pump's job) on a thread of its own; counts levels.
class EventDrain {
 public:
  explicit EventDrain(base::rt::Receiver<la::LocalAudioPipelineEvent>& events)
      : thread_([this, &events] {
          while (auto e = events.blocking_recv()) {
            if (std::holds_alternative<la::host_event::Level>(*e)) levels_.fetch_add(1, std::memory_order_relaxed);
            if (std::holds_alternative<la::host_event::Error>(*e)) errors_.fetch_add(1, std::memory_order_relaxed);
          }
        }) {}
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  ~EventDrain() { join(); }
  [[nodiscard]] std::uint64_t levels() const { return levels_.load(); }
  [[nodiscard]] std::uint64_t errors() const { return errors_.load(); }

 private:
  std::atomic<std::uint64_t> levels_{0};
  std::atomic<std::uint64_t> errors_{0};
  std::thread thread_;
};

double cpu_seconds(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The process's CPU time without the calling (benchmark) thread's, which only waits.
double host_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
};

// Per-sample latencies: each arrived span against the entered spans it overlaps.
Figures latency_figures(const std::vector<Span>& entered, const std::vector<Span>& arrived) {
  std::vector<std::pair<double, std::uint64_t>> weighted;  // latency, samples
  std::size_t e = 0;
  for (const auto& a : arrived) {
    std::uint64_t at = a.first;
    const std::uint64_t end = a.first + a.count;
    while (at < end && e < entered.size()) {
      const auto& in = entered[e];
      const std::uint64_t in_end = in.first + in.count;
      if (in_end <= at) {
        ++e;
        continue;
      }
      const std::uint64_t upto = std::min(end, in_end);
      const double us = std::chrono::duration<double, std::micro>(a.at - in.at).count();
      weighted.emplace_back(us, upto - at);
      at = upto;
    }
  }
  Figures f;
  if (weighted.empty()) return f;
  std::sort(weighted.begin(), weighted.end());
  std::uint64_t total = 0;
  for (const auto& w : weighted) total += w.second;
  auto percentile = [&](double p) {
    const auto target = static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(total)));
    std::uint64_t seen = 0;
    for (const auto& w : weighted) {
      seen += w.second;
      if (seen >= target) return w.first;
    }
    return weighted.back().first;
  };
  f.p50_us = percentile(0.50);
  f.p99_us = percentile(0.99);
  f.max_us = weighted.back().first;
  return f;
}

struct RunResult {
  Figures latency;
  double cpu_ms_per_audio_s = 0;
  double audio_s = 0;
  std::uint64_t samples_in = 0;
  std::uint64_t samples_out = 0;
  std::uint64_t levels = 0;
  std::uint64_t errors = 0;
};

void report(benchmark::State& state, const RunResult& r, bool noise_suppression) {
  state.counters["p50_us"] = r.latency.p50_us;
  state.counters["p99_us"] = r.latency.p99_us;
  state.counters["max_us"] = r.latency.max_us;
  state.counters["cpu_ms_per_audio_s"] = r.cpu_ms_per_audio_s;
  state.counters["audio_s"] = r.audio_s;
  state.counters["levels"] = static_cast<double>(r.levels);
  state.SetLabel(noise_suppression ? "noise suppression on" : "noise suppression off");
  if (r.errors > 0) state.SkipWithError("the host reported an error");
  if (r.samples_out != r.samples_in) state.SkipWithError("not every sample reached the pipeline");
}

base::rt::RuntimeOptions runtime_options() {
  base::rt::RuntimeOptions o;
  o.worker_threads = 4;
  return o;
}

// Shuts the host down and gathers what the run measured.
template <class Host>
RunResult finish_run(Host& host, EventDrain& drain, const Ledger& entered, const StandIn& stand_in, double cpu_s) {
  (void)host.blocking_send(kp::command::Shutdown{});
  drain.join();
  RunResult r;
  r.samples_in = entered.total();
  r.samples_out = stand_in.arrived->total();
  r.audio_s = static_cast<double>(r.samples_in) / kRate;
  r.cpu_ms_per_audio_s = r.audio_s > 0 ? cpu_s * 1000.0 / r.audio_s : 0;
  r.latency = latency_figures(entered.spans(), stand_in.arrived->spans());
  r.levels = drain.levels();
  r.errors = drain.errors();
  return r;
}

// The session's system host (playback off, level on) over the paced fake microphone.
RunResult run_system_host(bool noise_suppression) {
  const auto audio = speech(audio_seconds());
  auto entered = std::make_shared<Ledger>();
  platform::fake::FakeDeviceSpec spec;
  spec.name = "Mic";
  spec.input_config = {1, kRate, platform::audio::SampleFormat::F32};
  spec.capture = audio;
  spec.capture_block_frames = kDeviceBlock;
  spec.hold_capture = true;
  auto fake = std::make_shared<platform::fake::FakeAudioDevice>(spec);
  auto device_host = std::make_shared<OneMicrophoneHost>(std::make_shared<PacedMicrophone>(fake, entered));

  base::rt::Runtime rt(runtime_options());
  StandIn stand_in;
  la::LocalAudioPipelineHostConfig config;
  config.label = "local";
  config.enable_playback = false;
  config.enable_level = true;
  config.noise_suppression = noise_suppression;
  config.platform = kivo_audio::engine::AudioPlatform{device_host, nullptr};
  auto host = la::LocalAudioPipelineHost::spawn(rt, spawn_stand_in(rt, stand_in), config);
  RunResult r;
  if (!host) {
    r.errors = 1;
    return r;
  }
  EventDrain drain(host->events());
  (void)host->blocking_send(kp::command::StartTurn{});
  (void)wait_until([&] { return stand_in.turn_started->load(std::memory_order_acquire); }, std::chrono::seconds(5));

  const double cpu0 = host_cpu_seconds();
  fake->release_capture();
  (void)fake->wait_capture_finished();
  (void)stand_in.arrived->wait_for_total(entered->total(), std::chrono::seconds(2));
  const double cpu1 = host_cpu_seconds();

  return finish_run(*host, drain, *entered, stand_in, cpu1 - cpu0);
}

// The keyboard microphone's host settings (2 ms idle poll, 0 dB, level on) over a
// source that hands out 30 ms frames in real time.
RunResult run_external_host(bool noise_suppression) {
  const auto audio = speech(audio_seconds());
  auto entered = std::make_shared<Ledger>();
  base::rt::Runtime rt(runtime_options());
  StandIn stand_in;
  la::ExternalAudioPipelineHostConfig config;
  config.idle_poll_interval = std::chrono::milliseconds(2);
  config.input_gain_db = 0.0F;
  config.capture_enabled = false;
  config.emit_input_level = true;
  config.noise_suppression = noise_suppression;
  auto host = la::ExternalAudioPipelineHost::spawn(rt, spawn_stand_in(rt, stand_in),
                                                   std::make_unique<PacedSource>(audio, entered), config);
  RunResult r;
  if (!host) {
    r.errors = 1;
    return r;
  }
  EventDrain drain(host->events());
  const double cpu0 = host_cpu_seconds();
  (void)host->blocking_send(kp::command::StartTurn{});
  (void)entered->wait_for_total(audio.size(), std::chrono::milliseconds(static_cast<int>(audio_seconds() * 1000) + 5000));
  (void)stand_in.arrived->wait_for_total(entered->total(), std::chrono::seconds(2));
  const double cpu1 = host_cpu_seconds();

  return finish_run(*host, drain, *entered, stand_in, cpu1 - cpu0);
}

void BM_SystemMicrophoneHost(benchmark::State& state) {
  const bool ns = state.range(0) != 0;
  RunResult r;
  for (auto _ : state) r = run_system_host(ns);
  report(state, r, ns);
}
BENCHMARK(BM_SystemMicrophoneHost)->ArgName("ns")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ExternalHost(benchmark::State& state) {
  const bool ns = state.range(0) != 0;
  RunResult r;
  for (auto _ : state) r = run_external_host(ns);
  report(state, r, ns);
}
BENCHMARK(BM_ExternalHost)->ArgName("ns")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
