// The shipped `murmex` dictating on an X11 desktop (see desktop_road.h): a tone played
// from the moment recording starts, and one played up to the release, reach the
// recogniser without a gap, and the dictated text lands in the frontmost window (followed
// by Enter in the xterm only, the one whose input is known): one that names its pid, one
// that does not, a Tk entry, a default xterm; a dictation whose focus moved to another
// window of the same program, or whose recognition failed after its partials, is kept, not pasted; a
// message left on the floater with no page connected goes by itself, and a page that
// leaves mid-dictation leaves no microphone recording, one that leaves right after its
// stop still has its stop end with the text; ask anything with a terminal in front sends
// it no key; the microphone's recording stream ends with the commit's audio, a sound
// server that comes up after the program is recorded from without a restart, and a press
// right after the start gets its audio from the key-down (a time-coded source); Enter held
// as a person holds it ends a double-tapped dictation or confirms a polished result, and
// the text lands with the clipboard kept. MURMEX_ROAD_PRESSES
// (default 1) repeats each press; the times are printed (bench/desktop_dictation.sh and
// bench/tone_at_release.sh read them), never asserted. MURMEX_ROAD_SOUND_SERVER=pipewire
// runs the road on PipeWire's PulseAudio service; MURMEX_ROAD_MICROPHONE=monitor makes the
// null sink's monitor the microphone, the road's sounds played into that sink.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "desktop_road.h"

namespace murmex_desktop_road {
namespace {

int presses() {
  const char* text = std::getenv("MURMEX_ROAD_PRESSES");
  const int n = text != nullptr ? std::atoi(text) : 1;
  return std::clamp(n, 1, 50);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// The last press finds the recognition server slow to answer the connection: what the
// microphone captured meanwhile waits and goes out in order once it is up.
TEST_F(DesktopRoad, AToneFromRecordingStartReachesTheRecogniserWholeAlsoOverALateConnection) {
  auto editor = xt::start_client(xvfb->display(), "MurmexEditor");
  ASSERT_TRUE(editor) << editor.error();
  ASSERT_TRUE((*editor)->expect("window "));
  keyboard->focus(keyboard->window_of_class("MurmexEditor"));

  std::vector<double> lost_samples;
  std::vector<double> first_tone_ms;
  std::vector<double> first_audio_ms;
  std::optional<std::size_t> last;  // the last press's recognition connection
  for (int press = 0; press <= presses(); ++press) {
    const bool late = press == presses();
    if (last) {
      EXPECT_EQ(volcano->handshakes().size(), *last + 1) << "a dictation opens no connection after its own\n"
                                                         << full_log();
    }
    if (late) volcano->set_accept_delay(1500ms);
    const std::size_t from = lines.size();
    const std::size_t first = volcano->handshakes().size();
    const auto recording = start_recording();
    ASSERT_TRUE(recording) << full_log();
    const auto started = recording->at;
    speaker->play(tone);
    last = wait_for_tone(first);
    ASSERT_TRUE(last) << full_log();
    release_chord();
    ASSERT_TRUE(volcano->wait_for_ended(*last + 1, 20s));
    ASSERT_TRUE((*editor)->expect("pasted ", 20s)) << full_log();

    const auto audio = received_audio(*volcano, *last);
    const auto span = find_tone(audio.samples);
    ASSERT_TRUE(span.found());
    EXPECT_EQ(span.gaps, 0u) << "no part of the tone is missing inside it";
    EXPECT_EQ(span.lost(), 0u) << "the tone's start was lost" << (late ? " over the late connection" : "");
    std::printf("press %d%s: recognition connection %+.0f ms, first audio %+.0f ms, first tone audio %+.0f ms after "
                "it; tone samples lost %zu\n",
                press + 1, late ? " (connection answered 1500 ms late)" : "", ms_between(started, audio.connected),
                ms_between(started, audio.arrived.front()), ms_between(started, audio.arrived[span.first]),
                span.lost());
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].at < started - 2s) continue;  // the last dictation's, read late
      if (lines[i].text.find("[LocalAudio]") != std::string::npos ||
          lines[i].text.find("Volcano ASR: ") != std::string::npos) {
        std::printf("  %+6.0f ms  %s\n", ms_between(started, lines[i].at),
                    lines[i].text.substr(lines[i].text.find("] ") + 2).c_str());
      }
    }
    if (late) break;
    lost_samples.push_back(static_cast<double>(span.lost()));
    first_tone_ms.push_back(ms_between(started, audio.arrived[span.first]));
    first_audio_ms.push_back(ms_between(started, audio.arrived.front()));
  }
  std::printf("tone: samples lost p50 %.0f, first tone audio at the recogniser p50 %.0f ms, first audio p50 %.0f ms "
              "after \"recording_started\" over %d presses\n",
              median(lost_samples), median(first_tone_ms), median(first_audio_ms), presses());
}

// A tone played as the key goes down, as a push-to-talk user speaks: the recogniser gets
// it from its start, although the press becomes a gesture only after its hold and the
// recording starts after that; and the audio sent runs from the key-down to the release,
// also on the first press, just after the application's start. The figures are printed
// (bench/desktop_dictation.sh reads them); the bound on what the tone's start may lose is
// far above what is lost (the speaker's own start scatters by 30 ms).
TEST_F(DesktopRoad, AToneFromTheKeyDownReachesTheRecogniserFromItsStart) {
  // 2 s, so that its end reaches the recogniser however late the recording starts.
  const fs::path long_wav = dir() / "long_tone.wav";
  auto made = base::process::run({.program = "/usr/bin/sox",
                                  .args = {"-n", "-r", "48000", "-c", "1", "-b", "16", long_wav.string(), "synth",
                                           "2.0", "sine", "1000", "vol", "0.5"}});
  ASSERT_TRUE(made && made->status.success());
  const auto long_tone = raw_48k(long_wav);
  ASSERT_EQ(long_tone.size(), 96000u);
  auto editor = xt::start_client(xvfb->display(), "MurmexEditor");
  ASSERT_TRUE(editor) << editor.error();
  ASSERT_TRUE((*editor)->expect("window "));
  keyboard->focus(keyboard->window_of_class("MurmexEditor"));
  // The shortcut's key grab comes a moment after set_voice_shortcut answers: a key that
  // goes down before it reaches the program only as its first auto-repeat, 660 ms later.
  const auto grabbed = Clock::now() + 1s;
  while (Clock::now() < grabbed) pump();
  for (int press = 0; press < presses(); ++press) {
    const std::size_t first = volcano->handshakes().size();
    const std::size_t from = lines.size();
    const auto down = Clock::now();
    press_chord();
    speaker->play(long_tone);
    ASSERT_TRUE(wait_line("[VoiceInput] Recording started", 10s, from)) << full_log();
    const auto recording = find_line("[VoiceInput] Recording started", from);
    const auto connection = wait_for_tone(first);
    ASSERT_TRUE(connection) << full_log();
    const auto released = Clock::now();
    release_chord();
    ASSERT_TRUE(volcano->wait_for_ended(*connection + 1, 20s));
    ASSERT_TRUE((*editor)->expect("pasted ", 20s)) << full_log();
    const auto audio = received_audio(*volcano, *connection);
    const auto span = find_tone(audio.samples);
    ASSERT_TRUE(span.found());
    EXPECT_EQ(span.gaps, 0u) << "no part of the tone is missing inside it";
    const std::size_t seen = span.last - span.first + 2 - std::min(span.last - span.first + 2, span.gaps * 16);
    const double lost_ms = static_cast<double>(32000 - std::min<std::size_t>(seen, 32000)) / 16.0;
    EXPECT_LE(lost_ms, 250.0) << "the tone's start, played from the key-down, was lost\n" << full_log();
    if (std::getenv("MURMEX_ROAD_TRACE") != nullptr) {
      for (std::size_t i = from; i < lines.size(); ++i) {
        std::printf("  %+6.0f ms  %s\n", ms_between(down, lines[i].at), lines[i].text.substr(0, 200).c_str());
      }
      std::printf("  first audio at the server %+.0f ms\n", ms_between(down, audio.arrived.front()));
    }
    const auto settle = Clock::now() + 1500ms;  // the dictation's delivery ends before the next press
    while (Clock::now() < settle) pump();
    std::printf("key-down tone press %d (%.0f ms after the program's first log line): tone start lost %.0f ms, "
                "\"Recording started\" %+.0f ms after the key-down; audio sent %.0f ms (%.0f ms before the tone) for a "
                "press held %.0f ms\n",
                press + 1, ms_between(lines.front().at, down), lost_ms, ms_between(down, recording->at),
                static_cast<double>(audio.samples.size()) / 16.0, static_cast<double>(span.first) / 16.0,
                ms_between(down, released));
  }
}

