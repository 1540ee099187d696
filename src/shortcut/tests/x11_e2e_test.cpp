// Shortcut actions end to end on an X11 desktop under a real Xvfb: chords pressed through
// XTest reach the X11 global shortcuts and key state, the real voice session records
// speech for the scripted Volcano server, and the text lands in the pane of a private
// tmux server bound as the action's target (once a tap confirms the polished result), or
// is pasted with Control+V into a second X client's window, whose clipboard (text and a
// PNG) is back afterwards.
#include "shortcut_e2e_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_lib/agent_integrations/config.h"
#include "../../window_host/tests/page_host_fixture.h"
#include "app_lib/agent_provider/provider.h"
#include "app_lib/desktop_backends.h"
#include "app_lib/session_location/route_table.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/local_api/access_token.h"
#include "app_lib/local_api/server.h"
#include "app_lib/window_host/host.h"
#include "base/hash.h"
#include "base/process/run.h"
#include "kivo_tovik_core/hooks/terminal.h"
#include "murmex_desktop/capture.h"
#include "murmex_text_injection/host.h"
#include "xvfb_fixture.h"

namespace app_lib::shortcut::e2e_test {
namespace {

namespace xt = platform::x11::testing;

constexpr std::uint32_t kControlL = 0xffe3;
constexpr std::uint32_t kAltL = 0xffe9;
constexpr const char* kChord = "Ctrl+Alt+K";
constexpr const char* kX11Final = "open the build log";
constexpr const char* kX11Polished = "Open the build log.";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The X11 key poster, counting the paste chords it has posted. It counts once the server
// has handled the keys, before the delivery can start its clipboard restore delay.
class CountingPoster final : public platform::KeyEventPoster {
 public:
  explicit CountingPoster(std::shared_ptr<platform::KeyEventPoster> inner) : inner_(std::move(inner)) {}
  std::optional<std::size_t> post_each(std::span<const platform::KeyEvent> events) override {
    auto r = inner_->post_each(events);
    count(events);
    return r;
  }
  std::optional<std::size_t> post_all_or_none(std::span<const platform::KeyEvent> events) override {
    auto r = inner_->post_all_or_none(events);
    count(events);
    return r;
  }
  [[nodiscard]] std::size_t pastes() const { return pastes_.load(); }
  [[nodiscard]] std::size_t posts() const { return posts_.load(); }

 private:
  void count(std::span<const platform::KeyEvent> events) {
    posts_.fetch_add(1);
    for (const auto& e : events) {
      if (e.code == delivery::kVKeyCode && e.down) pastes_.fetch_add(1);
    }
  }
  std::shared_ptr<platform::KeyEventPoster> inner_;
  std::atomic<std::size_t> pastes_{0};
  std::atomic<std::size_t> posts_{0};
};

// The application on the X11 backends of a private Xvfb with a window manager, and a
// private tmux server (TMUX_TMPDIR in a short temporary directory) for agent panes.
class X11ShortcutEndToEndTest : public ShortcutEndToEndTest {
 protected:
  void SetUp() override {
    auto server = xt::Xvfb::start();
    if (!server) {
      if (xt::skip_without_xvfb()) GTEST_SKIP() << server.error();
      FAIL() << server.error();
    }
    xvfb = std::move(*server);
    auto keys_open = xt::Keyboard::open(xvfb->display());
    ASSERT_TRUE(keys_open) << keys_open.error();
    keyboard = std::move(*keys_open);
    auto manager = openbox ? xt::start_openbox(xvfb->display()) : xt::start_window_manager(xvfb->display());
    ASSERT_TRUE(manager) << manager.error();
    wm = std::move(*manager);
    backends = choose_desktop_backends(xvfb->display().c_str(), nullptr);
    ASSERT_TRUE(backends.x11 && backends.desktop) << backends.message;
    poster = std::make_shared<CountingPoster>(backends.desktop->keys);
    char pattern[] = "/tmp/mx11-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmux_dir = pattern;
    std::ofstream(tmux_dir / "recorder")
        << "#!/bin/sh\nstty -echo\nwhile IFS= read -r line; do printf '%s\\n' \"$line\" >> \"$1\"; done\n";
    std::filesystem::permissions(tmux_dir / "recorder", std::filesystem::perms::owner_all);
    set_up = true;
    ShortcutEndToEndTest::SetUp();
  }
  void TearDown() override {
    if (set_up) ShortcutEndToEndTest::TearDown();
    if (!tmux_dir.empty()) {
      (void)tmux({"kill-server"});
      std::error_code ignored;
      std::filesystem::remove_all(tmux_dir, ignored);
    }
  }

