// The whole shortcut road as the product wires it: the fake global-shortcut service and key
// state driving the real shortcut runtime on the manual clock, the action flows, the voice
// session against the scripted Volcano server over wss (speech from a held microphone), and
// the real delivery pasting into the fake focused input on a real main loop. A variant can
// wire other desktop services in (desktop_parts, add_delivery_parts, window_host,
// capture_services) and name the waits on real things during which the clock must stand
// still (real_time_wait).
#pragma once

#include <gtest/gtest.h>
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../delivery/tests/delivery_fixture.h"
#include "../../voice_session/tests/live_session_fixture.h"
#include "app_lib/pet_floating/screenshot_surface.h"
#include "app_lib/shortcut_core/pre_actions.h"
#include "app_lib/shortcut_core/registry.h"
#include "app_lib/shortcut_core/runtime.h"
#include "call_gate.h"
#include "app_lib/cloud_voice/module.h"
#include "app_lib/cloud_voice/runtime.h"
#include "app_lib/delivery/focused_input.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/staging.h"
#include "app_lib/delivery/services.h"
#include "app_lib/llm/account.h"
#include "app_lib/llm/config.h"
#include "app_lib/polish/storage.h"
#include "app_lib/run.h"
#include "app_lib/screenshot_quick_ask/session.h"
#include "app_lib/session_location/module.h"
#include "app_lib/shortcut/action_flows.h"
#include "app_lib/shortcut/ask_anything.h"
#include "app_lib/shortcut/launcher_voice.h"
#include "app_lib/shortcut/completion_continuation.h"
#include "app_lib/shortcut/floater_terminal.h"
#include "app_lib/shortcut/flow_services.h"
#include "app_lib/shortcut/start_flow.h"
#include "app_lib/voice_session/engine.h"
#include "app_lib/voice_session/module.h"
#include "app_lib/voice_session/stop.h"
#include "base/http/testing/scripted_server.h"
#include "base/json/codec.h"
#include "base/log/testing/capture_sink.h"
#include "platform/fake/capture_families.h"
#include "platform/fake/desktop_families.h"
#include "platform/fake/shortcuts.h"