// The recording streams the program holds at the sound server, as pactl lists them.
std::size_t murmex_recordings(const PulseAudio& pulse) {
  auto listed = pulse.ctl({"list", "source-outputs"});
  if (!listed || !listed->status.success()) return static_cast<std::size_t>(-1);
  std::size_t count = 0;
  for (std::size_t at = 0; (at = listed->stdout_data.find("application.process.binary = \"murmex\"", at)) !=
                           std::string::npos;
       ++at) {
    ++count;
  }
  return count;
}

// While no voice key is down the program holds no recording stream at the sound server (a
// desktop shows no microphone in use); a press opens one from its key-down, and it is gone
// once the commit's audio is sent, before the service's answer, which comes 800 ms after
// the last packet (a distant service: a round trip and its second pass). The last words
// are still delivered, and the sentences spaced as written. The streams held 100 ms after
// the release are printed.
TEST_F(DesktopRoad, TheMicrophoneIsRecordedOnlyWhileAVoiceKeyIsDownAndALateAnswerKeepsTheLastWords) {
  const std::string words = "hello from the harness. see you soon.";
  volcano->set_script(
      {vt::WaitFrames{3},
       vt::SendBinary{vt::full_response_frame(R"({"result":{"text":"hello from the harness. see you"}})", 2)},
       vt::WaitLast{}, vt::Pause{800ms},
       vt::SendBinary{vt::full_response_frame(
           R"({"result":{"text":"hello from the harness. see you soon.","utterances":[{"text":"hello from the harness.","definite":true},{"text":"see you soon.","definite":true}]}})",
           -3)},
       vt::SendClose{}});
  auto editor = xt::start_client(xvfb->display(), "MurmexEditor");
  ASSERT_TRUE(editor) << editor.error();
  ASSERT_TRUE((*editor)->expect("window "));
  keyboard->focus(keyboard->window_of_class("MurmexEditor"));
  const auto grabbed = Clock::now() + 2s;
  while (Clock::now() < grabbed) pump();
  for (int press = 0; press < presses(); ++press) {
    const std::size_t before = murmex_recordings(*pulse);
    EXPECT_EQ(before, 0u) << "a recording stream while no voice key is down";
    const std::size_t first = volcano->handshakes().size();
    const auto recording = start_recording();
    ASSERT_TRUE(recording) << full_log();
    const std::size_t during = murmex_recordings(*pulse);
    EXPECT_EQ(during, 1u);
    // Held until the service has its partial (three packets: 600 ms of audio).
    const auto heard = Clock::now() + 10s;
    while (Clock::now() < heard && (volcano->handshakes().size() <= first || volcano->frames().size() < 4)) pump();
    const std::size_t from = lines.size();
    const auto released = Clock::now();
    release_chord();
    while (Clock::now() < released + 100ms) pump();
    const std::size_t at_100ms = murmex_recordings(*pulse);
    // The stream's end against the commit's answer, as the log tells it (read meanwhile).
    std::optional<Clock::time_point> closed;
    for (std::size_t count = at_100ms; Clock::now() < released + 10s; count = murmex_recordings(*pulse)) {
      pump();
      if (count == 0) {
        closed = Clock::now();
        break;
      }
    }
    ASSERT_TRUE(closed) << "the recording stream stays 10 s after the release\n" << full_log();
    EXPECT_FALSE(find_line("[Shortcut] Voice stop completed", from))
        << "the recording stream stayed until the service had answered\n" << full_log();
    auto pasted = (*editor)->expect_value("pasted ", 20s);
    const auto delivered = Clock::now();
    EXPECT_EQ(pasted, xt::hex(words)) << full_log();
    const auto settle = Clock::now() + 2s;
    while (Clock::now() < settle) pump();
    const std::size_t after = murmex_recordings(*pulse);
    EXPECT_EQ(after, 0u) << "a recording stream 2 s after the dictation";
    std::printf("late answer press %d: recording streams before %zu, during %zu, 100 ms after the release %zu, none "
                "from %.0f ms after it (pactl's own time included), 2 s after %zu; release-to-text %.0f ms with the "
                "answer 800 ms after the last packet; delivered \"%s\"\n",
                press + 1, before, during, at_100ms, ms_between(released, *closed), after,
                ms_between(released, delivered), pasted && *pasted == xt::hex(words) ? words.c_str() : "(other)");
  }
}

// The application comes up before the sound server, as one started with a graphical
// session may: its voice key is bound (the device layer readied, finding no microphone)
// before PulseAudio, with its microphone, is up. The device layer is probed again by
// itself once the server is there, before any press, and the first press records.
class DesktopRoadLateSoundServer : public DesktopRoad {
 protected:
  DesktopRoadLateSoundServer() { sound_server_late = true; }
};

TEST_F(DesktopRoadLateSoundServer, APressAfterTheSoundServerCameUpRecords) {
  auto editor = xt::start_client(xvfb->display(), "MurmexEditor");
  ASSERT_TRUE(editor) << editor.error();
  ASSERT_TRUE((*editor)->expect("window "));
  keyboard->focus(keyboard->window_of_class("MurmexEditor"));
  ASSERT_TRUE(wait_line("[VoiceInput] Audio device layer readied for voice keys", 20s)) << full_log();
  for (const auto settle = Clock::now() + 1s; Clock::now() < settle;) pump();
  const std::size_t from = lines.size();
  const auto server_started = Clock::now();
  start_sound_server();
  ASSERT_FALSE(HasFatalFailure());
  const auto server_up = Clock::now();
  ASSERT_TRUE(wait_line("[VoiceInput] The sound set-up changed: the audio device layer was probed again", 20s, from))
      << "the device layer was not probed again with the sound server up\n" << full_log();
  const auto probed = find_line("[VoiceInput] The sound set-up changed", from)->at;

  const std::size_t first = volcano->handshakes().size();
  const auto down = Clock::now();
  const auto recording = start_recording();
  ASSERT_TRUE(recording) << "no recording after the sound server came up\n" << full_log();
  speaker->play(tone);
  const auto connection = wait_for_tone(first);
  ASSERT_TRUE(connection) << full_log();
  release_chord();
  ASSERT_TRUE(volcano->wait_for_ended(*connection + 1, 20s));
  EXPECT_EQ((*editor)->expect_value("pasted ", 20s), xt::hex(kFinal)) << full_log();
  const auto audio = received_audio(*volcano, *connection);
  const auto span = find_tone(audio.samples);
  ASSERT_TRUE(span.found());
  EXPECT_EQ(span.gaps, 0u) << "no part of the tone is missing inside it";
  EXPECT_EQ(span.lost(), 0u);
  std::printf("late sound server: up %.0f ms after its start, the device layer probed again %.0f ms after it was up; "
              "the press %.0f ms after that: \"Recording started\" %+.0f ms after the key-down, tone samples lost %zu\n",
              ms_between(server_started, server_up), ms_between(server_up, probed), ms_between(probed, down),
              ms_between(down, recording->at), span.lost());
}

// What audio a recogniser got, read from the speaker's time code: when its first and last
// samples were written into the source, and how much of the time between is missing
// (jumps in the code) or repeated.
struct TimedAudio {
  std::optional<Clock::time_point> first;
  std::optional<Clock::time_point> last;
  double missing_ms = 0;
  double repeated_ms = 0;
};
// Read in 1 ms windows (16 samples), their mean: a window across the ramp's turn (its
// values spread) is left out.
TimedAudio timed_audio(const Speaker& speaker, const ReceivedAudio& audio) {
  TimedAudio out;
  constexpr std::size_t kWindow = 16;
  std::optional<std::pair<std::size_t, std::int64_t>> previous;  // window, sample
  for (std::size_t w = 0; (w + 1) * kWindow <= audio.samples.size(); ++w) {
    const auto begin = audio.samples.begin() + static_cast<std::ptrdiff_t>(w * kWindow);
    const auto [low, high] = std::minmax_element(begin, begin + kWindow);
    if (*high - *low > 0.002F) continue;
    double sum = 0;
    for (auto it = begin; it != begin + kWindow; ++it) sum += *it;
    const auto n = speaker.time_code_sample(sum / kWindow, audio.arrived[w * kWindow]);
    if (!n) continue;
    if (!out.first) out.first = speaker.written_at(*n);
    if (previous) {
      const auto expected = static_cast<std::int64_t>(48 * (w - previous->first));
      const std::int64_t step = *n - previous->second;
      if (step > expected + 480) out.missing_ms += static_cast<double>(step - expected) / 48.0;
      if (step < expected - 480) out.repeated_ms += static_cast<double>(expected - step) / 48.0;
    }
    previous = std::pair(w, *n);
  }
  if (previous) out.last = speaker.written_at(previous->second);
  return out;
}

