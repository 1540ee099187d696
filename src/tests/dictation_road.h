// Dictation as a user meets it, whatever the desktop: the shipped `murmex` in a temporary
// home, recording from a private PulseAudio whose default source is a FIFO the test feeds,
// signed in through a page of its window host against the scripted account service, and
// dictating to the scripted Volcano recognition service; both services speak TLS with a
// test CA. A road of one desktop (desktop_road.h: X11, wayland_road.h: Wayland) starts
// the desktop, names the application's environment for it and holds the voice shortcut.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "../window_host/tests/page_host_fixture.h"
#include "base/http/testing/scripted_server.h"
#include "base/http/testing/test_pki.h"
#include "base/process/child.h"
#include "base/process/run.h"
#include "kivo_voice_provider/testing/volcano_server.h"

namespace murmex_desktop_road {

namespace fs = std::filesystem;
namespace vt = kivo_voice_provider::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using app_lib::window_host::test::Murmex;
using app_lib::window_host::test::Page;

inline constexpr const char* kFinal = "open the build log";

inline double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A PulseAudio of the test's own (no configuration files, no session bus), reached
// through its socket in `dir`; the default source reads the FIFO `microphone()` (see
// Speaker), the default sink is a null sink.
class PulseAudio {
 public:
  static base::Result<std::unique_ptr<PulseAudio>> start(const fs::path& dir) {
    std::unique_ptr<PulseAudio> pa(new PulseAudio());
    pa->dir_ = dir;
    pa->socket_ = dir / "native";
    fs::create_directories(dir);
    // MURMEX_ROAD_SOUND_SERVER=pipewire: PipeWire's PulseAudio service in its place.
    if (const char* server = std::getenv("MURMEX_ROAD_SOUND_SERVER"); server && std::string_view(server) == "pipewire") {
      return start_pipewire(std::move(pa));
    }
    base::process::Command command{.program = "/usr/bin/pulseaudio", .working_dir = dir};
    command.args = {"--daemonize=no", "-n", "--exit-idle-time=-1", "--disable-shm=yes", "--log-target=stderr",
                    "--log-level=error",
                    "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir / "native").string(),
                    "--load=module-null-sink sink_name=murmex_road rate=48000",
                    "--load=module-pipe-source source_name=murmex_microphone file=" + (dir / "microphone").string() +
                        " format=s16le rate=48000 channels=1"};
    command.env = base::process::Environment::clean();
    command.env.set("HOME", dir.string()).set("XDG_RUNTIME_DIR", dir.string()).set("PATH", "/usr/bin:/bin");
    auto child = base::process::Child::start(command, {.stderr_mode = base::process::ChildStderr::kCapture});
    if (!child) return std::unexpected(child.error());
    pa->daemon_.emplace(std::move(*child));
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
      auto set = pa->ctl({"set-default-source", "murmex_microphone"});
      if (set && set->status.success()) {
        if (auto listening = pa->start_listener(); !listening) return std::unexpected(listening.error());
        if (auto monitor = pa->use_monitor(); !monitor) return std::unexpected(monitor.error());
        return pa;
      }
      (void)pa->daemon_->read_line(100ms);
      if (pa->daemon_->exit_status()) break;
    }
    return base::fail("pulseaudio did not come up: " + pa->daemon_->stderr_data());
  }
  // PipeWire with its session manager and its PulseAudio service, on a session bus of
  // their own, with the same null sink and pipe source loaded through pactl.
  static base::Result<std::unique_ptr<PulseAudio>> start_pipewire(std::unique_ptr<PulseAudio> pa) {
    const fs::path& dir = pa->dir_;
    fs::create_directories(dir / "run");
    pa->socket_ = dir / "run" / "pulse" / "native";
    base::process::Command command{.program = "/usr/bin/dbus-run-session", .working_dir = dir};
    command.args = {"--", "/bin/sh", "-c",
                    "pipewire & while [ ! -S \"$XDG_RUNTIME_DIR/pipewire-0\" ]; do sleep 0.05; done; "
                    "wireplumber & pipewire-pulse & wait"};
    command.env = base::process::Environment::clean();
    command.env.set("HOME", dir.string()).set("XDG_RUNTIME_DIR", (dir / "run").string()).set("PATH", "/usr/bin:/bin");
    auto child = base::process::Child::start(command, {.stderr_mode = base::process::ChildStderr::kCapture});
    if (!child) return std::unexpected(child.error());
    pa->daemon_.emplace(std::move(*child));
    const auto deadline = Clock::now() + 15s;
    bool loaded = false;
    while (Clock::now() < deadline) {
      if (!loaded) {
        auto sink = pa->ctl({"load-module", "module-null-sink", "sink_name=murmex_road", "rate=48000"});
        if (!sink || !sink->status.success()) {
          (void)pa->daemon_->read_line(100ms);
          if (pa->daemon_->exit_status()) break;
          continue;
        }
        auto source = pa->ctl({"load-module", "module-pipe-source", "source_name=murmex_microphone",
                               "file=" + pa->microphone().string(), "format=s16le", "rate=48000", "channels=1"});
        if (!source || !source->status.success()) return base::fail("pipewire-pulse loaded no pipe source");
        loaded = true;
      }
      // The session manager takes the default a moment after the source appears.
      auto set = pa->ctl({"set-default-source", "murmex_microphone"});
      if (set && set->status.success()) {
        if (auto listening = pa->start_listener(); !listening) return std::unexpected(listening.error());
        return pa;
      }
      (void)pa->daemon_->read_line(100ms);
      if (pa->daemon_->exit_status()) break;
    }
    return base::fail("pipewire-pulse did not come up: " + pa->daemon_->stderr_data());
  }
  ~PulseAudio() {
    loudspeaker_.reset();
    listener_.reset();
    if (daemon_) {
      (void)daemon_->kill();
      (void)daemon_->wait(5s);
    }
  }
  [[nodiscard]] std::string server() const { return "unix:" + socket_.string(); }
  // The FIFO the Speaker writes: the pipe source's, or the loudspeaker's in monitor mode.
  [[nodiscard]] fs::path microphone() const { return dir_ / (loudspeaker_ ? "loudspeaker" : "microphone"); }
  // How much later than it is played a sound may reach the microphone: nothing for the
  // pipe source; for the loudspeaker its FIFO's page (43 ms) and its player's 20 ms.
  [[nodiscard]] double loudspeaker_delay_ms() const { return loudspeaker_ ? 64.0 : 0.0; }
  // MURMEX_ROAD_MICROPHONE=monitor: the null sink's monitor is the default source, and
  // what the Speaker plays (silence between its sounds) goes into the null sink through a
  // pacat, as a loudspeaker in the room would.
  base::Status use_monitor() {
    const char* mode = std::getenv("MURMEX_ROAD_MICROPHONE");
    if (mode == nullptr || std::string_view(mode) != "monitor") return {};
    const fs::path fifo = dir_ / "loudspeaker";
    if (::mkfifo(fifo.c_str(), 0600) != 0) return base::fail("mkfifo: " + std::string(std::strerror(errno)));
    auto set = ctl({"set-default-source", "murmex_road.monitor"});
    if (!set || !set->status.success()) return base::fail("no null sink monitor to record from");
    auto player = base::process::Child::start(client(
        "/bin/sh", {"-c", "exec /usr/bin/pacat --playback --raw --format=s16le --rate=48000 --channels=1 "
                          "--latency-msec=20 --device=murmex_road < '" + fifo.string() + "'"}));
    if (!player) return std::unexpected(player.error());
    loudspeaker_.emplace(std::move(*player));
    return {};
  }
  // The pipe source reads its FIFO only while something records from it: without a
  // recorder the FIFO fills, and a new recording starts with up to a second of what was
  // played before it. A live microphone delivers what is said now. The recorder asks for a
  // short latency, so that the source keeps delivering in small blocks.
  base::Status start_listener() {
    auto listener = base::process::Child::start(
        client("/usr/bin/parec", {"--raw", "--latency-msec=20", "--device=murmex_microphone", "/dev/null"}));
    if (!listener) return std::unexpected(listener.error());
    listener_.emplace(std::move(*listener));
    return {};
  }
  // A client of this server (pactl).
  [[nodiscard]] base::process::Command client(std::string program, std::vector<std::string> args) const {
    base::process::Command command{.program = std::move(program), .args = std::move(args)};
    command.env = base::process::Environment::clean();
    command.env.set("PULSE_SERVER", server()).set("HOME", dir_.string()).set("PATH", "/usr/bin:/bin");
    return command;
  }
  base::Result<base::process::Output> ctl(std::vector<std::string> args) const {
    return base::process::run(client("/usr/bin/pactl", std::move(args)), {.timeout = 10s});
  }

