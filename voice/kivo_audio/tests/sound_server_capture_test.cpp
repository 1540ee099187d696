// Capture through PortAudio from a PulseAudio of the test's own: the recorder driver on
// the machine's default audio host hears microphones at 44.1, 48 and 96 kHz (PulseAudio
// pipe sources the test feeds at the pace of real time). A 10 kHz tone, which has no
// place at 16 kHz, stays out of the band; a 1 kHz tone keeps its level; speech keeps
// its shape against the same utterance converted by sox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "base/process/child.h"
#include "base/process/command.h"
#include "base/process/run.h"
#include "kivo_audio/audio/drivers/device.h"
#include "platform/audio_devices.h"
#include "platform/fake/audio_devices.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kivo_audio::audio::drivers::AudioInputCallback;
using kivo_audio::audio::drivers::DeviceRecorderDriver;

constexpr std::uint32_t kRates[] = {44100, 48000, 96000};

std::string source_name(std::uint32_t rate) { return "murmex_mic_" + std::to_string(rate); }

// The server: one pipe source (32-bit float mono) per rate, each reading its FIFO in `dir`.
class SoundServer {
 public:
  static base::Result<std::unique_ptr<SoundServer>> start(const fs::path& dir) {
    if (!fs::exists("/usr/bin/pulseaudio")) return base::fail("pulseaudio is not installed");
    std::unique_ptr<SoundServer> s(new SoundServer());
    s->dir_ = dir;
    base::process::Command command{.program = "/usr/bin/pulseaudio", .working_dir = dir};
    command.args = {"--daemonize=no", "-n", "--exit-idle-time=-1", "--disable-shm=yes", "--log-target=stderr",
                    "--log-level=error",
                    "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir / "native").string(),
                    "--load=module-null-sink sink_name=murmex_out rate=48000"};
    for (const auto rate : kRates) {
      command.args.push_back("--load=module-pipe-source source_name=" + source_name(rate) +
                             " file=" + s->fifo(rate).string() + " format=float32le rate=" +
                             std::to_string(rate) + " channels=1");
    }
    command.env = base::process::Environment::clean();
    command.env.set("HOME", dir.string()).set("XDG_RUNTIME_DIR", dir.string()).set("PATH", "/usr/bin:/bin");
    auto child = base::process::Child::start(command, {.stderr_mode = base::process::ChildStderr::kCapture});
    if (!child) return std::unexpected(child.error());
    s->daemon_.emplace(std::move(*child));
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      auto set = s->ctl({"set-default-source", source_name(kRates[0])});
      if (set && set->status.success()) return s;
      (void)s->daemon_->read_line(100ms);
      if (s->daemon_->exit_status()) break;
    }
    return base::fail("pulseaudio did not come up: " + s->daemon_->stderr_data());
  }
  ~SoundServer() {
    if (daemon_) {
      (void)daemon_->kill();
      (void)daemon_->wait(5s);
    }
  }
  [[nodiscard]] std::string address() const { return "unix:" + (dir_ / "native").string(); }
  [[nodiscard]] fs::path fifo(std::uint32_t rate) const { return dir_ / ("mic" + std::to_string(rate)); }
  base::Result<base::process::Output> ctl(std::vector<std::string> args) const {
    base::process::Command command{.program = "/usr/bin/pactl", .args = std::move(args)};
    command.env = base::process::Environment::clean();
    command.env.set("PULSE_SERVER", address()).set("HOME", dir_.string()).set("PATH", "/usr/bin:/bin");
    return base::process::run(command, {.timeout = 10s});
  }

 private:
  SoundServer() = default;
  fs::path dir_;
  std::optional<base::process::Child> daemon_;
};