namespace app_lib::shortcut::e2e_test {

using namespace std::chrono_literals;
namespace vt = voice_input::test;
namespace live = voice_input::test::live;

// The companion window as a recorder ("show 3", "hide 3"). Its gate parks shows while
// held (a show is recorded once it goes on).
class Companion final : public floater_terminal::CompanionWindow, public test_support::CallGate {
 public:
  void show_floater_for_voice_surface(const AppHandle&, VoiceSurfaceRevision surface) override {
    pass();
    record("show " + surface.as_wire());
  }
  void hide_floater_for_voice_surface(const AppHandle&, VoiceSurfaceRevision surface) override {
    record("hide " + surface.as_wire());
  }
  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Whether `call` was made at some point ("hide 3").
  [[nodiscard]] bool called(std::string_view call) const {
    std::lock_guard lock(mu_);
    return std::ranges::find(calls_, call) != calls_.end();
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class ShortcutEndToEndTest : public ::testing::Test {
 protected:
  // The desktop services the application runs on.
  struct DesktopParts {
    std::shared_ptr<platform::GlobalShortcuts> shortcuts;
    std::shared_ptr<platform::PhysicalKeyState> key_state;
    std::shared_ptr<platform::DesktopFocus> focus;
    std::shared_ptr<platform::Clipboard> clipboard;
    std::shared_ptr<platform::KeyEventPoster> keys;
    // The frontmost application as the voice session reads it.
    std::shared_ptr<platform::DesktopFocus> frontmost;
    bool paste_with_control = false;
    PreActionsPlatform pre_actions{};
  };
  // The fakes below; nothing in front for the voice session.
  [[nodiscard]] virtual DesktopParts desktop_parts() {
    return DesktopParts{shortcuts, key_state, focus, clipboard, keys,
                        std::make_shared<platform::fake::FakeDesktopFocus>(), false, {}};
  }
  // What a variant adds to the delivery services before the modules install.
  virtual void add_delivery_parts(delivery::DeliveryServices&) {}
  // The window host the application runs on; none: the fake windows below.
  [[nodiscard]] virtual std::shared_ptr<WindowHost> window_host() { return nullptr; }
  // The capture layer of the screenshot quick ask; by default the fakes below.
  [[nodiscard]] virtual murmex_desktop::capture::CaptureServices capture_services() {
    return murmex_desktop::capture::CaptureServices{window_list, workspace, capture_images, clipboard};
  }
  // Whether something runs in real time that a move of the runtime's clock could overtake
  // (a preparation step's blocking job here); the drive loops leave the clock alone then.
  [[nodiscard]] virtual bool real_time_wait() { return blocking_job_waited_on(); }

  void SetUp() override {
    delivery::testing::reset_delivery_runtime();
    ask_anything::testing::reset_ask_slots();
    screenshot_quick_ask::SURFACE_ACTIVE.store(false);
    screenshot_quick_ask::SUBMITTING.store(false);
    delivery::testing::reset_agent_delivery_registry();
    const auto& pki = live::pki_once();
    auto server = live::vt::ScriptedVolcanoServer::start(
        {.tls = base::http::testing::ServerTls{pki.server.cert_pem, pki.server.key_pem}, .refuse_status = std::nullopt});
    ASSERT_TRUE(server.has_value()) << server.error();
    volcano = std::move(*server);
    volcano->set_script({live::vt::WaitLast{},
                         live::vt::SendBinary{live::vt::full_response_frame(
                             R"({"result":{"utterances":[{"text":"open the build log","definite":true}]}})", 2)},
                         live::vt::SendClose{}});

    if (auto host = window_host()) {
      app = AppHandle{AppParts{.paths = home.paths(), .paths_error = {}, .windows = std::move(host), .runtime = &rt,
                               .main_thread = main_loop.loop()}};
    }
    focus->set_own_process_id(7);
    focus->set_focus(delivery::test::focused_input(
        delivery::test::mac_app("com.apple.TextEdit", 42, "TextEdit", "/Applications/TextEdit.app/TextEdit")));

    // The shell's own state, then what the tests script, then the modules in the
    // product's order (each leaves alone what is managed already).
    app.manage(std::make_shared<ipc::CommandTable>());
    app.manage(std::make_shared<startup_service::StartupServiceRegistry>());
    app.manage(std::make_shared<SetupSteps>());
    app.manage(std::make_shared<ExitHooks>());
    app.manage(std::make_shared<WindowCloseHandling>());
    app.manage(std::make_shared<db::AppSqlitePoolState>());
    const DesktopParts desktop = desktop_parts();
    manage_voice_state(desktop.frontmost);
    if (HasFatalFailure()) return;

    AppOptions options;
    delivery::DeliveryServices parts;
    parts.focus = desktop.focus;
    parts.clipboard = desktop.clipboard;
    parts.keys = desktop.keys;
    parts.paste_with_control = desktop.paste_with_control;
    parts.urls = urls;
    parts.keyboard = neighbours;
    parts.companion = neighbours;
    parts.action_flows = floater_terminal::shortcut_action_flow_services();
    parts.sessions = session_location::session_delivery_services();
    parts.main_thread_wait_limit = 5s;
    add_delivery_parts(parts);
    delivery::register_delivery_module(options, std::move(parts));
    voice_input::register_voice_session_module(options);
    register_shortcut_module(options, ShortcutPlatform{desktop.shortcuts, desktop.key_state, false});
    register_shortcut_targets_module(options, companion);
    register_pre_actions_module(options, desktop.pre_actions);
    register_shortcut_flows_module(options, session_services);
    register_shortcut_start_module(options);
    launcher_voice::register_launcher_voice_module(options);
    screenshot_quick_ask::register_screenshot_quick_ask_module(options, capture_services());
    action_flows::register_shortcut_action_flows_module(options);
    for (const auto& install : options.modules) install(app);
    voice_input::manager_slot(app).manager.emplace();
  }

  void TearDown() override {
    end_session();
    app.state<ExitHooks>().run(app);
    rt.shutdown();
    ask_anything::testing::reset_ask_slots();
    screenshot_quick_ask::SURFACE_ACTIVE.store(false);
    screenshot_quick_ask::SUBMITTING.store(false);
    install_shortcut_runtime(nullptr);
    delivery::install_delivery_services(nullptr);
  }

  // A loopback HTTPS chat service behind the cloud language-model profile; each polish
  // request gets the next scripted stream of `deltas`.
  void serve_chat(const std::vector<std::string>& deltas) {
    auto reply = base::http::testing::Reply::head(200, {{"Content-Type", "text/event-stream"}});
    for (const auto& d : deltas) {
      reply.chunk("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + d + "\"}}]}\n\n");
    }
    reply.chunk("data: [DONE]\n\n").end_chunks();
    serve_chat_reply(std::move(reply));
  }
  // The next chat request gets `reply`.
  void serve_chat_reply(base::http::testing::Reply reply) {
    point_chat();
    chat->add_reply(std::move(reply));
  }
  // The cloud language-model profile points at the loopback chat service (started once).
  void point_chat() {
    if (!chat) {
      const auto& pki = live::pki_once();
      auto started = base::http::testing::ScriptedServer::start(
          base::http::testing::ServerTls{pki.server.cert_pem, pki.server.key_pem});
      ASSERT_TRUE(started) << started.error();
      chat = std::move(*started);
      auto config = llm::default_llm_config();
      bool pointed = false;
      for (auto& profile : config.providers) {
        if (profile.id == llm::kCloudProviderId) {
          profile.base_url = chat->url("/");
          pointed = true;
        }
      }
      ASSERT_TRUE(pointed) << "no cloud profile in the default setting";
      llm_config->replace(std::move(config));
    }
  }

  // Configures `actions` and registers them with the shortcut service.
  void configure(std::vector<ShortcutAction> actions) {
    app.state<ShortcutActionsState>().replace(std::move(actions));
    ASSERT_TRUE(register_all_shortcuts(app));
  }
  [[nodiscard]] static ShortcutAction action(std::string id, std::string shortcut, ShortcutWorkflowStep delivery,
                                             VoiceShortcutActivationMode mode = VoiceShortcutActivationMode::LongPress) {
    auto made = new_workflow(std::move(id), std::move(shortcut), mode, {std::move(delivery)});
    EXPECT_TRUE(made) << made.error();
    return made.value_or(ShortcutAction{});
  }

  // Presses `shortcut` through the service and holds it past the hold threshold; the
  // watchdog's look hands the start to the flows.
  void hold(std::string_view shortcut) {
    ASSERT_TRUE(shortcuts->trigger(shortcut, platform::ShortcutState::pressed));
    const auto press = runtime().tracked_press();
    ASSERT_TRUE(press);
    for (const auto& part : press->keys) key_state->set_down(part.front(), true);
    clock->advance(kHoldThreshold);
    runtime().tick();
  }
  // The keys go up and the service reports the release.
  void release(std::string_view shortcut) {
    key_state->release_all();
    ASSERT_TRUE(shortcuts->trigger(shortcut, platform::ShortcutState::released));
  }
  // A short press of `shortcut` (down and up before the hold threshold).
  void tap(std::string_view shortcut) {
    ASSERT_TRUE(shortcuts->trigger(shortcut, platform::ShortcutState::pressed));
    ASSERT_TRUE(shortcuts->trigger(shortcut, platform::ShortcutState::released));
  }

  // Waits until the turn records, lets the microphone talk and waits for the audio to
  // reach the server. From here the runtime's clock stands still until the stop is done,
  // so the commit waits for the server's final.
  void speak() {
    const std::size_t frames_before = volcano->frames().size();
    ASSERT_TRUE(drive_until([&] { return emitted("voice-input-started"); })) << "the turn never recorded";
    mic->release_capture();
    ASSERT_TRUE(drive_until([&] { return volcano->frames().size() >= frames_before + 6; }));
  }
  // Drives a stop to `done`: the stop's own clock while the session commits, the runtime's
  // clock once the session handed over its text (by default when "voice-input-processing"
  // was sent), for the delivery's pauses.
  template <class F>
  bool drive_stop_until(F done) {
    return drive_stop_until(done, [this] { return emitted("voice-input-processing"); });
  }
  template <class F, class G>
  bool drive_stop_until(F done, G handed_over) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      if (handed_over() && clock->pending() > 0 && !real_time_wait()) {
        clock->advance(1ms);
      } else if (stop_clock->pending() > 0) {
        stop_clock->advance(voice_input::kStopPollPause);
      } else {
        std::this_thread::sleep_for(200us);  // pacing a real-time wait, not a time rule
      }
    }
    return true;
  }
  // Waits (bounded, real time) until `done`, moving the runtime's clock while anything
  // waits on it. The clock stands still during a real-time wait (a preparation step's
  // blocking job): moving it then would run the wait's time limit out under it on a
  // loaded machine.
  template <class F>
  bool drive_until(F done, bool advance = true) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      if (advance && clock->pending() > 0 && !real_time_wait()) {
        clock->advance(2ms);
      } else {
        std::this_thread::sleep_for(200us);  // pacing a real-time wait, not a time rule
      }
    }
    return true;
  }
  [[nodiscard]] bool blocking_job_waited_on() const {
    const auto services = app.try_state<PreparationServices>();
    return services && services->ledger && services->ledger->waiting() > 0;
  }

  [[nodiscard]] ShortcutRuntime& runtime() const { return app.state<ShortcutRuntime>(); }
  [[nodiscard]] bool emitted(std::string_view event) const {
    for (const auto& e : fake_windows->emitted()) {
      if (e.event == event) return true;
    }
    return false;
  }
  // The payloads of `event`, parsed.
  [[nodiscard]] std::vector<base::json::Value> events(std::string_view event) const {
    std::vector<base::json::Value> out;
    for (const auto& e : fake_windows->emitted()) {
      if (e.event == event) out.push_back(*base::json::parse(e.payload));
    }
    return out;
  }
  // The "voice-input-*" events but the level meter's, in order, each with its surface
  // ("voice-input-done 3").
  [[nodiscard]] std::vector<std::string> voice_events() const {
    std::vector<std::string> out;
    for (const auto& e : fake_windows->emitted()) {
      if (!e.event.starts_with("voice-input-") || e.event == "voice-input-level") continue;
      auto payload = base::json::parse(e.payload);
      std::string surface = "-";
      if (payload && payload->is_object() && payload->contains("surfaceGeneration")) {
        surface = (*payload)["surfaceGeneration"].get<std::string>();
      }
      out.push_back(e.event + " " + surface);
    }
    return out;
  }
  // The texts the focused input received by paste (the clipboard content each paste
  // key went out with).
  [[nodiscard]] std::vector<std::string> pasted() const {
    std::vector<std::string> out;
    std::string board;
    auto changes = clipboard->changes();
    std::size_t next = 0;
    for (const auto& p : keys->posted()) {
      while (next < changes.size() && changes[next].at <= p.at) board = changes[next++].content.text().value_or("");
      if (p.event.code == delivery::kVKeyCode && p.event.down) out.push_back(board);
    }
    return out;
  }
  [[nodiscard]] bool lease_held() const {
    auto& state = delivery::delivery_runtime();
    std::lock_guard lock(state.active_lease_mu);
    return state.active_lease.lease.has_value();
  }
  [[nodiscard]] bool slot_empty() {
    auto guard = voice_input::manager_slot(app).mutex.blocking_lock();
    auto& slot = voice_input::manager_slot(app);
    return !slot.manager || !slot.manager->active.has_value();
  }

  // Takes whatever session is left out of the slot and shuts its pipeline down.
  void end_session() {
    std::optional<voice_input::ActiveVoiceSession> session;
    {
      auto guard = voice_input::manager_slot(app).mutex.blocking_lock();
      auto& slot = voice_input::manager_slot(app);
      if (slot.manager && slot.manager->active) session = std::exchange(slot.manager->active, std::nullopt);
    }
    if (session && session->command_sender) {
      (void)session->command_sender->blocking_send(kivo_voice_pipeline::command::Shutdown{});
    }
  }

 private:
  // The voice session against the scripted server: cloud voice settings pointing at it,
  // the account token, a quiet polish context, the held microphone, the keyboard source.
  void manage_voice_state(std::shared_ptr<platform::DesktopFocus> frontmost) {
    (void)app.manage(std::make_shared<voice_input::VoiceInputManagerSlot>());
    (void)app.manage(std::make_shared<voice_input::VoiceEngineStatusState>());
    voice_input::engine_status_state(app).status = voice_input::VoiceEngineStatus::ready();
    (void)app.manage(std::make_shared<voice_input::EventBus>(voice_input::EventBus{hub}));
    (void)app.manage(std::make_shared<voice_input::VoiceSessionClock>(voice_input::VoiceSessionClock{clock}));
    (void)app.manage(std::make_shared<voice_input::VoiceStopOptions>(
        voice_input::VoiceStopOptions{.clock = stop_clock}));
    const auto env = base::map_env({{"MURMEX_VOICE_BASE_URL", "https://127.0.0.1:" + std::to_string(volcano->port())}});
    ASSERT_TRUE(app.manage(std::make_shared<cloud_voice::CloudVoiceConfigState>(
        cloud_voice::with_canonical_murmex_profile(cloud_voice::CloudVoiceConfig{}, env))));
    ASSERT_TRUE(app.manage(std::make_shared<cloud_voice::CloudVoiceRuntime>(cloud_voice::CloudVoiceRuntime{nullptr, env})));
    account->set_access_token(std::string(live::kToken));
    ASSERT_TRUE(app.manage(account));
    ASSERT_TRUE(app.manage(llm_config));
    ASSERT_TRUE(app.manage(polish_config));
    ASSERT_TRUE(app.manage(std::make_shared<std::shared_ptr<polish_context::PolishContextServices>>(
        std::make_shared<live::QuietPolishServices>())));
    ASSERT_TRUE(app.manage(std::make_shared<voice_context::FrontmostAppState>(
        voice_context::FrontmostAppState{std::move(frontmost)})));
    platform::fake::FakeDeviceSpec spec;
    spec.name = "Mic";
    spec.capture = live::fixture_speech();
    spec.hold_capture = true;  // talks once the turn listens
    mic = mic_host->add_device(spec);
    mic_host->set_default_input("Mic");
    ASSERT_TRUE(app.manage(std::make_shared<voice_input::pipeline_host::AudioPlatformState>(
        voice_input::pipeline_host::AudioPlatformState{kivo_audio::engine::AudioPlatform{mic_host, nullptr}})));
    keyboard = std::make_shared<vt::FakeKeyboardDevices>(*clock, journal);
    vt::prefer(app, vt::ka::preferred_input::Automatic{});
    keyboard->routing = app.try_state<app_settings::AudioInputRoutingState>();
    auto keyboard_state = std::make_shared<vt::ka::KeyboardAudioSubscriptionState>();
    keyboard_state->devices = std::make_shared<live::GatedKeyboard>(keyboard, keyboard_gate);
    ASSERT_TRUE(app.manage(std::move(keyboard_state)));
  }

 protected:
  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  std::shared_ptr<base::rt::ManualClock> stop_clock = std::make_shared<base::rt::ManualClock>();
  base::rt::Runtime rt{base::rt::RuntimeOptions{.worker_threads = 2, .clock = clock}};
  app_lib::testing::TempHome home;
  delivery::test::MainLoopThread main_loop;
  std::shared_ptr<platform::fake::FakeWindows> fake_windows = std::make_shared<platform::fake::FakeWindows>();
  AppHandle app{AppParts{.paths = home.paths(), .paths_error = {},
                         .windows = std::make_shared<PlatformWindowHost>(fake_windows), .runtime = &rt,
                         .main_thread = main_loop.loop()}};

  platform::fake::NowFn now = [c = clock] { return c->now(); };
  std::shared_ptr<platform::fake::FakeDesktopFocus> focus = std::make_shared<platform::fake::FakeDesktopFocus>();
  std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>(now);
  std::shared_ptr<platform::fake::FakeKeyEventPoster> keys = std::make_shared<platform::fake::FakeKeyEventPoster>(now);
  std::shared_ptr<platform::fake::FakeUrlOpener> urls = std::make_shared<platform::fake::FakeUrlOpener>();
  std::shared_ptr<delivery::test::NeighbourRecorder> neighbours = std::make_shared<delivery::test::NeighbourRecorder>();
  std::shared_ptr<Companion> companion = std::make_shared<Companion>();
  // The session manager as the flows reach it; empty: the product's.
  std::shared_ptr<flows::VoiceSessionServices> session_services;
  std::shared_ptr<platform::fake::FakeGlobalShortcuts> shortcuts = std::make_shared<platform::fake::FakeGlobalShortcuts>();
  std::shared_ptr<platform::fake::FakeKeyState> key_state = std::make_shared<platform::fake::FakeKeyState>();
  // The capture layer of the screenshot quick ask: generated images and a scripted window list.
  std::shared_ptr<platform::fake::FakeCaptureImages> capture_images = std::make_shared<platform::fake::FakeCaptureImages>();
  std::shared_ptr<platform::fake::FakeWindowList> window_list = std::make_shared<platform::fake::FakeWindowList>();
  std::shared_ptr<platform::fake::FakeWorkspace> workspace = std::make_shared<platform::fake::FakeWorkspace>();

  std::unique_ptr<live::vt::ScriptedVolcanoServer> volcano;
  std::unique_ptr<base::http::testing::ScriptedServer> chat;
  std::shared_ptr<vt::RecordingHub> hub = std::make_shared<vt::RecordingHub>();
  std::shared_ptr<llm::MurmexAccountState> account = std::make_shared<llm::MurmexAccountState>();
  std::shared_ptr<llm::LlmConfigState> llm_config = std::make_shared<llm::LlmConfigState>(llm::LlmConfig{});
  std::shared_ptr<polish::PolishConfigState> polish_config = std::make_shared<polish::PolishConfigState>();
  std::shared_ptr<platform::fake::FakeAudioHost> mic_host = std::make_shared<platform::fake::FakeAudioHost>();
  std::shared_ptr<platform::fake::FakeAudioDevice> mic;
  std::shared_ptr<vt::KeyboardJournal> journal = std::make_shared<vt::KeyboardJournal>();
  std::shared_ptr<vt::FakeKeyboardDevices> keyboard;
  std::shared_ptr<std::atomic<bool>> keyboard_gate = std::make_shared<std::atomic<bool>>(false);
  base::log::testing::CaptureSink logs;
};

}  // namespace app_lib::shortcut::e2e_test