// A press in the first seconds after the start (the voice engine initialised by a client
// as the program came up, the audio layer readied for the voice key just before), and the
// presses after it, with a source whose samples carry the time they were captured (the
// speaker's time code): the recogniser gets the audio from the key-down on, with nothing
// missing between, on the first press as on the later ones. The figures, and the log's
// account of the audio layer and of the first chunk, are printed.
class DesktopRoadEarlyPress : public DesktopRoad {
 protected:
  DesktopRoadEarlyPress() {
    engine_left_to_the_page = true;
    speaker_time_code = true;
  }
};

TEST_F(DesktopRoadEarlyPress, APressRightAfterTheStartGetsItsAudioFromTheKeyDown) {
  page->call(30, "init_voice_engine", base::json::Value::object());
  ASSERT_TRUE(page->answer(30));
  ASSERT_TRUE(wait_line("[VoiceInput] Voice pipeline host initialized", 20s)) << full_log();
  auto editor = xt::start_client(xvfb->display(), "MurmexEditor");
  ASSERT_TRUE(editor) << editor.error();
  ASSERT_TRUE((*editor)->expect("window "));
  keyboard->focus(keyboard->window_of_class("MurmexEditor"));
  // The key grab comes a moment after the shortcut was set (see above).
  for (const auto grabbed = Clock::now() + 700ms; Clock::now() < grabbed;) pump();
  for (int press = 0; press < std::max(2, presses()); ++press) {
    const std::size_t first = volcano->handshakes().size();
    const std::size_t from = lines.size();
    const auto down = Clock::now();
    press_chord();
    ASSERT_TRUE(wait_line("[VoiceInput] Recording started", 10s, from)) << full_log();
    const auto recording = find_line("[VoiceInput] Recording started", from);
    for (const auto held = down + 2s; Clock::now() < held;) pump();
    const auto released = Clock::now();
    release_chord();
    ASSERT_TRUE(volcano->wait_for_ended(first + 1, 20s)) << full_log();
    ASSERT_TRUE((*editor)->expect("pasted ", 20s)) << full_log();
    const auto audio = received_audio(*volcano, first);
    ASSERT_FALSE(audio.samples.empty());
    const auto timed = timed_audio(*speaker, audio);
    ASSERT_TRUE(timed.first && timed.last) << "no time code in the audio";
    const double from_key_down = ms_between(down, *timed.first);
    // A null sink's monitor as the microphone (MURMEX_ROAD_MICROPHONE=monitor) is the
    // sound server's own: in the first seconds after its player started, it gives a new
    // recording its first block up to a second late and nothing from before. Figures only.
    if (pulse->loudspeaker_delay_ms() == 0.0) {
      EXPECT_LE(from_key_down, 250.0) << "the audio from the key-down was lost\n" << full_log();
      EXPECT_LE(timed.missing_ms, 30.0) << "audio is missing between the key-down and the release";
    }
    std::printf("early press %d (%.0f ms after the program's first log line): first sample captured %+.0f ms after "
                "the key-down, last %+.0f ms after the release; %.0f ms missing, %.0f ms repeated between; audio sent "
                "%.0f ms for a press held %.0f ms; first packet at the server %+.0f ms, \"Recording started\" %+.0f "
                "ms after the key-down\n",
                press + 1, ms_between(lines.front().at, down), from_key_down, ms_between(released, *timed.last),
                timed.missing_ms, timed.repeated_ms, static_cast<double>(audio.samples.size()) / 16.0,
                ms_between(down, released), ms_between(down, audio.arrived.front()), ms_between(down, recording->at));
    for (std::size_t i = press == 0 ? 0 : from; i < lines.size(); ++i) {
      const auto& text = lines[i].text;
      if (text.find("[LocalAudio]") != std::string::npos || text.find("audio devices probed") != std::string::npos ||
          text.find("Audio device layer readied") != std::string::npos ||
          text.find("No main page connected") != std::string::npos ||
          text.find("Voice pipeline host initialized") != std::string::npos ||
          text.find("DeviceRecorderDriver initialized") != std::string::npos) {
        std::printf("  %+6.0f ms  %s\n", ms_between(down, lines[i].at), text.substr(text.find("] ") + 2, 200).c_str());
      }
    }
    for (const auto settle = Clock::now() + 1500ms; Clock::now() < settle;) pump();
  }
}

// A tone that runs right up to the key's release, another sound after it: what the
// microphone captured until the release reaches the recogniser ahead of the commit, with
// nothing missing inside it, also what the sound server and the device still held at the
// release, and nothing of the sound after it beyond what the release itself takes to
// reach the program. The figures are printed (bench/tone_at_release.sh reads them).
TEST_F(DesktopRoad, AToneUpToTheReleaseReachesTheRecogniserWhole) {
  const fs::path after_wav = dir() / "after.wav";
  auto made = base::process::run({.program = "/usr/bin/sox",
                                  .args = {"-n", "-r", "48000", "-c", "1", "-b", "16", after_wav.string(), "synth",
                                           "1.0", "sine", "3000", "vol", "0.5"}});
  ASSERT_TRUE(made && made->status.success());
  const auto after = raw_48k(after_wav);
  ASSERT_EQ(after.size(), 48000u);
  auto editor = xt::start_client(xvfb->display(), "MurmexEditor");
  ASSERT_TRUE(editor) << editor.error();
  ASSERT_TRUE((*editor)->expect("window "));
  keyboard->focus(keyboard->window_of_class("MurmexEditor"));
  for (int press = 0; press < presses(); ++press) {
    const std::size_t first_connection = volcano->handshakes().size();
    const std::size_t from_line = lines.size();
    ASSERT_TRUE(start_recording()) << full_log();
    // Recording runs a while before the tone, so its start is not what is measured.
    const auto lead = Clock::now() + 300ms;
    while (Clock::now() < lead) pump();
    speaker->play(tone);
    const auto bound = Clock::now() + 10s;
    while (!speaker->idle() && Clock::now() < bound) pump();
    ASSERT_TRUE(speaker->idle());
    speaker->play(after);
    const auto released = Clock::now();  // the tone's last sample went to the source
    release_chord();
    ASSERT_TRUE((*editor)->expect("pasted ", 20s)) << full_log();
    ASSERT_TRUE(volcano->wait_for_ended(volcano->handshakes().size(), 20s));
    const auto quiet = Clock::now() + 10s;
    while (!speaker->idle() && Clock::now() < quiet) pump();

    // Each 2 ms window of each connection as silent, the tone (4 zero crossings at 1 kHz)
    // or the sound after it (12 at 3 kHz).
    enum class Heard { silent, tone, later };
    constexpr std::size_t kWindow = 32;
    std::optional<ReceivedAudio> audio;
    std::vector<Heard> windows;
    for (std::size_t c = first_connection; c < volcano->handshakes().size() && !audio; ++c) {
      auto heard = received_audio(*volcano, c);
      windows.clear();
      for (std::size_t at = 0; at + kWindow <= heard.samples.size(); at += kWindow) {
        double sum = 0;
        int crossings = 0;
        for (std::size_t i = at; i < at + kWindow; ++i) {
          sum += double(heard.samples[i]) * heard.samples[i];
          if (i > at && (heard.samples[i] >= 0) != (heard.samples[i - 1] >= 0)) ++crossings;
        }
        windows.push_back(std::sqrt(sum / kWindow) < 0.005 ? Heard::silent
                          : crossings < 8                   ? Heard::tone
                                                            : Heard::later);
      }
      if (std::ranges::find(windows, Heard::tone) != windows.end()) audio = std::move(heard);
    }
    ASSERT_TRUE(audio) << "no connection carried the tone\n" << full_log();
    const auto first = std::ranges::find(windows, Heard::tone);
    const auto last = std::find(windows.rbegin(), std::make_reverse_iterator(first), Heard::tone);
    EXPECT_EQ(std::count(first, last.base(), Heard::silent), 0) << "no part of the tone is missing inside it";
    EXPECT_TRUE(volcano->violations().empty()) << ::testing::PrintToString(volcano->violations());
    const std::size_t last_sample = static_cast<std::size_t>(std::distance(windows.begin(), last.base())) * kWindow - 1;
    // Granularity: the 2 ms windows, one more where an edge falls inside a window, and
    // the few ms by which the capture times the device layer reports scatter.
    const double lost_ms = std::max(0.0, 1000.0 - 2.0 * double(std::distance(first, last.base())));
    const double after_ms = 2.0 * double(std::count(last.base(), windows.end(), Heard::later));
    // When the program's commit was sent, on the steady clock both read.
    constexpr std::string_view kCommitLine = "[LocalAudio] commit sent at ";
    std::optional<double> commit_ms;
    for (const auto until = Clock::now() + 2s; !commit_ms && Clock::now() < until; pump()) {
      for (std::size_t i = from_line; i < lines.size() && !commit_ms; ++i) {
        const auto at = lines[i].text.find(kCommitLine);
        if (at != std::string::npos) commit_ms = std::atof(lines[i].text.c_str() + at + kCommitLine.size());
      }
    }
    ASSERT_TRUE(commit_ms) << "no commit line\n" << full_log();
    const double commit_after_release =
        *commit_ms - std::chrono::duration<double, std::milli>(released.time_since_epoch()).count();
    EXPECT_LE(lost_ms, 4.0 + pulse->loudspeaker_delay_ms()) << "the tone's end was cut off";
    // The sound after the tone is captured from the release on: what of it came before
    // the commit is the turn's, nothing after, the windows' granularity and the scatter
    // of the device's reported capture times aside (up to 8 ms at load 12, 14 ms seen in
    // a whole suite's run on a loaded machine).
    EXPECT_LE(after_ms, std::max(0.0, commit_after_release) + 16.0) << "sound captured after the commit got in";
    std::printf("tone at release (system microphone) press %d: tone end lost %.0f ms, last tone sample at the "
                "recogniser %+.0f ms after the release, %.0f ms of the sound after the tone (commit sent %+.0f ms "
                "after the release)\n",
                press + 1, lost_ms, ms_between(released, audio->arrived[last_sample]), after_ms,
                commit_after_release);
  }
}