// Writes `sound` into a pipe source's FIFO 10 ms at a time on a clock of real time (a
// microphone's pace; a feeder that wakes late resets its clock rather than bursting),
// then silence until it is dropped.
class Feeder {
 public:
  Feeder(const fs::path& fifo, std::uint32_t rate, std::vector<float> sound)
      : rate_(rate), sound_(std::move(sound)) {
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) thread_ = std::thread([this] { feed(); });
  }
  ~Feeder() {
    {
      const std::lock_guard lock(mu_);
      stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool open() const { return fd_ >= 0; }

 private:
  bool stopping() {
    const std::lock_guard lock(mu_);
    return stop_;
  }
  bool write_all(const std::vector<float>& chunk) {
    const auto* data = reinterpret_cast<const char*>(chunk.data());
    std::size_t at = 0;
    const std::size_t size = chunk.size() * sizeof(float);
    while (at < size) {
      const auto n = ::write(fd_, data + at, size - at);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (stopping()) return false;
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, 100);
    }
    return true;
  }
  void feed() {
    const std::size_t frames = rate_ / 100;
    std::vector<float> chunk(frames);
    auto start = Clock::now();
    std::int64_t written = 0;
    std::size_t at = 0;
    while (!stopping()) {
      const auto now = Clock::now();
      if (start + written * 10ms > now + 30ms) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if (start + written * 10ms < now - 100ms) start = now - written * 10ms;
      ++written;
      const std::size_t n = std::min(frames, sound_.size() - at);
      std::copy_n(sound_.begin() + static_cast<std::ptrdiff_t>(at), n, chunk.begin());
      std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(n), chunk.end(), 0.0F);
      at += n;
      if (!write_all(chunk)) break;
    }
  }
  std::uint32_t rate_;
  std::vector<float> sound_;
  int fd_ = -1;
  std::mutex mu_;
  bool stop_ = false;
  std::thread thread_;
};

// Collects what the driver delivers; the test waits for a count.
struct Collector final : AudioInputCallback {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<float> samples;
  };
  std::shared_ptr<Shared> shared;
  explicit Collector(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  void process_input(std::span<const float> s) override {
    {
      const std::lock_guard lock(shared->mu);
      shared->samples.insert(shared->samples.end(), s.begin(), s.end());
    }
    shared->cv.notify_all();
  }
};

// Plays `sound` (at `rate`, after a quarter second of silence) into the default source
// and returns what the recorder delivered at 16 kHz, once it has delivered as much as
// was played and a quarter second more.
std::vector<float> capture(const SoundServer& server, std::uint32_t rate, const std::vector<float>& sound) {
  std::vector<float> played(rate / 4, 0.0F);
  played.insert(played.end(), sound.begin(), sound.end());
  const std::size_t wanted = played.size() * 16000 / rate + 4000;
  auto shared = std::make_shared<Collector::Shared>();
  auto driver = DeviceRecorderDriver::create(std::make_unique<Collector>(shared), std::nullopt, 16000);
  if (!driver) {
    ADD_FAILURE() << driver.error();
    return {};
  }
  if (auto started = (*driver)->start(); !started) {
    ADD_FAILURE() << started.error();
    return {};
  }
  Feeder feeder(server.fifo(rate), rate, std::move(played));
  EXPECT_TRUE(feeder.open()) << std::strerror(errno);
  std::unique_lock lock(shared->mu);
  const bool done = shared->cv.wait_for(lock, 60s, [&] { return shared->samples.size() >= wanted; });
  EXPECT_TRUE(done) << "delivered " << shared->samples.size() << " of " << wanted;
  auto got = shared->samples;
  lock.unlock();
  (*driver)->stop();
  return got;
}

std::vector<float> tone(std::uint32_t rate, double freq, double seconds) {
  std::vector<float> x(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  }
  return x;
}

// The level of the median 50 ms window against a sine of amplitude 0.5, in dB: more than
// half the capture is the tone, so the median window is one of the tone's, and a click
// of a late audio thread moves it nowhere.
double median_window_db(const std::vector<float>& x) {
  std::vector<double> levels;
  for (std::size_t w = 0; w + 800 <= x.size(); w += 800) {
    double sum = 0;
    for (std::size_t i = w; i < w + 800; ++i) sum += static_cast<double>(x[i]) * x[i];
    levels.push_back(std::sqrt(sum / 800));
  }
  if (levels.empty()) return 0;
  std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
  return 20 * std::log10(std::max(levels[levels.size() / 2], 1e-12) / (0.5 / std::sqrt(2.0)));
}

