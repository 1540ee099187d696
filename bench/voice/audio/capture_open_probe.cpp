// How long the system microphone's capture takes to become ready, as the voice host
// builds it (kivo_audio's engine over the machine's device layer, PortAudio): the device
// layer's first use in the process, the engine's creation (device choice and stream
// open), its start, the first captured sample in the microphone ring; then, with the
// stream left open, a stop and a new start up to its first sample; and a second engine
// created and started in the same process. One line of figures per run, in ms.
//   capture_open_probe [RUNS [IDLE_MS]]   (with PULSE_SERVER naming the sound server to
//   measure; IDLE_MS: how long each engine stays open and stopped before its start)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kivo_audio/engine/manager.h"
#include "platform/audio_devices.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

kivo_audio::engine::AudioManagerConfig capture_config() {
  kivo_audio::engine::AudioManagerConfig c;
  c.input_sample_rate = 16000;
  c.output_sample_rate = 24000;
  c.input_only = true;
  c.input_ring_capacity = 64000;
  c.playback_ring_capacity = 524288;
  c.analysis_ring_capacity = 16384;
  c.analysis_frame_size = 512;
  return c;
}

// Waits (at most 5 s) for the first sample in the microphone ring; the instant, or none.
std::optional<Clock::time_point> first_sample(kivo_audio::engine::AudioManager& m) {
  const auto bound = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < bound) {
    auto consumer = m.take_mic_consumer();
    const bool any = consumer && consumer->len() > 0;
    if (consumer) m.return_mic_consumer(std::move(*consumer));
    if (any) return Clock::now();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  // How long each engine stays open and stopped before its first start.
  const int idle_ms = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
  const auto began = Clock::now();
  auto host = platform::audio::default_audio_host();
  const auto host_ready = Clock::now();
  std::printf("device layer first use %.1f ms\n", ms(began, host_ready));
  for (int run = 0; run < runs; ++run) {
    const auto t0 = Clock::now();
    auto created = kivo_audio::engine::AudioManager::create(capture_config(), {host, nullptr});
    if (!created) {
      std::fprintf(stderr, "create: %s\n", created.error().c_str());
      return 1;
    }
    auto& m = **created;
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    const auto t1 = Clock::now();
    if (auto started = m.start(); !started || m.capture_failure()) {
      std::fprintf(stderr, "start: %s\n", m.capture_failure().value_or("failed").c_str());
      return 1;
    }
    const auto t2 = Clock::now();
    const auto first = first_sample(m);
    if (!first) {
      std::fprintf(stderr, "no sample within 5 s\n");
      return 1;
    }
    // How far the capture lags behind real time while the stream is young: every 100 ms
    // for 1.5 s, the samples captured so far against the time since the start, and how
    // long ago the last of them was captured by the engine's capture clock.
    std::string young;
    std::uint64_t popped = 0;
    for (int step = 1; step <= 15; ++step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto consumer = m.take_mic_consumer();
      if (consumer) {
        popped = consumer->taken() + consumer->len();
        m.return_mic_consumer(std::move(*consumer));
      }
      const auto stamp = m.capture_clock() ? m.capture_clock()->latest() : std::nullopt;
      const double lag = stamp ? ms(stamp->until, Clock::now()) : -1.0;
      char part[96];
      std::snprintf(part, sizeof part, " %.0f:%.0f/%.0f", ms(t2, Clock::now()), popped / 16.0, lag);
      young += part;
      if (step % 5 == 0) (void)m.flush_input();
    }
    m.stop();
    (void)m.flush_input();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (run == 0) {
      // What the sound server shows of a stream kept open and stopped.
      std::printf("open and stopped, the server's recording streams:\n");
      std::fflush(stdout);
      (void)std::system("pactl list source-outputs | grep -E 'Source Output #|Corked|application.name ='");
    }
    (void)m.flush_input();
    const auto r0 = Clock::now();
    if (auto started = m.start(); !started || m.capture_failure()) {
      std::fprintf(stderr, "restart: %s\n", m.capture_failure().value_or("failed").c_str());
      return 1;
    }
    const auto r1 = Clock::now();
    const auto again = first_sample(m);
    if (!again) {
      std::fprintf(stderr, "no sample within 5 s of the restart\n");
      return 1;
    }
    std::printf("run %d: create (open) %.1f ms, start %.1f ms, first sample %.1f ms after start; "
                "open stream restarted: start %.1f ms, first sample %.1f ms after it\n",
                run + 1, ms(t0, t1), ms(t1, t2), ms(t2, *first), ms(r0, r1), ms(r1, *again));
    std::printf("  young stream (ms since start: ms of audio captured / ms since its last sample):%s\n", young.c_str());
    created->reset();
  }
  return 0;
}