class DesktopTargets : public DesktopRoad {
 protected:
  // When each step of a delivery was logged, after the release (none: not logged).
  struct Steps {
    std::optional<double> final_text;  // the stop's commit answered with the final text
    std::optional<double> attempt;     // delivery began: the target is verified next
    std::optional<double> activated;   // the locked target activated, or found still in front
    std::optional<double> pasted;      // the paste served and the clipboard back: Enter next
    double text = 0;                   // the text at the target
  };

  // Holds the shortcut over espeak-ng speech and lets go: the time from the release to
  // the text's arrival at the target, once `landed` has seen it there, with the steps in
  // between (the log is read meanwhile, so each line's time is when it was written).
  template <class Landed>
  std::optional<Steps> dictate(std::size_t session, Landed landed) {
    if (!start_recording()) return std::nullopt;
    speaker->play(speech);
    const auto spoken = Clock::now() + 20s;
    while (!speaker->idle() && Clock::now() < spoken) pump();
    const auto tail = Clock::now() + 300ms;  // the words' tail reaches the recorder
    while (Clock::now() < tail) pump();
    const std::size_t from = lines.size();
    const auto released = Clock::now();
    release_chord();
    Clock::time_point landed_at{};
    auto arrival = std::async(std::launch::async, [&] {
      const bool ok = landed();
      landed_at = Clock::now();
      return ok;
    });
    while (arrival.wait_for(0ms) != std::future_status::ready) pump();
    if (!arrival.get()) return std::nullopt;
    const auto more = Clock::now() + 200ms;  // lines written just before the text's arrival
    while (Clock::now() < more) pump();
    Steps steps;
    steps.text = ms_between(released, landed_at);
    const auto at = [&](std::string_view text) -> std::optional<double> {
      auto line = find_line(text, from);
      if (!line) return std::nullopt;
      return ms_between(released, line->at);
    };
    steps.final_text = at("[Shortcut] Voice stop completed");
    steps.attempt = at("[VoiceDelivery] delivery attempt");
    steps.activated = at("[VoiceDelivery] activated focused delivery target");
    if (!steps.activated) steps.activated = at("[VoiceDelivery] locked focused delivery target is still in front");
    steps.pasted = at("[VoiceDelivery] focused input confirmation requested");
    EXPECT_TRUE(volcano->wait_for_ended(session + 1, 20s));
    return steps;
  }

  // The p50 of the release-to-text time and of the share of each step in it: the commit
  // and final, the hand-over to delivery, the activation of the locked target, then the
  // settle after it and the paste up to the text at the target; and when the clipboard
  // went back (the paste served), after the text.
  static void print_figures(std::string_view target, const std::vector<Steps>& all) {
    std::vector<double> total, final_text, handover, activation, paste, restore;
    for (const auto& s : all) {
      total.push_back(s.text);
      double last = 0;
      const auto share = [&](std::optional<double> at, std::vector<double>& into) {
        const double t = at.value_or(last);
        into.push_back(t - last);
        last = t;
      };
      share(s.final_text, final_text);
      share(s.attempt, handover);
      share(s.activated, activation);
      share(s.text, paste);
      restore.push_back(s.pasted.value_or(s.text) - s.text);
    }
    std::printf("release-to-text p50 %.*s: %.0f ms over %zu presses (%.0f-%.0f ms)\n", static_cast<int>(target.size()),
                target.data(), median(total), all.size(), *std::min_element(total.begin(), total.end()),
                *std::max_element(total.begin(), total.end()));
    std::printf("  steps p50 %.*s: commit and final %.0f ms, hand-over %.0f ms, activation %.0f ms, settle and paste "
                "to the text %.0f ms; the clipboard back %+.0f ms after the text\n",
                static_cast<int>(target.size()), target.data(), median(final_text), median(handover),
                median(activation), median(paste), median(restore));
  }
};

// Each target in front in turn: a window of the test's X client that names its pid, one
// that does not, a Tk entry, and a default xterm whose shell writes the line it reads.
// The client's windows are off the accessibility bus and no terminal: nothing shows that
// Enter would reach an input there, so the text lands without it; the xterm's line ends
// with Enter.
TEST_F(DesktopTargets, TheTextLandsInWindowsWithAndWithoutAPidAndWithEnterInADefaultXterm) {
  std::size_t session = 0;
  for (const bool with_pid : {true, false}) {
    const std::string klass = with_pid ? "MurmexEditor" : "MurmexBare";
    auto window = with_pid ? xt::start_client(xvfb->display(), klass) : xt::start_bare_client(xvfb->display(), klass);
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE((*window)->expect("window "));
    keyboard->focus(keyboard->window_of_class(klass));
    std::vector<Steps> times;
    for (int press = 0; press < presses(); ++press) {
      auto steps = dictate(session++, [&] {
        auto pasted = (*window)->expect_value("pasted ", 20s);
        EXPECT_EQ(pasted, xt::hex(kFinal)) << klass;
        return pasted.has_value();
      });
      ASSERT_TRUE(steps) << klass << ": no text\n" << full_log();
      EXPECT_EQ(steps->pasted, std::nullopt) << klass << ": an Enter was asked for";
      for (const auto& line : (*window)->lines()) {
        EXPECT_FALSE(line.starts_with("key " + std::to_string(kReturn))) << klass << ": Enter reached the window";
      }
      times.push_back(*steps);
    }
    print_figures(klass, times);
  }

  // A Tk entry (a fresh one for each press), whose text is read back from the entry's own
  // variable.
  const fs::path entry_script = fs::path(::testing::TempDir()) / "murmex-entry.tcl";
  std::ofstream(entry_script) << R"(entry .e -textvariable line
pack .e
focus .e
trace add variable line write {apply {{args} {global line; puts "text $line"; flush stdout}}}
puts "pid [pid]"
flush stdout
)";
  std::vector<Steps> entry_times;
  for (int press = 0; press < presses(); ++press) {
    auto wish = xt::Peer::start({"/usr/bin/env", "DISPLAY=" + xvfb->display(), "/usr/bin/wish", entry_script.string()});
    ASSERT_TRUE(wish) << wish.error();
    ASSERT_TRUE((*wish)->expect_value("pid ", 20s)) << "wish did not start";
    xcb_window_t entry = 0;
    const auto end = Clock::now() + 20s;
    while (!(entry = keyboard->window_of_class("Murmex-entry.tcl")) && Clock::now() < end) pump();
    ASSERT_NE(entry, 0u);
    ASSERT_TRUE(keyboard->activate(entry));
    auto steps = dictate(session++, [&] { return (*wish)->expect("text " + std::string(kFinal), 20s).has_value(); });
    ASSERT_TRUE(steps) << "Tk entry: no text\n" << full_log();
    entry_times.push_back(*steps);
  }
  print_figures("Tk entry", entry_times);

  // The xterm pastes with Shift+Insert: a Control+V would reach its shell as a bare ^V,
  // and the Enter after it would submit the line without the text.
  std::vector<Steps> times;
  for (int press = 0; press < presses(); ++press) {
    auto xterm = xt::TypedLine::start(xvfb->display(), *keyboard);
    ASSERT_TRUE(xterm);
    std::optional<std::string> line;
    auto steps = dictate(session++, [&] {
      line = xterm->line();
      return line.has_value();
    });
    ASSERT_TRUE(steps) << "xterm: no line\n" << full_log();
    EXPECT_EQ(line, kFinal) << "the xterm reads the text, then Enter";
    times.push_back(*steps);
  }
  print_figures("xterm", times);
}