 private:
  PulseAudio() = default;
  fs::path dir_;
  fs::path socket_;
  std::optional<base::process::Child> daemon_;
  std::optional<base::process::Child> listener_;
  std::optional<base::process::Child> loudspeaker_;
};

// A microphone the test speaks into: PulseAudio's pipe source (the default source) reads
// what `play` queues, and silence between, from a FIFO written at the pace of real time,
// so the source delivers all along as a live microphone does. The source reads as fast
// as it is written: a FIFO merely kept full went at twenty times real time, the tone
// reached the recogniser in 5 ms, and what the capture could not take in time was lost.
// A feeder that falls behind on a loaded machine only holds the source up: what it plays
// reaches the source whole (a loudspeaker into a null sink's monitor was rendered as
// silence wherever its client came late, which cut gaps into the sound). Sounds are
// 48 kHz mono 16-bit; each starts within about 30 ms of `play`.
class Speaker {
 public:
  static base::Result<std::unique_ptr<Speaker>> start(const PulseAudio& pulse) {
    // A loudspeaker's player opens its FIFO a moment after it starts.
    int fifo = -1;
    for (const auto bound = Clock::now() + 10s; Clock::now() < bound;) {
      fifo = ::open(pulse.microphone().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fifo >= 0 || errno != ENXIO) break;
      std::this_thread::sleep_for(10ms);  // polling for the reader, bounded
    }
    if (fifo < 0) return base::fail("open the microphone's FIFO: " + std::string(std::strerror(errno)));
    // The loudspeaker's player reads its FIFO only at the pace the null sink plays, so what
    // the FIFO holds is a standing delay of the sound: one page (43 ms), not 64 KiB (680 ms).
    if (pulse.microphone().filename() == "loudspeaker") (void)::fcntl(fifo, F_SETPIPE_SZ, 4096);
    std::unique_ptr<Speaker> speaker(new Speaker());
    speaker->feeder_ = std::thread([s = speaker.get(), fifo] { s->feed(fifo); });
    return speaker;
  }
  ~Speaker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    if (feeder_.joinable()) feeder_.join();
  }
  void play(const std::vector<std::int16_t>& samples) {
    std::lock_guard lock(mu_);
    queued_.insert(queued_.end(), samples.begin(), samples.end());
  }
  // Between its sounds the speaker plays a time code in place of silence: a slow ramp
  // whose value tells which of its samples it is (kTimeCodePeriod samples, 60 s, from
  // -0.75 to 0.75), so audio that reached the recogniser tells when it was written into
  // the source (see written_at and time_code_sample).
  static constexpr std::int64_t kTimeCodePeriod = 60 * 48000;
  void play_time_code(bool on) {
    std::lock_guard lock(mu_);
    time_code_ = on;
  }
  // When the speaker's 48 kHz sample `n` (counted from its start) went into the FIFO; none
  // outside the chunks written.
  [[nodiscard]] std::optional<Clock::time_point> written_at(std::int64_t n) const {
    std::lock_guard lock(mu_);
    const auto after = std::upper_bound(written_.begin(), written_.end(), n,
                                        [](std::int64_t v, const auto& w) { return v < w.first; });
    if (after == written_.begin()) return std::nullopt;
    const auto& [first, at] = *std::prev(after);
    if (n >= first + 480) return std::nullopt;
    return at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((n - first) / 48000.0));
  }
  // The sample of the time code with the value `v` that was written nearest to `near`.
  [[nodiscard]] std::optional<std::int64_t> time_code_sample(double v, Clock::time_point near) const {
    std::int64_t guess = 0;
    {
      std::lock_guard lock(mu_);
      if (written_.empty()) return std::nullopt;
      auto it = std::lower_bound(written_.begin(), written_.end(), near,
                                 [](const auto& w, Clock::time_point t) { return w.second < t; });
      if (it == written_.end()) --it;
      guess = it->first;
    }
    const auto phase = static_cast<std::int64_t>(std::llround((v + 0.75) / 1.5 * kTimeCodePeriod));
    const std::int64_t base = guess - guess % kTimeCodePeriod;
    std::int64_t best = base + phase;
    for (const std::int64_t candidate : {base + phase - kTimeCodePeriod, base + phase + kTimeCodePeriod}) {
      if (std::llabs(candidate - guess) < std::llabs(best - guess)) best = candidate;
    }
    return best;
  }

  // Everything played has been written to the FIFO (the source can read it).
  [[nodiscard]] bool idle() const {
    std::lock_guard lock(mu_);
    return queued_.empty() && !writing_;
  }

 private:
  Speaker() = default;
  [[nodiscard]] bool stopping() const {
    std::lock_guard lock(mu_);
    return stop_;
  }
  // Writes the chunk whole, waiting for room in the FIFO; false once stopped or broken.
  bool write_all(int fifo, const std::vector<std::int16_t>& chunk) {
    const auto* data = reinterpret_cast<const char*>(chunk.data());
    std::size_t at = 0;
    const std::size_t size = chunk.size() * sizeof(std::int16_t);
    while (at < size) {
      const auto n = ::write(fifo, data + at, size - at);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (stopping()) return false;
      pollfd p{fifo, POLLOUT, 0};
      (void)::poll(&p, 1, 100);
    }
    return true;
  }
  // 10 ms at a time on a clock of real time, at most 30 ms ahead of it. A feeder that
  // wakes late sets its clock to now instead of catching up in a burst, which the source
  // would pass on faster than real time.
  void feed(int fifo) {
    constexpr std::size_t kChunk = 480;
    constexpr auto kPeriod = 10ms;
    constexpr auto kLead = 30ms;
    constexpr auto kLate = 100ms;
    std::vector<std::int16_t> chunk(kChunk);
    auto start = Clock::now();
    std::int64_t written = 0;
    while (!stopping()) {
      const auto now = Clock::now();
      if (start + written * kPeriod > now + kLead) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if (start + written * kPeriod < now - kLate) start = now - written * kPeriod;
      const std::int64_t first = (written++) * static_cast<std::int64_t>(kChunk);
      {
        std::lock_guard lock(mu_);
        const std::size_t n = std::min(kChunk, queued_.size());
        std::copy_n(queued_.begin(), n, chunk.begin());
        std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(n), chunk.end(), std::int16_t{0});
        if (time_code_) {
          for (std::size_t i = n; i < kChunk; ++i) {
            const auto phase = static_cast<double>((first + static_cast<std::int64_t>(i)) % kTimeCodePeriod);
            chunk[i] = static_cast<std::int16_t>(std::lround((-0.75 + 1.5 * phase / kTimeCodePeriod) * 32767.0));
          }
        }
        queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(n));
        writing_ = n > 0;
      }
      const bool wrote = write_all(fifo, chunk);
      {
        std::lock_guard lock(mu_);
        writing_ = false;
        written_.emplace_back(first, Clock::now());
      }
      if (!wrote) break;
    }
    ::close(fifo);
  }
  mutable std::mutex mu_;
  std::deque<std::int16_t> queued_;
  bool writing_ = false;  // a chunk holding played samples is on its way into the FIFO
  bool stop_ = false;
  bool time_code_ = false;
  std::vector<std::pair<std::int64_t, Clock::time_point>> written_;  // each chunk's first sample, when written
  std::thread feeder_;
};