std::size_t onset(const std::vector<float>& x) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) > 0.05F) return i;
  }
  return x.size();
}

// The best correlation of `got` with `ref` with their onsets lined up to within 64 samples.
double aligned_correlation(const std::vector<float>& got, const std::vector<float>& ref) {
  const auto g0 = static_cast<std::ptrdiff_t>(onset(got));
  const auto r0 = static_cast<std::ptrdiff_t>(onset(ref));
  double best = -1;
  for (std::ptrdiff_t d = -64; d <= 64; ++d) {
    const std::ptrdiff_t shift = g0 - r0 + d;  // got[i + shift] against ref[i]
    double ab = 0, aa = 0, bb = 0;
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(ref.size()); ++i) {
      const std::ptrdiff_t j = i + shift;
      if (j < 0 || j >= static_cast<std::ptrdiff_t>(got.size())) continue;
      ab += static_cast<double>(got[static_cast<std::size_t>(j)]) * ref[static_cast<std::size_t>(i)];
      aa += static_cast<double>(got[static_cast<std::size_t>(j)]) * got[static_cast<std::size_t>(j)];
      bb += static_cast<double>(ref[static_cast<std::size_t>(i)]) * ref[static_cast<std::size_t>(i)];
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

std::vector<float> mono_fixture(const std::string& name) {
  auto wav = platform::fake::read_wav(std::string(KIVO_AUDIO_FIXTURES) + "/" + name);
  if (!wav) {
    ADD_FAILURE() << wav.error();
    return {};
  }
  std::vector<float> mono;
  for (std::size_t i = 0; i < wav->samples.size(); i += wav->channels) mono.push_back(wav->samples[i]);
  return mono;
}

TEST(SoundServerCapture, TenKilohertzStaysOutAndSpeechKeepsItsShapeAtEveryMicrophoneRate) {
  char dir_template[] = "/tmp/murmex-capture-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path dir(dir_template);
  auto server = SoundServer::start(dir);
  if (!server) {
    fs::remove_all(dir);
    GTEST_SKIP() << server.error();
  }
  ::setenv("PULSE_SERVER", (*server)->address().c_str(), 1);
  const auto reference = mono_fixture("speech_16k_mono.wav");
  struct Speech {
    std::uint32_t rate;
    const char* file;
  };
  const Speech speech[] = {{44100, "speech_44k1_mono.wav"}, {48000, "speech_48k_stereo.wav"},
                           {96000, "speech_96k_mono.wav"}};
  for (const auto& s : speech) {
    SCOPED_TRACE(s.rate);
    auto set = (*server)->ctl({"set-default-source", source_name(s.rate)});
    ASSERT_TRUE(set && set->status.success());

    const double high = median_window_db(capture(**server, s.rate, tone(s.rate, 10000, 2.0)));
    const double low = median_window_db(capture(**server, s.rate, tone(s.rate, 1000, 2.0)));
    const double r = aligned_correlation(capture(**server, s.rate, mono_fixture(s.file)), reference);
    std::printf("[ figure ] %u Hz microphone through PortAudio: 10 kHz tone %.1f dB, 1 kHz tone %.1f dB, "
                "speech correlation %.4f\n", s.rate, high, low, r);
    RecordProperty("ten_khz_db_" + std::to_string(s.rate), std::to_string(high));
    RecordProperty("speech_correlation_" + std::to_string(s.rate), std::to_string(r));
    EXPECT_LT(high, -40.0);
    EXPECT_NEAR(low, 0.0, 1.0);
    EXPECT_GT(r, 0.9);
  }
  ::unsetenv("PULSE_SERVER");
  server->reset();
  fs::remove_all(dir);
}

}  // namespace