// Enter pressed as a person presses it (down, 20 to 300 ms, up) ends a dictation that the
// voice shortcut's double tap started, and confirms a polished result staged for
// confirmation (a held Control+Alt+J with a polish template; the scripted account server
// answers the model's request). The shortcut layer acts on Enter's press; its grab holds
// the keyboard until Enter is up, so the delivery waits for that. The text lands in a Tk
// entry (no Enter: nothing shows an input there) and in a default xterm (its line ended by
// our own Enter), and the clipboard holds the user's text afterwards. The time from the
// release of Enter to the text at the target is printed for each.
TEST_F(DesktopTargets, EnterHeldAsAPersonHoldsItEndsTheDictationOrConfirmsTheResultAndTheClipboardStays) {
  using base::json::Value;
  constexpr std::string_view kPolished = "Open the build log.";
  const Value polish_action{
      {"id", "polish-held"},
      {"shortcut", "Ctrl+Alt+J"},
      {"activationMode", "long_press"},
      {"steps", Value::array({Value{{"type", "voice_input"},
                                    {"templateId", "vibe_coding"},
                                    {"activationTarget", Value{{"type", "focused_input"}}}}})}};
  page->call(3, "save_shortcut_actions", {{"actions", Value::array({polish_action})}});
  auto saved = page->answer(3);
  ASSERT_TRUE(saved && saved->contains("ok")) << (saved ? base::json::write(*saved) : "no answer");
  const Value llm{{"activeProviderId", "murmex-cloud"},
                  {"providers", Value::array({Value{{"id", "murmex-cloud"},
                                                    {"provider", "murmex-cloud"},
                                                    {"enabled", true},
                                                    {"baseUrl", account->url("")},
                                                    {"model", "deepseek/deepseek-v4-flash"}}})}};
  page->call(4, "set_llm_config", {{"config", llm}});
  auto configured = page->answer(4);
  ASSERT_TRUE(configured && configured->contains("ok")) << (configured ? base::json::write(*configured) : "no answer");

  // The user's own clipboard text, served by xclip until our restore takes it over.
  const fs::path own = dir() / "own.txt";
  std::ofstream(own) << "the user's own clipboard";
  auto owner = xt::Peer::start({"/usr/bin/env", "DISPLAY=" + xvfb->display(), "/usr/bin/xclip", "-quiet", "-selection",
                                "clipboard", "-i", own.string()});
  ASSERT_TRUE(owner) << owner.error();
  const auto clipboard_text = [&]() -> std::string {
    const fs::path back = dir() / "back.txt";
    const std::string read = "DISPLAY=" + xvfb->display() + " timeout 10 /usr/bin/xclip -o -selection clipboard > " +
                             back.string() + " 2>/dev/null";
    if (std::system(read.c_str()) != 0) return "<unreadable>";
    std::ifstream in(back);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  ASSERT_TRUE(xt::xclip_offers(xvfb->display(), "UTF8_STRING", 2000ms, [&] { pump(); }));

  const fs::path entry_script = dir() / "murmex-enter.tcl";
  std::ofstream(entry_script) << R"(entry .e -textvariable line
pack .e
focus .e
trace add variable line write {apply {{args} {global line; puts "text $line"; flush stdout}}}
bind .e <Return> {puts "enter"; flush stdout}
puts "pid [pid]"
flush stdout
)";
  // A target in front; `landed` waits for the text there.
  struct Target {
    std::unique_ptr<xt::Peer> wish;
    std::unique_ptr<xt::TypedLine> xterm;
  };
  const auto bring = [&](bool tk) -> std::optional<Target> {
    Target t;
    if (tk) {
      auto wish = xt::Peer::start({"/usr/bin/env", "DISPLAY=" + xvfb->display(), "/usr/bin/wish", entry_script.string()});
      if (!wish || !(*wish)->expect_value("pid ", 20s)) return std::nullopt;
      xcb_window_t window = 0;
      const auto end = Clock::now() + 20s;
      while (!(window = keyboard->window_of_class("Murmex-enter.tcl")) && Clock::now() < end) pump();
      if (window == 0 || !keyboard->activate(window)) return std::nullopt;
      t.wish = std::move(*wish);
    } else {
      t.xterm = xt::TypedLine::start(xvfb->display(), *keyboard);
      if (!t.xterm) return std::nullopt;
    }
    return t;
  };
  const auto speak = [&] {
    speaker->play(speech);
    const auto spoken = Clock::now() + 20s;
    while (!speaker->idle() && Clock::now() < spoken) pump();
    const auto tail = Clock::now() + 300ms;
    while (Clock::now() < tail) pump();
  };
  const auto wait_ms = [&](int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) pump();
  };
  // Enter held `hold` ms; the time from its release to `landed`.
  const auto enter_then = [&](int hold, const std::function<bool()>& landed) -> std::optional<double> {
    keyboard->press(kReturn);
    std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    const auto released = Clock::now();
    keyboard->release(kReturn);
    Clock::time_point landed_at{};
    auto arrival = std::async(std::launch::async, [&] {
      const bool ok = landed();
      landed_at = Clock::now();
      return ok;
    });
    while (arrival.wait_for(0ms) != std::future_status::ready) pump();
    if (!arrival.get()) return std::nullopt;
    return ms_between(released, landed_at);
  };

  std::size_t session = 0;
  for (const bool staged : {false, true}) {
    for (const bool tk : {true, false}) {
      for (const int hold : {20, 120, 300}) {
        const std::string what = std::string(staged ? "confirmed result" : "dictation") + " into " +
                                 (tk ? "a Tk entry" : "an xterm") + ", Enter held " + std::to_string(hold) + " ms";
        SCOPED_TRACE(what);
        auto target = bring(tk);
        ASSERT_TRUE(target) << "the target did not come up";
        const std::size_t from = lines.size();
        if (staged) {
          account->add_reply(base::http::testing::Reply::response(
              200,
              std::string(R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)"
                          R"({"content":")") +
                  std::string(kPolished) + R"("},"finish_reason":null}]})" "\n\ndata: [DONE]\n\n",
              {{"Content-Type", "text/event-stream"}}));
          chord_key = kKeyJ;
          ASSERT_TRUE(start_recording()) << full_log();
          speak();
          release_chord();
          ASSERT_TRUE(wait_line("[Shortcut] Voice process result ready action_id=polish-held", 30s, from))
              << "no result waits for confirmation\n"
              << full_log();
        } else {
          chord_key = kKeyK;
          bool recording = false;
          for (int attempt = 0; attempt < 3 && !recording; ++attempt) {
            const std::size_t tapped = lines.size();
            press_chord();
            release_chord();
            wait_ms(60);
            press_chord();
            release_chord();
            recording = wait_line("[VoiceInput] Recording started", 10s, tapped);
            if (!recording) wait_ms(1000);
          }
          ASSERT_TRUE(recording) << full_log();
          speak();
        }
        const std::string expected(staged ? kPolished : kFinal);
        std::optional<std::string> line;
        auto took = enter_then(hold, [&] {
          if (tk) return target->wish->expect("text " + expected, 30s).has_value();
          line = target->xterm->line();
          return line.has_value();
        });
        ASSERT_TRUE(took) << "no text\n" << full_log();
        if (tk) {
          EXPECT_FALSE(target->wish->expect("enter", 300ms)) << "an Enter reached the Tk entry";
        } else {
          EXPECT_EQ(line, expected) << "the xterm reads the text, then our Enter";
        }
        EXPECT_TRUE(volcano->wait_for_ended(++session, 20s));
        wait_ms(300);  // the delivery's end, the clipboard back
        EXPECT_FALSE(find_line("staging failed delivery result", from)) << full_log();
        EXPECT_EQ(clipboard_text(), "the user's own clipboard");
        // Where the delivery began while Enter was down, it says how long it waited for it.
        const auto waited = find_line("[VoiceDelivery] our shortcut key is up after", from);
        std::printf("release of Enter to text, %s: %.0f ms (%s)\n", what.c_str(), *took,
                    waited ? waited->text.substr(waited->text.find("up after ") + 9).c_str()
                           : "the delivery began after the release");
        std::fflush(stdout);
      }
    }
  }
}