  DesktopParts desktop_parts() override {
    const auto& d = *backends.desktop;
    PreActionsPlatform preparation;
    preparation.desktop = make_injection_preparation_desktop(
        murmex_text_injection::with_desktop_focus(murmex_text_injection::default_host(), d.focus));
    return DesktopParts{backends.shortcuts, backends.key_state, d.focus, d.clipboard, poster, d.focus, true,
                        std::move(preparation)};
  }
  void add_delivery_parts(delivery::DeliveryServices& parts) override {
    parts.injection_host = murmex_text_injection::with_desktop_focus(tmux_host(), backends.desktop->focus);
    // The bound on main-thread waits counts the runtime's clock, which the drive loops
    // move in fast steps while real threads work (the main loop among them); no case here
    // is about that bound.
    parts.main_thread_wait_limit = std::chrono::hours(24 * 365);
  }
  // Besides the preparation steps' blocking jobs: a paste the editor has not read yet.
  // The delivery puts the clipboard back after a delay on the runtime's clock, while the
  // editor converts the selection in real time.
  bool real_time_wait() override {
    if (ShortcutEndToEndTest::real_time_wait()) return true;
    if (!editor || poster->pastes() <= paste_lines.size()) return false;
    if (auto line = editor->expect("paste", std::chrono::milliseconds(1))) paste_lines.push_back(*line);
    return poster->pastes() > paste_lines.size();
  }

  // ---- keys through XTest ----

  void chord(bool down) {
    if (down) {
      keyboard->press(kControlL);
      keyboard->press(kAltL);
      keyboard->press('k');
    } else {
      keyboard->release('k');
      keyboard->release(kAltL);
      keyboard->release(kControlL);
    }
  }
  // Waits (bounded, real time) until `done`; the X11 thread delivers presses on its own.
  template <class F>
  static bool wait_real(F done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(200us);  // pacing a wait on another thread, bounded above
    }
    return true;
  }
  // Holds the chord down past the hold threshold: the watchdog's look reads the keys
  // down in the server and hands the start to the flows.
  void hold_chord() {
    chord(true);
    ASSERT_TRUE(wait_real([&] { return runtime().tracked_press().has_value(); })) << "the press never arrived";
    clock->advance(kHoldThreshold);
    runtime().tick();
    ASSERT_TRUE(wait_real([&] { return runtime().process().has_value(); })) << "the hold started nothing";
  }
  // Lets the chord go and waits until the runtime has seen the release.
  void release_chord() {
    chord(false);
    ASSERT_TRUE(wait_real([&] { return !runtime().tracked_press().has_value(); })) << "the release never arrived";
  }
  // A press and release before the hold threshold (the runtime's clock stands still).
  void tap_chord() {
    chord(true);
    ASSERT_TRUE(wait_real([&] { return runtime().tracked_press().has_value(); })) << "the press never arrived";
    release_chord();
  }

  // ---- the agent's tmux pane ----