// 48 kHz mono 16-bit samples of a sound file, converted by sox.
inline std::vector<std::int16_t> raw_48k(const fs::path& file) {
  auto out = base::process::run({.program = "/usr/bin/sox",
                                 .args = {file.string(), "-r", "48000", "-c", "1", "-b", "16", "-e", "signed", "-t",
                                          "raw", "-"}},
                                {.stdout_cap = std::size_t{16} << 20});
  std::vector<std::int16_t> samples;
  if (!out || !out->status.success()) return samples;
  samples.resize(out->stdout_data.size() / 2);
  std::memcpy(samples.data(), out->stdout_data.data(), samples.size() * 2);
  return samples;
}

// The audio of one recognition connection as the server received it: 16 kHz samples and,
// for each, when its packet arrived.
struct ReceivedAudio {
  std::vector<float> samples;
  std::vector<Clock::time_point> arrived;
  Clock::time_point connected{};
};

inline ReceivedAudio received_audio(const vt::ScriptedVolcanoServer& server, std::size_t connection) {
  ReceivedAudio out;
  const auto handshakes = server.handshakes();
  if (connection < handshakes.size()) out.connected = handshakes[connection].received;
  std::size_t seen = 0;
  bool in = false;
  for (const auto& f : server.frames()) {
    if (f.message_type == 1) {
      in = seen++ == connection;
      continue;
    }
    if (!in) continue;
    for (std::size_t i = 0; i + 1 < f.payload.size(); i += 2) {
      const auto lo = static_cast<std::uint8_t>(f.payload[i]);
      const auto hi = static_cast<std::uint8_t>(f.payload[i + 1]);
      const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
      out.samples.push_back(static_cast<float>(v) / 32768.0F);
      out.arrived.push_back(f.received);
    }
  }
  return out;
}