// One program, two top-level windows (as a terminal or a browser has): the press locks
// the first, the user moves to the second before the release. The second window gets
// nothing, no Enter either, and the text is kept for copy.
TEST_F(DesktopTargets, AnotherWindowOfTheSameProgramAtTheReleaseGetsNothing) {
  const fs::path script = fs::path(::testing::TempDir()) / "murmex-two-windows.tcl";
  std::ofstream(script) << R"(text .t
pack .t
toplevel .b -class Second
text .b.t
pack .b.t
focus .b.t
focus .t
foreach {w name} {.t first .b.t second} {
  bind $w <<Modified>> [list apply {{w name} {
    if {[$w edit modified]} {puts "pasted $name [$w get 1.0 end-1c]"; flush stdout; $w edit modified 0}
  }} $w $name]
  bind $w <Return> [list apply {{name} {puts "enter $name"; flush stdout}} $name]
}
puts "pid [pid]"
flush stdout
)";
  auto wish = xt::Peer::start({"/usr/bin/env", "DISPLAY=" + xvfb->display(), "/usr/bin/wish", script.string()});
  ASSERT_TRUE(wish) << wish.error();
  ASSERT_TRUE((*wish)->expect_value("pid ", 20s)) << "wish did not start";
  const auto window_of = [&](std::string_view klass) {
    xcb_window_t window = 0;
    const auto end = Clock::now() + 20s;
    while (!(window = keyboard->window_of_class(klass)) && Clock::now() < end) pump();
    return window;
  };
  const auto first = window_of("Murmex-two-windows.tcl");
  const auto second = window_of("Second");
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(keyboard->activate(first));

  ASSERT_TRUE(start_recording()) << full_log();
  speaker->play(speech);
  const auto spoken = Clock::now() + 20s;
  while (!speaker->idle() && Clock::now() < spoken) pump();
  const auto tail = Clock::now() + 300ms;
  while (Clock::now() < tail) pump();
  ASSERT_TRUE(keyboard->activate(second));
  release_chord();
  ASSERT_TRUE(wait_line("[VoiceDelivery] delivery failed; staging failed delivery result: Focused text input "
                        "changed since voice shortcut started", 30s))
      << full_log();
  EXPECT_TRUE(volcano->wait_for_ended(1, 20s));
  EXPECT_FALSE((*wish)->expect("pasted ", 2s)) << "no window got the text";
  for (const auto& line : (*wish)->lines()) {
    EXPECT_FALSE(line.starts_with("pasted") || line.starts_with("enter")) << line;
  }
}

// A copied picture of 70 MiB (past what the paste saves of a clipboard) served by xclip:
// the dictation's text lands in a Tk entry all the same, typed, and the picture is on the
// clipboard afterwards byte for byte.
TEST_F(DesktopTargets, ALargeImageOnTheClipboardStaysAndTheTextLandsInATkEntry) {
  const fs::path dir = fs::path(::testing::TempDir());
  const fs::path picture = dir / "murmex-large-picture.png";
  const fs::path back = dir / "murmex-large-picture-back.png";
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(70u << 20);
  std::uint32_t seed = 12345;
  for (std::size_t i = 8; i < bytes.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(seed >> 24);
  }
  std::ofstream(picture, std::ios::binary) << bytes;
  auto owner = xt::Peer::start({"/usr/bin/env", "DISPLAY=" + xvfb->display(), "/usr/bin/xclip", "-quiet", "-selection",
                                "clipboard", "-t", "image/png", "-i", picture.string()});
  ASSERT_TRUE(owner) << owner.error();
  // xclip drops the requests that come while it serves a transfer: it is asked for its
  // targets until it answers.
  const std::string read_back = "DISPLAY=" + xvfb->display() + " timeout 60 xclip -o -selection clipboard -t ";
  const auto offered = [&] { return xt::xclip_offers(xvfb->display(), "image/png", 2000ms, [&] { pump(); }); };
  ASSERT_TRUE(offered()) << "xclip does not own the clipboard";

  const fs::path script = dir / "murmex-entry.tcl";
  std::ofstream(script) << R"(entry .e -textvariable line
pack .e
focus .e
trace add variable line write {apply {{args} {global line; puts "text $line"; flush stdout}}}
bind .e <Return> {puts "enter"; flush stdout}
puts "pid [pid]"
flush stdout
)";
  auto wish = xt::Peer::start({"/usr/bin/env", "DISPLAY=" + xvfb->display(), "/usr/bin/wish", script.string()});
  ASSERT_TRUE(wish) << wish.error();
  ASSERT_TRUE((*wish)->expect_value("pid ", 20s)) << "wish did not start";
  xcb_window_t window = 0;
  const auto end = Clock::now() + 20s;
  while (!(window = keyboard->window_of_class("Murmex-entry.tcl")) && Clock::now() < end) pump();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(keyboard->activate(window));

  auto steps = dictate(0, [&] { return (*wish)->expect("text " + std::string(kFinal), 30s).has_value(); });
  ASSERT_TRUE(steps) << "the Tk entry did not get the text\n" << full_log();
  EXPECT_FALSE(find_line("staging failed delivery result")) << full_log();
  ASSERT_TRUE(offered()) << "xclip serves nobody any more";
  const auto reading = Clock::now();
  ASSERT_EQ(std::system((read_back + "image/png > " + back.string()).c_str()), 0);
  std::printf("the picture read back in %.0f ms\n", ms_between(reading, Clock::now()));
  std::fflush(stdout);
  (void)std::system(("sha256sum " + picture.string() + " " + back.string()).c_str());
  std::ifstream in(back, std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept.size(), bytes.size());
  EXPECT_TRUE(kept == bytes) << "the picture on the clipboard changed";
  std::error_code ignored;
  fs::remove(picture, ignored);
  fs::remove(back, ignored);
}