  [[nodiscard]] murmex_text_injection::Host tmux_host() const {
    auto host = murmex_text_injection::default_host();
    host.env = base::process::Environment::inherit().remove("TMUX").set("TMUX_TMPDIR", tmux_dir.string());
    host.tmux_paths = {"/usr/bin/tmux"};
    host.wezterm_paths = {(tmux_dir / "wezterm").string()};
    host.cmux_bundles = {(tmux_dir / "cmux.app").string()};
    return host;
  }
  std::string tmux(std::vector<std::string> args) const {
    auto out = base::process::run(
        {.program = "/usr/bin/tmux", .args = std::move(args), .working_dir = {}, .env = tmux_host().env, .input = {}});
    return out ? out->stdout_data.substr(0, out->stdout_data.find('\n')) : std::string();
  }
  // A session whose window has the agent's pane and a neighbour, each recording typed
  // lines, shown by a tmux client in a terminal window (class MurmexTerm); the route the
  // agent's hooks reported from the pane (its terminal program is tmux, as tmux sets
  // TERM_PROGRAM), and the tmux integration on. Gives the agent session's id.
  std::string bind_agent_pane() {
    pane_log = tmux_dir / "agent.log";
    neighbour_log = tmux_dir / "neighbour.log";
    const std::string recorder = (tmux_dir / "recorder").string();
    const auto pane = tmux({"-f", "/dev/null", "new-session", "-d", "-P", "-F", "#{pane_id}", "-s", "agent", "-x",
                            "120", "-y", "40", recorder, pane_log.string()});
    EXPECT_FALSE(pane.empty()) << "tmux did not start";
    const auto neighbour =
        tmux({"split-window", "-d", "-P", "-F", "#{pane_id}", "-t", "agent", recorder, neighbour_log.string()});
    EXPECT_FALSE(neighbour.empty());
    (void)tmux({"select-pane", "-t", neighbour});
    std::string window;
    terminal = client("MurmexTerm", window);
    EXPECT_TRUE(terminal);
    if (terminal) {
      terminal->send("run env -u TMUX TERM=xterm TMUX_TMPDIR=" + tmux_dir.string() + " /usr/bin/tmux attach -t agent");
      EXPECT_TRUE(terminal->expect("ran "));
      EXPECT_TRUE(wait_real([&] { return !tmux({"list-clients", "-F", "#{client_pid}"}).empty(); }))
          << "the terminal's tmux client did not attach";
    }

    kivo_tovik_protocol::TerminalContext c;
    c.platform = "linux";
    c.terminal_program = "tmux";
    c.tmux_pane = pane;
    const auto server_pid = static_cast<std::uint32_t>(std::stoul(tmux({"display-message", "-p", "#{pid}"})));
    c.tmux_session = tmux({"display-message", "-p", "#{socket_path}"}) + "," + std::to_string(server_pid) + ",0";
    c.tmux_server_pid = server_pid;
    c.is_tmux = true;
    c.integrations = kivo_tovik_core::hooks::terminal::resolve_terminal_integrations(c);
    static std::atomic<int> next{0};
    const std::string session = "x11-agent-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
    session_location::merge_session_route(
        session_location::route_key(*session_store::hook_provider_key("claude"), session), c);
    EXPECT_TRUE(agent_integrations::set_terminal_api_integration_enabled(app, "tmux", true));
    return session;
  }
  // A dictation action whose result goes to the agent session.
  [[nodiscard]] static SystemVoiceActionTarget session_target(const std::string& session) {
    SystemVoiceActionTarget target;
    target.activation_target = AgentConversationTarget{"claude-code", session};
    return target;
  }
  [[nodiscard]] bool pane_holds(const std::string& expected) const { return read_file(pane_log) == expected; }
  // The recording ended: the commit waits for the server's final and the chat stream
  // (the runtime's clock stands still), and the polished result is staged for the session.
  void expect_result_ready() {
    ASSERT_TRUE(drive_until(
        [&] {
          const auto p = runtime().process();
          return p && p->phase == VoiceProcessPhase::ResultReady;
        },
        false))
        << ::testing::PrintToString(voice_events());
    ASSERT_TRUE(chat->wait_for_requests(1, 20s));
    EXPECT_NE(chat->requests()[0].body.find(kX11Final), std::string::npos) << "the chat request carried the speech";
    EXPECT_TRUE(delivery::has_pending_floater_confirmation());
  }
  // The confirmed result is typed into the agent's pane only, through tmux.
  void expect_typed_into_pane() {
    const std::string line = std::string(kX11Polished) + "\n";
    ASSERT_TRUE(drive_until([&] { return pane_holds(line) && !current_shortcut_gate_token(); }))
        << ::testing::PrintToString(voice_events()) << " pane: " << read_file(pane_log);
    EXPECT_EQ(read_file(neighbour_log), "") << "only the agent's pane is typed into";
    EXPECT_EQ(poster->posts(), 0u) << "tmux types the text, no key goes to the desktop";
    EXPECT_FALSE(delivery::has_pending_floater_confirmation());
    expect_turn_over();
  }