// Where the test's tone (1 kHz, amplitude 0.5, 1 s: 16000 samples at 16 kHz) lies in
// 16 kHz audio: its first and last sample above a twentieth of full scale (a sample at
// a zero crossing of its first and last period is below it: one sample each), and how
// many 1 ms windows (one period) between them are quiet.
struct ToneSpan {
  static constexpr std::size_t kPlayed = 16000;
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t gaps = 0;
  bool any = false;
  [[nodiscard]] bool found() const { return any; }
  // The samples of the tone missing from the span (its length as played, less the one
  // sample at its start that the threshold cannot see), gaps counted whole.
  [[nodiscard]] std::size_t lost() const {
    const std::size_t seen = last - first + 2 - std::min(last - first + 2, gaps * 16);
    return seen >= kPlayed ? 0 : kPlayed - seen;
  }
};

inline ToneSpan find_tone(const std::vector<float>& samples) {
  ToneSpan span;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) <= 0.05F) continue;
    if (!span.any) span.first = i;
    span.any = true;
    span.last = i;
  }
  if (!span.any) return span;
  constexpr std::size_t kWindow = 16;
  for (std::size_t i = span.first; i + kWindow <= span.last; i += kWindow) {
    double sum = 0;
    for (std::size_t j = i; j < i + kWindow; ++j) sum += static_cast<double>(samples[j]) * samples[j];
    if (std::sqrt(sum / kWindow) < 0.15) ++span.gaps;
  }
  return span;
}