// With no page connected (murmex in the tray, nobody looking at the floater), the message
// a shortcut action leaves on the floater goes by itself once its time has run out: Enter
// reaches the focused window again, and the voice shortcut's next hold records and
// delivers. The message comes from a second action, on Control+Alt+J, whose keyflow does
// not exist.
TEST_F(DesktopTargets, AMessageLeftWithNoPageTimesOutAndTheNextHoldDictates) {
  using base::json::Value;
  constexpr std::uint32_t kKeyJ = 0x006a;
  const Value action{{"id", "missing-keyflow"},
                     {"shortcut", "Ctrl+Alt+J"},
                     {"activationMode", "short_press"},
                     {"steps", Value::array({Value{{"type", "keyflow"}, {"keyflowId", "no-such-keyflow"}}})}};
  page->call(3, "save_shortcut_actions", {{"actions", Value::array({action})}});
  auto saved = page->answer(3);
  ASSERT_TRUE(saved && saved->contains("ok")) << (saved ? base::json::write(*saved) : "no answer");
  page.reset();

  auto editor = xt::start_client(xvfb->display(), "MurmexEditor");
  ASSERT_TRUE(editor) << editor.error();
  ASSERT_TRUE((*editor)->expect("window "));
  keyboard->focus(keyboard->window_of_class("MurmexEditor"));

  // A tap of Control+Alt+J stages the message. A key pressed while the window manager
  // still takes the new window in reaches nobody: a tap that started nothing is tried
  // again, as start_recording tries its press (three times at most).
  const std::size_t from = lines.size();
  constexpr std::string_view kTapped = "[Shortcut] Voice process decision=start action_id=missing-keyflow";
  chord_key = kKeyJ;
  for (int attempt = 0; attempt < 3 && !find_line(kTapped, from); ++attempt) {
    press_chord();
    release_chord();
    (void)wait_line(kTapped, 5s, from);
  }
  chord_key = kKeyK;
  ASSERT_TRUE(wait_line("[Shortcut] Staged terminal Voice surface generation=", 20s, from)) << full_log();
  ASSERT_TRUE(wait_line("[Shortcut] Dismissed terminal Voice surface generation=", 30s, from))
      << "the message never went\n"
      << full_log();

  keyboard->press(kReturn);
  keyboard->release(kReturn);
  EXPECT_TRUE((*editor)->expect("key " + std::to_string(kReturn), 5s)) << "Enter is the editor's again";
  auto steps = dictate(0, [&] {
    auto pasted = (*editor)->expect_value("pasted ", 20s);
    EXPECT_EQ(pasted, xt::hex(kFinal));
    return pasted.has_value();
  });
  ASSERT_TRUE(steps) << "the next hold did not dictate\n" << full_log();
  // The editor is off the accessibility bus and no terminal: the text comes without Enter.
  EXPECT_EQ(steps->pasted, std::nullopt) << "an Enter was asked for";
  const auto lines = (*editor)->lines();
  auto after = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("pasted "); });
  ASSERT_NE(after, lines.end());
  for (; after != lines.end(); ++after) {
    EXPECT_FALSE(after->starts_with("key " + std::to_string(kReturn))) << "Enter reached the editor after the text";
  }
}

// A page that dictates through "rpc_call" and closes mid-dictation (a reload, a crash)
// leaves no microphone recording: its turn is cancelled and the recognition session
// ends. A page that sends "voice.stop" and closes at once has its stop run to its end
// with the text.
TEST_F(DesktopTargets, APageClosingMidDictationEndsItAndOneClosingAfterItsStopDelivers) {
  using base::json::Value;
  auto editor = xt::start_client(xvfb->display(), "MurmexEditor");
  ASSERT_TRUE(editor) << editor.error();
  ASSERT_TRUE((*editor)->expect("window "));
  keyboard->focus(keyboard->window_of_class("MurmexEditor"));
  const Value start{{"method", "voice.start"}, {"params", {{"source_window", "main"}}}};

  std::size_t from = lines.size();
  page->call(10, "rpc_call", start);
  auto started = page->answer(10);
  ASSERT_TRUE(started && started->contains("ok")) << (started ? base::json::write(*started) : "no answer");
  ASSERT_TRUE(wait_line("[VoiceInput] Recording started", 10s, from)) << full_log();
  page.reset();
  ASSERT_TRUE(wait_line("[LocalApi] page for main closed mid-dictation: its voice session was cancelled", 20s, from))
      << "the microphone records on\n"
      << full_log();
  EXPECT_TRUE(volcano->wait_for_ended(1, 20s));

  page = std::make_unique<Page>();
  page->connect(*murmex, "main", murmex->token);
  ASSERT_TRUE(page->until([](const Value& v) { return v.is_object() && v.contains("connected"); }));
  from = lines.size();
  page->call(11, "rpc_call", start);
  started = page->answer(11);
  ASSERT_TRUE(started && started->contains("ok")) << (started ? base::json::write(*started) : "no answer");
  ASSERT_TRUE(wait_line("[VoiceInput] Recording started", 10s, from)) << full_log();
  speaker->play(speech);
  const auto spoken = Clock::now() + 20s;
  while (!speaker->idle() && Clock::now() < spoken) pump();
  const auto tail = Clock::now() + 300ms;
  while (Clock::now() < tail) pump();
  page->call(12, "rpc_call",
             {{"method", "voice.stop"}, {"params", {{"source_window", "main"}, {"should_type", false}}}});
  page.reset();
  ASSERT_TRUE(wait_line("[VoiceRoute] voice.stop done source_window=main committed_to_target=false text_len=18", 20s,
                        from))
      << "the stop lost its text\n"
      << full_log();
  EXPECT_FALSE(find_line("closed mid-dictation", from)) << full_log();
  EXPECT_TRUE(volcano->wait_for_ended(2, 20s));
}

// A page that closes right after sending "voice.start" (a reload, a crash), while the
// start is still under way: the start records nothing once its page has gone (the
// window's client stays registered), and the voice shortcut's next hold dictates.
TEST_F(DesktopTargets, APageClosingRightAfterItsStartLeavesNothingRecording) {
  using base::json::Value;
  auto editor = xt::start_client(xvfb->display(), "MurmexEditor");
  ASSERT_TRUE(editor) << editor.error();
  ASSERT_TRUE((*editor)->expect("window "));
  keyboard->focus(keyboard->window_of_class("MurmexEditor"));

  const std::size_t from = lines.size();
  page->call(10, "rpc_call", Value{{"method", "voice.start"}, {"params", {{"source_window", "main"}}}});
  page.reset();
  ASSERT_TRUE(wait_line("[Window] page for main left", 20s, from)) << full_log();
  const auto settled = [&] {
    return find_line("[VoiceInput] Start cancelled: its client has gone", from) ||
           find_line("closed mid-dictation: its voice session was cancelled", from);
  };
  for (const auto until = Clock::now() + 20s; !settled() && Clock::now() < until;) pump();
  ASSERT_TRUE(settled()) << "the start records on with nobody to stop it\n" << full_log();

  auto steps = dictate(volcano->handshakes().size(), [&] {
    auto pasted = (*editor)->expect_value("pasted ", 20s);
    EXPECT_EQ(pasted, xt::hex(kFinal));
    return pasted.has_value();
  });
  ASSERT_TRUE(steps) << "the next hold did not dictate\n" << full_log();
  EXPECT_FALSE(find_line("reason=voice_already_recording", from)) << full_log();
}

// Escape while the shortcut is held cancels the dictation: the focused window gets
// nothing (no text, no Escape, no Enter), the floater is told the turn ended empty, and
// the recognition session ends.
TEST_F(DesktopTargets, EscapeDuringAHeldDictationLeavesTheFocusedWindowUntouched) {
  constexpr std::uint32_t kEscape = 0xff1b;
  auto editor = xt::start_client(xvfb->display(), "MurmexEditor");
  ASSERT_TRUE(editor) << editor.error();
  ASSERT_TRUE((*editor)->expect("window "));
  keyboard->focus(keyboard->window_of_class("MurmexEditor"));

  const std::size_t from = lines.size();
  ASSERT_TRUE(start_recording()) << full_log();
  speaker->play(speech);
  const auto spoken = Clock::now() + 20s;
  while (!speaker->idle() && Clock::now() < spoken) pump();
  keyboard->press(kEscape);
  keyboard->release(kEscape);
  ASSERT_TRUE(wait_line("[Shortcut] Voice process decision=cancel", 10s, from)) << full_log();
  release_chord();

  std::optional<base::json::Value> done;
  ASSERT_TRUE(page->until([&](const base::json::Value& v) {
    if (!v.is_object() || v.value("event", "") != "voice-input-done") return false;
    done = v["payload"];
    return true;
  }, 30s)) << full_log();
  EXPECT_EQ((*done)["text"], "");
  EXPECT_EQ((*done)["committedToTarget"], false);
  EXPECT_TRUE(volcano->wait_for_ended(1, 20s));
  EXPECT_FALSE((*editor)->expect("pasted ", 2s)) << "the cancelled words are not pasted";
  for (const auto& line : (*editor)->lines()) {
    EXPECT_FALSE(line.starts_with("key " + std::to_string(kEscape))) << "Escape reached the editor";
    EXPECT_FALSE(line.starts_with("key " + std::to_string(kReturn))) << "Enter reached the editor";
  }
}