  // ---- X clients ----

  std::unique_ptr<xt::Peer> client(const std::string& window_class, std::string& window) {
    auto peer = xt::start_client(xvfb->display(), window_class);
    EXPECT_TRUE(peer) << peer.error();
    if (!peer) return nullptr;
    auto id = (*peer)->expect_value("window ");
    EXPECT_TRUE(id) << "the client window did not come up";
    window = id.value_or("");
    return std::move(*peer);
  }
  void activate(const std::string& window) {
    wm->send("activate " + window);
    ASSERT_TRUE(wm->expect("ok"));
  }
  [[nodiscard]] std::string frontmost() const {
    auto front = backends.desktop->focus->current_app();
    return front ? front->display_name : "none: " + front.error().message;
  }

  // The voice turn's lease and gate are given back and the session is gone.
  void expect_turn_over() {
    EXPECT_EQ(current_shortcut_gate_token(), std::nullopt) << "the delivery ended the gate";
    EXPECT_FALSE(runtime().process());
    EXPECT_FALSE(lease_held());
    EXPECT_TRUE(slot_empty());
    EXPECT_TRUE(volcano->wait_for_ended(1, 20s)) << "the recognition stream ended";
  }

  std::unique_ptr<xt::Xvfb> xvfb;
  std::unique_ptr<xt::Keyboard> keyboard;
  std::unique_ptr<xt::Peer> wm;
  std::unique_ptr<xt::Peer> editor;
  std::unique_ptr<xt::Peer> terminal;  // runs the tmux client
  DesktopBackends backends;
  std::shared_ptr<CountingPoster> poster;
  std::vector<std::string> paste_lines;
  std::filesystem::path tmux_dir;
  std::filesystem::path pane_log;
  std::filesystem::path neighbour_log;
  bool set_up = false;
  // Openbox manages the windows rather than x11_peer's window manager (which `activate` needs).
  bool openbox = false;
};

TEST_F(X11ShortcutEndToEndTest, AHeldChordRecordsUntilItsReleaseAndATapTypesTheResultIntoTheAgentsTmuxPane) {
  const auto session = bind_agent_pane();
  std::string other_window;
  auto other = client("MurmexOther", other_window);
  ASSERT_TRUE(other);
  activate(other_window);
  serve_chat({"Open the ", "build log."});
  configure({action("agent", kChord, session_target(session))});
  ASSERT_TRUE(backends.shortcuts->is_registered(kChord));

  // A tap is too short for a held-to-talk action.
  tap_chord();
  if (HasFatalFailure()) return;
  EXPECT_FALSE(runtime().process());
  clock->advance(kDoubleTapWindow + 1ms);

  hold_chord();
  if (HasFatalFailure()) return;
  speak();
  if (HasFatalFailure()) return;
  const auto process = runtime().process();
  ASSERT_TRUE(process);
  EXPECT_EQ(process->action_id, "agent");
  EXPECT_EQ(process->trigger, ShortcutStartTrigger::ConfiguredGesture);
  EXPECT_EQ(process->phase, VoiceProcessPhase::RuntimeStarted);
  EXPECT_EQ(frontmost(), "MurmexTerm") << "the terminal that runs the session's tmux was brought forward";

  release_chord();
  if (HasFatalFailure()) return;
  expect_result_ready();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(pane_holds("")) << "staged, not typed yet";

  // A tap confirms the staged result: tmux types it and Enter into the agent's pane.
  tap_chord();
  if (HasFatalFailure()) return;
  expect_typed_into_pane();
}

TEST_F(X11ShortcutEndToEndTest, ADoubleTapRecordsHandsFreeUntilTheNextTap) {
  const auto session = bind_agent_pane();
  serve_chat({"Open the ", "build log."});
  configure({action("agent", kChord, session_target(session))});

  // The second press comes within the double-tap window: the runtime's clock stands still.
  tap_chord();
  if (HasFatalFailure()) return;
  EXPECT_FALSE(runtime().process()) << "a single tap starts nothing";
  tap_chord();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_real([&] { return runtime().process().has_value(); })) << "the double tap started nothing";
  EXPECT_EQ(runtime().process()->trigger, ShortcutStartTrigger::DoubleTap);
  speak();
  if (HasFatalFailure()) return;
  const auto process = runtime().process();
  ASSERT_TRUE(process);
  EXPECT_EQ(process->phase, VoiceProcessPhase::RuntimeStarted) << "recording with the keys up";
  EXPECT_EQ(backends.key_state->is_key_down(40), false);