// A line of the application's log and when the test read it.
struct LogLine {
  Clock::time_point at;
  std::string text;
};

// The application running and signed in on the desktop its road starts, its voice
// shortcut on Control+Alt+K (held: dictation into the frontmost window).
class DictationRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("murmex-road-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);

    start_desktop();
    if (IsSkipped() || HasFatalFailure()) return;
    if (sound_server_late) {
      const char* server = std::getenv("MURMEX_ROAD_SOUND_SERVER");
      if (server != nullptr && std::string_view(server) == "pipewire") GTEST_SKIP() << "a late PulseAudio only";
    } else {
      start_sound_server();
      if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(make_fixtures());

    auto pki = base::http::testing::make_test_pki();
    ASSERT_TRUE(pki) << pki.error();
    ASSERT_TRUE(base::http::testing::write_text_file(dir_ / "ca.pem", pki->ca.cert_pem));
    const base::http::testing::ServerTls tls{pki->server.cert_pem, pki->server.key_pem};
    auto account_server = base::http::testing::ScriptedServer::start(tls);
    ASSERT_TRUE(account_server) << account_server.error();
    account = std::move(*account_server);
    auto volcano_server = vt::ScriptedVolcanoServer::start({.tls = tls, .refuse_status = std::nullopt});
    ASSERT_TRUE(volcano_server) << volcano_server.error();
    volcano = std::move(*volcano_server);
    volcano->set_script({vt::WaitLast{},
                         vt::SendBinary{vt::full_response_frame(
                             std::string(R"({"result":{"utterances":[{"text":")") + kFinal + R"(","definite":true}]}})",
                             2)},
                         vt::SendClose{}});

    const std::string voice = "https://127.0.0.1:" + std::to_string(volcano->port());
    std::map<std::string, std::string> env{
        {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
        {"PULSE_SERVER", pulse ? pulse->server() : "unix:" + (dir_ / "pulse" / "native").string()},
        {"SSL_CERT_FILE", (dir_ / "ca.pem").string()},
        {"MURMEX_AUTH_BASE_URL", account->url("")},
        {"MURMEX_VOICE_BASE_URL", voice},
        {"MURMEX_VOICE_HTTP_BASE_URL", voice},
        {"MURMEX_VOICE_WS_BASE_URL", "wss://127.0.0.1:" + std::to_string(volcano->port())}};
    for (auto& [k, v] : desktop_env()) env[k] = v;
    env.insert(murmex_env.begin(), murmex_env.end());
    if (engine_left_to_the_page) page = std::make_unique<Page>();  // its interpreter up before murmex
    murmex = std::make_unique<Murmex>(env);
    ASSERT_TRUE(murmex->child) << "murmex did not start";
    if (engine_left_to_the_page) {
      // The main page comes at once: the application leaves the voice engine to it.
      page->connect(*murmex, "main", murmex->token);
    } else {
      // Nothing asks for the voice engine: the application initialises it itself when no
      // main page has come within its first seconds, so the page connects only after that.
      ASSERT_TRUE(wait_line("[VoiceInput] Voice pipeline host initialized", 30s)) << murmex->log();
      page = std::make_unique<Page>();
      page->connect(*murmex, "main", murmex->token);
    }
    ASSERT_TRUE(page->until([](const base::json::Value& v) { return v.is_object() && v.contains("connected"); }));
    account->add_reply(base::http::testing::Reply::response(
        200, R"({"token":"road-token-4d2","user":{"id":"u1","name":"Ada","email":"ada@example.com"},"redirect":false})",
        {{"Content-Type", "application/json"}}));
    page->call(1, "sign_in_murmex_account", {{"request", {{"email", "ada@example.com"}, {"password", "road-pw"}}}});
    auto signed_in = page->answer(1);
    ASSERT_TRUE(signed_in);
    ASSERT_EQ((*signed_in)["ok"]["authenticated"], true) << base::json::write(*signed_in);
    page->call(2, "set_voice_shortcut", {{"shortcut", "Ctrl+Alt+K"}, {"activationMode", "long_press"}});
    auto shortcut = page->answer(2);
    ASSERT_TRUE(shortcut && shortcut->contains("ok")) << (shortcut ? base::json::write(*shortcut) : "no answer");
  }

  void TearDown() override {
    page.reset();
    murmex.reset();
    speaker.reset();
    pulse.reset();
    stop_desktop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The private PulseAudio (at the address the application was given) and its speaker.
  void start_sound_server() {
    auto pa = PulseAudio::start(dir_ / "pulse");
    ASSERT_TRUE(pa) << pa.error();
    pulse = std::move(*pa);
    auto loudspeaker = Speaker::start(*pulse);
    ASSERT_TRUE(loudspeaker) << loudspeaker.error();
    speaker = std::move(*loudspeaker);
    speaker->play_time_code(speaker_time_code);
  }

  // The desktop, before anything else starts (may skip or fail the test); what the
  // application's environment needs to reach it; its end, after the application's.
  virtual void start_desktop() = 0;
  [[nodiscard]] virtual std::map<std::string, std::string> desktop_env() const = 0;
  virtual void stop_desktop() = 0;
  // Holds and lets go of the voice shortcut (with `chord_key`).
  virtual void press_chord() = 0;
  virtual void release_chord() = 0;

  [[nodiscard]] const fs::path& dir() const { return dir_; }
  // The tone (1 kHz, amplitude 0.5, 1 s) made by sox and the words spoken by espeak-ng.
  bool make_fixtures() {
    const fs::path tone_wav = dir_ / "tone.wav";
    const fs::path speech_wav = dir_ / "speech.wav";
    auto made_tone = base::process::run({.program = "/usr/bin/sox",
                                         .args = {"-n", "-r", "48000", "-c", "1", "-b", "16", tone_wav.string(),
                                                  "synth", "1.0", "sine", "1000", "vol", "0.5"}});
    auto made_speech =
        base::process::run({.program = "/usr/bin/espeak-ng", .args = {"-w", speech_wav.string(), kFinal}});
    if (!made_tone || !made_tone->status.success() || !made_speech || !made_speech->status.success()) return false;
    tone = raw_48k(tone_wav);
    speech = raw_48k(speech_wav);
    return tone.size() == 48000 && !speech.empty();
  }

  // Reads the log as it comes, stamping each line; true once a line from the `from`th on
  // holds `text`, false after `bound`.
  bool wait_line(std::string_view text, std::chrono::milliseconds bound = 20s, std::size_t from = 0) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
      pump();
      if (find_line(text, from)) return true;
      if (Clock::now() >= deadline || murmex->child->exit_status()) return false;
    }
  }
  // Reads what the log has now (waiting a little for it).
  void pump() {
    (void)murmex->child->read_line(2ms);
    const std::string all = murmex->child->stderr_data();
    const auto now = Clock::now();
    while (true) {
      const auto end = all.find('\n', read_);
      if (end == std::string::npos) break;
      lines.push_back({now, all.substr(read_, end - read_)});
      read_ = end + 1;
    }
  }
  // The application's log for a failure's message, once what it wrote since the last
  // read is in: the log moves only while the test reads it.
  std::string full_log() {
    const auto until = Clock::now() + 500ms;
    while (Clock::now() < until) pump();
    return murmex->log();
  }
  [[nodiscard]] std::optional<LogLine> find_line(std::string_view text, std::size_t from = 0) const {
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].text.find(text) != std::string::npos) return lines[i];
    }
    return std::nullopt;
  }

  // Waits (bounded), reading the log meanwhile, until a connection from the `first`th on
  // has the whole tone and 200 ms after it, so the key goes up only once nothing of the
  // tone can still be on its way: that connection. Not always the `first`th: a start that
  // start_recording let go of may have opened one just before it was cancelled.
  std::optional<std::size_t> wait_for_tone(std::size_t first) {
    const auto deadline = Clock::now() + 8s;
    while (Clock::now() < deadline) {
      pump();
      for (std::size_t c = first; c < volcano->handshakes().size(); ++c) {
        const auto audio = received_audio(*volcano, c);
        const auto span = find_tone(audio.samples);
        if (span.found() && audio.samples.size() > span.last + 3200) return c;
      }
    }
    return std::nullopt;
  }

  // Presses the chord until recording starts: a press while the last dictation still
  // finishes its delivery is ignored, as one voice process runs at a time, so such a
  // press is let go and tried again (three times at most; the audio engine's start alone
  // took 3.4 s beside CPU hogs). The "Recording started" line.
  std::optional<LogLine> start_recording() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::size_t from = lines.size();
      press_chord();
      if (wait_line("[VoiceInput] Recording started", 10s, from)) return find_line("[VoiceInput] Recording started", from);
      release_chord();
      const auto settle = Clock::now() + 1s;
      while (Clock::now() < settle) pump();
    }
    return std::nullopt;
  }

  // More of the application's environment, set before SetUp.
  std::map<std::string, std::string> murmex_env;
  // Set before SetUp: the main page connects as soon as murmex listens, so the voice
  // engine stays uninitialised until a page asks for it.
  bool engine_left_to_the_page = false;
  // Set before SetUp: no sound server until the test calls start_sound_server(), after the
  // application came up (as a graphical session's may come up after its programs).
  bool sound_server_late = false;
  // Set before SetUp: the speaker plays its time code from its start.
  bool speaker_time_code = false;
  std::unique_ptr<PulseAudio> pulse;
  std::unique_ptr<Speaker> speaker;
  std::vector<std::int16_t> tone;
  std::vector<std::int16_t> speech;
  std::unique_ptr<base::http::testing::ScriptedServer> account;
  std::unique_ptr<vt::ScriptedVolcanoServer> volcano;
  std::unique_ptr<Murmex> murmex;
  std::unique_ptr<Page> page;
  std::vector<LogLine> lines;

 private:
  fs::path dir_;
  std::size_t read_ = 0;
};

}  // namespace murmex_desktop_road