// The recognition service fails while the key is held, after its partials showed the
// words (a network drop or a service fault mid-dictation): at the release the words are
// kept, staged for copying rather than pasted, and the error is shown with them.
TEST_F(DesktopTargets, AServiceErrorAfterThePartialsStagesTheWordsWithTheError) {
  auto editor = xt::start_client(xvfb->display(), "MurmexEditor");
  ASSERT_TRUE(editor) << editor.error();
  ASSERT_TRUE((*editor)->expect("window "));
  keyboard->focus(keyboard->window_of_class("MurmexEditor"));
  volcano->set_script({vt::WaitFrames{2},
                       vt::SendBinary{vt::full_response_frame(
                           std::string(R"({"result":{"utterances":[{"text":")") + kFinal + R"("}]}})", 2)},
                       vt::SendBinary{vt::error_frame(55000031, "upstream went away")}});

  const std::size_t from = lines.size();
  ASSERT_TRUE(start_recording()) << full_log();
  speaker->play(speech);
  // The partial has reached the session (its event goes out once it is recorded there).
  ASSERT_TRUE(wait_line("EVENT >>> voice.partial source_window=", 20s, from)) << full_log();
  release_chord();

  std::optional<base::json::Value> done;
  std::optional<base::json::Value> error;
  ASSERT_TRUE(page->until([&](const base::json::Value& v) {
    if (!v.is_object()) return false;
    const std::string event = v.value("event", "");
    if (event == "voice-input-done") done = v["payload"];
    if (event == "voice-input-error") error = v["payload"];
    return done && error;
  }, 30s)) << full_log();
  EXPECT_EQ((*done)["text"], kFinal);
  EXPECT_EQ((*done)["committedToTarget"], false);
  const std::string message = (*error)["message"].get<std::string>();
  EXPECT_NE(message.find("ASR error: code=55000031, msg=upstream went away"), std::string::npos) << message;
  EXPECT_TRUE(wait_line("[VoiceInput] Failed turn keeps its recognised text", 5s, from)) << full_log();
  EXPECT_TRUE(volcano->wait_for_ended(1, 20s));
  EXPECT_FALSE((*editor)->expect("pasted ", 2s)) << "the kept words are not pasted";
}

// Ask anything held with a terminal in front: an editor's integrated terminal (VS Code's
// window, class "Code", which no chord table knows) that would put its selection on the
// clipboard on Control+C. Its selection is read without a key: no copy chord reaches the
// program running there, as an interrupt would.
TEST_F(DesktopTargets, AskAnythingWithATerminalInFrontSendsNoKeyIntoIt) {
  using Json = base::json::Value;
  Json action = {{"id", "ask"}, {"shortcut", "Ctrl+Alt+J"}, {"activationMode", "long_press"},
                 {"steps", Json::array({Json{{"type", "ask_anything"}}})}};
  page->call(3, "save_shortcut_actions", {{"actions", Json::array({action})}});
  auto saved = page->answer(3);
  ASSERT_TRUE(saved && saved->contains("ok")) << (saved ? base::json::write(*saved) : "no answer");
  auto terminal = xt::start_client(xvfb->display(), "Code");
  ASSERT_TRUE(terminal) << terminal.error();
  ASSERT_TRUE((*terminal)->expect("window "));
  (*terminal)->send("selected " + xt::hex("npm run build"));
  ASSERT_TRUE((*terminal)->expect("ok"));
  keyboard->focus(keyboard->window_of_class("Code"));

  chord_key = 0x006a;  // J
  ASSERT_TRUE(start_recording()) << full_log();
  // The selection was taken before the recording started.
  for (std::string_view c : {"key 99 ", "key 67 "}) {
    EXPECT_FALSE((*terminal)->expect(c, 2s)) << "a copy key reached the terminal\n" << full_log();
  }
  release_chord();
}

// The voice engine is not ready at the first hold (no page has asked for it yet): the
// hold leaves the engine's message on the floater. The engine comes up (a page asks for
// it and goes), and a hold 2 s after the first, the message still standing and no page
// connected, dictates from its key-down: the message goes, the recogniser gets a tone
// played as the key went down from its start, and the text lands. A tap would only
// dismiss it.
class DesktopTargetsEngineLate : public DesktopTargets {
 protected:
  DesktopTargetsEngineLate() { engine_left_to_the_page = true; }
};

TEST_F(DesktopTargetsEngineLate, AHoldWhileTheEngineMessageStandsDictates) {
  auto editor = xt::start_client(xvfb->display(), "MurmexEditor");
  ASSERT_TRUE(editor) << editor.error();
  ASSERT_TRUE((*editor)->expect("window "));
  keyboard->focus(keyboard->window_of_class("MurmexEditor"));
  page.reset();
  for (const auto settle = Clock::now() + 500ms; Clock::now() < settle;) pump();
  ASSERT_FALSE(find_line("[VoiceInput] Voice pipeline host initialized"))
      << "the engine came up before the first hold (the main page came too late)\n"
      << full_log();

  std::size_t from = lines.size();
  press_chord();
  const bool staged = wait_line("[Shortcut] Staged terminal Voice surface generation=", 20s, from);
  release_chord();
  ASSERT_TRUE(staged) << full_log();
  EXPECT_TRUE(find_line("[Drevan] Voice engine is not ready for voice input: ", from)) << full_log();
  const auto shown = find_line("[Shortcut] Staged terminal Voice surface generation=", from)->at;

  auto asking = std::make_unique<Page>();
  asking->connect(*murmex, "main", murmex->token);
  ASSERT_TRUE(asking->until([](const base::json::Value& v) { return v.is_object() && v.contains("connected"); }));
  asking->call(30, "init_voice_engine", base::json::Value::object());
  ASSERT_TRUE(asking->answer(30));
  asking.reset();
  ASSERT_TRUE(wait_line("[VoiceInput] Voice pipeline host initialized", 20s, from)) << full_log();
  while (Clock::now() < shown + 2s) pump();
  ASSERT_FALSE(find_line("[Shortcut] Dismissed terminal Voice surface generation=", from))
      << "the message went before the second hold\n"
      << full_log();

  // The hold, with a tone played as the key goes down: the recogniser gets it from its
  // start, as with nothing standing (the microphone is held from the key-down).
  const fs::path long_wav = dir() / "long_tone.wav";
  auto made = base::process::run({.program = "/usr/bin/sox",
                                  .args = {"-n", "-r", "48000", "-c", "1", "-b", "16", long_wav.string(), "synth",
                                           "2.0", "sine", "1000", "vol", "0.5"}});
  ASSERT_TRUE(made && made->status.success());
  const auto long_tone = raw_48k(long_wav);
  from = lines.size();
  const std::size_t first = volcano->handshakes().size();
  const auto down = Clock::now();
  press_chord();
  speaker->play(long_tone);
  ASSERT_TRUE(wait_line("[VoiceInput] Recording started", 10s, from)) << "the hold over the message did not dictate\n"
                                                                       << full_log();
  const auto connection = wait_for_tone(first);
  ASSERT_TRUE(connection) << full_log();
  release_chord();
  auto pasted = (*editor)->expect_value("pasted ", 20s);
  EXPECT_EQ(pasted, xt::hex(kFinal)) << full_log();
  EXPECT_TRUE(find_line("[Shortcut] Voice process decision=replace_ready_message action_id=", from)) << full_log();
  ASSERT_TRUE(volcano->wait_for_ended(*connection + 1, 20s));
  const auto audio = received_audio(*volcano, *connection);
  const auto span = find_tone(audio.samples);
  ASSERT_TRUE(span.found());
  EXPECT_EQ(span.gaps, 0u) << "no part of the tone is missing inside it";
  const std::size_t seen = span.last - span.first + 2 - std::min(span.last - span.first + 2, span.gaps * 16);
  const double lost_ms = static_cast<double>(32000 - std::min<std::size_t>(seen, 32000)) / 16.0;
  EXPECT_LE(lost_ms, 250.0) << "the tone's start, played from the key-down over the message, was lost\n"
                            << full_log();
  std::printf("hold over a standing message: tone start lost %.0f ms, \"Recording started\" %+.0f ms after the "
              "key-down\n",
              lost_ms, ms_between(down, find_line("[VoiceInput] Recording started", from)->at));
}

}  // namespace
}  // namespace murmex_desktop_road