  // The next tap ends the recording, the one after confirms the result.
  tap_chord();
  if (HasFatalFailure()) return;
  expect_result_ready();
  if (HasFatalFailure()) return;
  tap_chord();
  if (HasFatalFailure()) return;
  expect_typed_into_pane();
}

TEST_F(X11ShortcutEndToEndTest, AWakeStepAllowsFrontmostDeliveryAndThePasteLeavesTheEditorsClipboardAsItWas) {
  // Both windows are x11_peer's, the other first in the window manager's list: the
  // delivery's reactivation of the editor's program must keep the editor in front.
  std::string other_window;
  auto other = client("MurmexOther", other_window);
  ASSERT_TRUE(other);
  std::string editor_window;
  editor = client("MurmexEditor", editor_window);
  ASSERT_TRUE(editor);
  activate(other_window);
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR editor picture", 30);
  editor->send("own " + xt::hex("the editor's own text") + " " + xt::hex(png));
  ASSERT_TRUE(editor->expect("ok"));

  ShortcutAppTarget app_target;
  app_target.macos_app_name = "MurmexEditor";
  auto made = new_workflow("paste", kChord, VoiceShortcutActivationMode::LongPress,
                           {WakeAppStep{app_target, 1000, std::nullopt}, VoiceInputTarget{}});
  ASSERT_TRUE(made) << made.error();
  configure({*made});

  hold_chord();
  if (HasFatalFailure()) return;
  speak();
  if (HasFatalFailure()) return;
  EXPECT_EQ(frontmost(), "MurmexEditor") << "the wake step brought the editor forward";
  release_chord();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(drive_stop_until([&] { return emitted("voice-input-done") && !current_shortcut_gate_token(); }))
      << ::testing::PrintToString(voice_events());

  // With no Enter after it, the delivery can end before the editor's line was read.
  while (paste_lines.size() < poster->pastes()) {
    auto line = editor->expect("paste");
    if (!line) break;
    paste_lines.push_back(*line);
  }
  EXPECT_EQ(paste_lines, std::vector<std::string>{"pasted " + xt::hex(kX11Final)});
  EXPECT_EQ(frontmost(), "MurmexEditor");
  const auto done = events("voice-input-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["text"], kX11Final);
  EXPECT_EQ(done[0]["committedToTarget"], true);
  expect_turn_over();

  // The whole content the editor owned before is back.
  editor->send("read image/png");
  EXPECT_EQ(editor->expect_value("data "), xt::hex(png));
  editor->send("read UTF8_STRING");
  EXPECT_EQ(editor->expect_value("data "), xt::hex("the editor's own text"));
  // The editor is off the accessibility bus and no terminal: nothing shows that Return
  // would reach an input, so the dictation ends without it (the keys were handled before
  // the reads above were answered).
  for (const auto& line : editor->lines()) EXPECT_FALSE(line.starts_with("key 65293")) << "Return reached the editor";
}

// ---- the screenshot quick ask through a companion page ----

namespace wh = app_lib::window_host;
using base::json::Value;

// A PNG's size and how many of its pixels are not the opaque colour `rgb`.
struct OffColour {
  std::uint32_t width = 0, height = 0;
  std::size_t other = 0;
};
OffColour off_colour(std::string_view png, std::uint32_t rgb) {
  auto decoded = platform::fake::decode_png(png);
  EXPECT_TRUE(decoded) << decoded.error();
  if (!decoded) return {};
  EXPECT_EQ(decoded->color_type, 6) << "RGBA";
  OffColour out{decoded->width, decoded->height, 0};
  const auto& p = decoded->pixels;
  for (std::size_t i = 0; i + 3 < p.size(); i += 4) {
    out.other += !(p[i] == ((rgb >> 16) & 0xff) && p[i + 1] == ((rgb >> 8) & 0xff) && p[i + 2] == (rgb & 0xff) &&
                   p[i + 3] == 0xff);
  }
  return out;
}

// Whether one of `lines` has every field of `expected`.
bool told(const std::vector<Value>& lines, const Value& expected) {
  return std::ranges::any_of(lines, [&](const Value& v) {
    if (!v.is_object()) return false;
    for (const auto& [key, value] : expected.items()) {
      if (!v.contains(key) || v[key] != value) return false;
    }
    return true;
  });
}

// The application's windows are pages of the loopback window host (the loopback API on
// an ephemeral port) over the X11 session's displays, the quick ask captures through the
// X11 session, and openbox manages the windows.
class X11ScreenshotQuickAsk : public X11ShortcutEndToEndTest {
 protected:
  X11ScreenshotQuickAsk() { openbox = true; }
  std::shared_ptr<WindowHost> window_host() override {
    return wh::make_loopback_window_host(backends.desktop->displays);
  }
  murmex_desktop::capture::CaptureServices capture_services() override {
    const auto& d = *backends.desktop;
    return murmex_desktop::capture::CaptureServices{d.windows, d.workspace, d.capture, d.clipboard};
  }
  void SetUp() override {
    X11ShortcutEndToEndTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    platform::WindowOptions hidden;
    hidden.visible = false;
    ASSERT_TRUE(wh::page_windows(app)->create("companion", hidden));
    auto started = local_api::start_server(app, 0);
    ASSERT_TRUE(started) << started.error();
    server = *started;
  }
  void TearDown() override {
    if (server) server->stop();
    X11ShortcutEndToEndTest::TearDown();
  }
  [[nodiscard]] std::string companion_url() const {
    const auto token = local_api::read_access_token_file(home.config_dir());
    EXPECT_TRUE(token) << token.error();
    return "ws://127.0.0.1:" + std::to_string(server->port()) + "/windows/companion?access_token=" + token.value_or("");
  }
  // The window of `klass` once the window manager lists it and the server has drawn it
  // in `rgb`.
  std::optional<murmex_desktop::capture::DesktopCaptureWindow> drawn(const std::string& klass, std::uint32_t rgb) {
    namespace capture = murmex_desktop::capture;
    const auto services = capture_services();
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      auto windows = capture::capture_windows(services);
      if (!windows) continue;
      for (const auto& w : *windows) {
        if (w.app.display_name != klass) continue;
        auto frame = capture::capture_region_frame(services, {w.x, w.y, w.width, w.height});
        if (frame && frame->rgba.size() >= 4 && frame->rgba[0] == ((rgb >> 16) & 0xff) &&
            frame->rgba[1] == ((rgb >> 8) & 0xff) && frame->rgba[2] == (rgb & 0xff)) {
          return w;
        }
      }
    }
    return std::nullopt;
  }
  [[nodiscard]] bool listed(const std::string& klass) {
    auto windows = murmex_desktop::capture::capture_windows(capture_services());
    return windows && std::ranges::any_of(*windows, [&](const auto& w) { return w.app.display_name == klass; });
  }
  // A command called as the page calls it; its answer message.
  // The page's other messages meanwhile go to `seen`.
  Value call(wh::test::Page& page, const std::string& name, const Value& args = Value::object(),
             std::vector<Value>* seen = nullptr) {
    const int id = ++calls;
    page.call(id, name, args);
    const auto answers = [&](const Value& v) { return v.is_object() && v.contains("id") && v["id"] == id; };
    auto answer = page.until(answers, 30s, seen);
    EXPECT_TRUE(answer) << name << " was not answered";
    return answer.value_or(Value());
  }
  // The bytes of a binary answer: its header, then the binary message.
  std::string image(wh::test::Page& page, const std::string& id, const std::string& kind) {
    const Value header = call(page, "get_screenshot_quick_ask_image", {{"request", {{"captureId", id}, {"kind", kind}}}});
    EXPECT_TRUE(header.contains("binary")) << header.dump();
    auto body = page.next();
    EXPECT_TRUE(body && body->contains("data")) << (body ? body->dump() : "no binary message");
    if (!body || !body->contains("data")) return {};
    auto bytes = base::hash::base64_decode((*body)["data"].get<std::string>());
    EXPECT_TRUE(bytes);
    if (bytes && header.contains("binary")) {
      EXPECT_EQ(bytes->size(), header["binary"].get<std::size_t>());
    }
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  std::shared_ptr<local_api::LocalApiServer> server;
  int calls = 0;
};

TEST_F(X11ScreenshotQuickAsk, ACompanionPageSelectsAWindowOfTheFrozenDisplayAndItsSubmitSendsTheCropToTheModel) {
  constexpr std::uint32_t kBlue = 0x3366cc;
  auto peer = xt::start_client(xvfb->display(), "ShotPeer", "3366cc");
  ASSERT_TRUE(peer && (*peer)->expect("window ")) << (peer ? "no window" : peer.error());
  const auto window = drawn("ShotPeer", kBlue);
  ASSERT_TRUE(window) << "openbox did not show the window within 20 s";
  wh::test::Page page;
  page.connect_url(companion_url(), true);
  ASSERT_EQ(page.next(), Value({{"connected", true}}));
  serve_chat({"A blue ", "window."});
  configure({action("shot", kChord, ScreenshotTarget{}, VoiceShortcutActivationMode::ShortPress)});

  // A tap of the chord through XTest starts the quick ask; the runtime's clock moves for
  // its pauses until the overlay is about to show.
  tap_chord();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(drive_until([] { return screenshot_quick_ask::SURFACE_ACTIVE.load(); }));
  std::vector<Value> before;
  auto opened = page.until([](const Value& v) { return v.value("event", "") == "screenshot-quick-ask-opened"; }, 30s,
                           &before);
  ASSERT_TRUE(opened);
  const std::string id = (*opened)["payload"].get<std::string>();
  EXPECT_TRUE(id.starts_with("shot-")) << id;
  // Before it was announced the overlay took the mouse and the whole display; then it
  // was shown and focused.
  EXPECT_TRUE(told(before, {{"window", "ignore_cursor_events"}, {"ignore", false}})) << Value(before).dump();
  EXPECT_TRUE(told(before, {{"window", "size"}, {"width", 640}, {"height", 480}}));
  EXPECT_TRUE(told(before, {{"window", "position"}, {"x", 0}, {"y", 0}}));
  std::vector<Value> shown;
  ASSERT_TRUE(page.until([](const Value& v) { return v.value("window", "") == "focused"; }, 10s, &shown));
  EXPECT_TRUE(told(shown, {{"window", "shown"}}));

  // The display changes under the frozen frame: the window goes.
  peer->reset();
  for (auto end = std::chrono::steady_clock::now() + 10s; listed("ShotPeer") && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(listed("ShotPeer"));

  EXPECT_EQ(call(page, "get_screenshot_quick_ask_active_capture_id")["ok"], id);
  const Value session = call(page, "get_screenshot_quick_ask_session")["ok"];
  EXPECT_EQ(session["phase"], "selecting");
  EXPECT_EQ(session["imageWidth"], 640);
  EXPECT_EQ(session["imageHeight"], 480);
  Value target;
  for (const auto& t : session["windows"]) {
    if (t["appName"] == "ShotPeer") target = t;
  }
  ASSERT_TRUE(target.is_object()) << session.dump();
  const Value& bounds = target["bounds"];
  EXPECT_DOUBLE_EQ(bounds["x"].get<double>(), window->x / 640.0);
  EXPECT_DOUBLE_EQ(bounds["y"].get<double>(), window->y / 480.0);
  EXPECT_DOUBLE_EQ(bounds["width"].get<double>(), window->width / 640.0);
  EXPECT_DOUBLE_EQ(bounds["height"].get<double>(), window->height / 480.0);
  const OffColour preview = off_colour(image(page, id, "preview"), kBlue);
  EXPECT_EQ(preview.width, 640u);
  EXPECT_EQ(preview.height, 480u);
  EXPECT_GT(preview.other, 0u) << "the preview is the whole display";

  // The page selects the window's rectangle, as offered: the crop is the window as it
  // was, pixel for pixel; the composer goes next to it.
  std::vector<Value> composing;
  const Value confirmed = call(page, "confirm_screenshot_quick_ask_selection",
                               {{"request", {{"captureId", id}, {"bounds", bounds}}}}, &composing);
  ASSERT_TRUE(confirmed.contains("ok")) << confirmed.dump();
  EXPECT_EQ(confirmed["ok"]["phase"], "composing");
  // 12 points right of the selection and bottom-aligned with it, kept inside the display;
  // 480 x 250 points, in pixels at the display's scale (1 here).
  EXPECT_TRUE(told(composing, {{"window", "size"}, {"width", 480}, {"height", 250}})) << Value(composing).dump();
  EXPECT_TRUE(told(composing, {{"window", "position"},
                               {"x", std::min<std::int64_t>(window->x + window->width + 12, 640 - 480)},
                               {"y", std::clamp<std::int64_t>(window->y + window->height - 250, 0, 480 - 250)}}));
  const OffColour crop = off_colour(image(page, id, "thumbnail"), kBlue);
  EXPECT_EQ(crop.width, window->width);
  EXPECT_EQ(crop.height, window->height);
  EXPECT_EQ(crop.other, 0u);

  const Value answered =
      call(page, "submit_screenshot_quick_ask", {{"request", {{"captureId", id}, {"question", "What is this?"}}}});
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  EXPECT_EQ(answered["ok"]["answer"], "A blue window.");
  ASSERT_EQ(chat->requests().size(), 1u);
  const Value body = Value::parse(chat->requests()[0].body);
  const Value& parts = body["messages"][1]["content"];
  ASSERT_TRUE(parts.is_array()) << body.dump();
  EXPECT_NE(parts[0]["text"].get<std::string>().find("What is this?"), std::string::npos);
  const std::string url = parts[1]["image_url"]["url"].get<std::string>();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
  auto sent = base::hash::base64_decode(url.substr(prefix.size()));
  ASSERT_TRUE(sent);
  const OffColour asked = off_colour(std::string(sent->begin(), sent->end()), kBlue);
  EXPECT_EQ(asked.width, window->width);
  EXPECT_EQ(asked.height, window->height);
  EXPECT_EQ(asked.other, 0u);

  // The face stays until the page cancels it.
  std::vector<Value> closing;
  EXPECT_EQ(call(page, "cancel_screenshot_quick_ask", Value::object(), &closing)["ok"], Value());
  EXPECT_TRUE(told(closing, {{"event", "screenshot-quick-ask-closed"}, {"payload", nullptr}})) << Value(closing).dump();
  EXPECT_FALSE(screenshot_quick_ask::SURFACE_ACTIVE.load());
  EXPECT_EQ(call(page, "get_screenshot_quick_ask_active_capture_id")["ok"], Value());
}

TEST_F(X11ScreenshotQuickAsk, WithoutACompanionPageTheStartFailsAndLeavesNoSession) {
  configure({action("shot", kChord, ScreenshotTarget{}, VoiceShortcutActivationMode::ShortPress)});
  tap_chord();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(drive_until([&] { return logs.contains("Shortcut screenshot failed: action_id=shot"); }));
  EXPECT_TRUE(logs.contains("error=激活截屏界面失败：Failed to emit event: window companion has no page connected"));
  EXPECT_FALSE(screenshot_quick_ask::SURFACE_ACTIVE.load());
  const auto& commands = app.state<ipc::CommandTable>();
  EXPECT_EQ(commands.invoke(app, "get_screenshot_quick_ask_session", "companion", Value::object()).error(), "截屏会话不存在");
}

}  // namespace
}  // namespace app_lib::shortcut::e2e_test
