// The shortcut action flows with instant neighbours: the real shortcut runtime, decision
// hand-over, start / stop flows and delivery, a voice session stand-in whose start and stop
// answer at once, and the fake focused input (clipboard, key poster, focus) with a real
// main loop. One iteration is one dictation: a tap of a short-press voice-input action
// starts it, a second tap stops it and the text is pasted.
//
// Figures per run (µs, p50 / p99 over the iterations):
//   start_*: from the start decision entering ProcessDecisionHandler::handle_process_decision
//            to the session stand-in's start call (start_voice_input_internal's place);
//   stop_*:  from the stop decision entering the handler to the paste key reaching the
//            focused input (deliver_voice_session_text's target step; the restore pause
//            after it runs on the manual clock and is not counted).
// Logging runs at error, so the flows' info lines and the expected warning of the skipped
// reactivation cost nothing here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../../src/tests/no_companion.h"
#include "app_lib/db.h"
#include "app_lib/delivery/focused_input.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/services.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/murmex_devices/devices.h"
#include "app_lib/platform_window_host.h"
#include "app_lib/run.h"
#include "app_lib/session_location/module.h"
#include "app_lib/shortcut/action_flows.h"
#include "app_lib/shortcut/completion_continuation.h"
#include "app_lib/shortcut/floater_terminal.h"
#include "app_lib/shortcut/flow_services.h"
#include "app_lib/shortcut/start_flow.h"
#include "app_lib/shortcut_core/registry.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/startup_service.h"
#include "app_lib/voice_session/keyboard_audio.h"
#include "app_lib/voice_session/module.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "platform/fake/desktop_input.h"
#include "platform/fake/main_loop_thread.h"
#include "platform/fake/shortcuts.h"
#include "platform/fake/windows.h"
#include "platform/main_thread.h"
#include "bench_waits.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace sc = app_lib::shortcut;
namespace vi = app_lib::voice_input;
using app_lib::AppHandle;
using app_lib::delivery::DeliveryOperationReceipt;

constexpr const char* kAction = "dictate";
constexpr const char* kText = "open the build log";

// The voice session manager answering at once: a start makes the session active, a stop
// takes the delivery lease as the manager does and answers the text. Stamps the start.
class InstantSession final : public sc::flows::VoiceSessionServices {
 public:
  std::atomic<bool> started{false};
  Clock::time_point started_at{};

  boost::asio::awaitable<std::optional<sc::flows::ActiveSessionView>> active_session(AppHandle) override {
    std::lock_guard lock(mu_);
    co_return active_;
  }
  boost::asio::awaitable<vi::ShortcutVoiceStartAdmission> admit(DeliveryOperationReceipt, AppHandle, std::string) override {
    co_return vi::ShortcutVoiceStartAdmission::NoActiveSession;
  }
  boost::asio::awaitable<base::Status> ensure_voice_engine_ready(AppHandle) override { co_return base::Status{}; }
  boost::asio::awaitable<vi::VoiceStartResult> start(AppHandle, vi::VoiceStartRequest request) override {
    const auto at = Clock::now();
    {
      std::lock_guard lock(mu_);
      active_ = sc::flows::ActiveSessionView{request.existing_surface_generation};
      receipt_ = request.receipt;
    }
    started_at = at;
    started.store(true, std::memory_order_release);
    co_return std::string("session-1");
  }
  boost::asio::awaitable<vi::StopResult> stop(AppHandle, std::string, std::optional<sc::VoiceSurfaceRevision>) override {
    DeliveryOperationReceipt receipt;
    {
      std::lock_guard lock(mu_);
      active_.reset();
      receipt = receipt_;
    }
    auto [lease, owned] = app_lib::delivery::take_active_delivery_target_lease(receipt);
    vi::StoppedVoiceInput stopped;
    stopped.receipt = owned;
    stopped.surface_revision = owned.surface_generation;
    stopped.text = kText;
    stopped.asr_text = kText;
    stopped.delivery_target_lease = std::move(lease);
    co_return stopped;
  }
  boost::asio::awaitable<base::Result<vi::CancelledVoiceInput>> cancel(AppHandle, std::string,
                                                                       std::optional<sc::VoiceSurfaceRevision>) override {
    co_return base::fail("cancel", "not part of the bench");
  }
  boost::asio::awaitable<sc::flows::PolishCommitResult> commit_auto_polish(
      AppHandle, std::string, std::optional<sc::VoiceSurfaceRevision>) override {
    co_return std::nullopt;
  }
  void emit_mark(const AppHandle&, std::string_view, std::string_view, std::optional<base::json::Value>) override {}

 private:
  std::mutex mu_;
  std::optional<sc::flows::ActiveSessionView> active_;
  DeliveryOperationReceipt receipt_;
};

// The floater's window, shown and hidden without a trace.
class SilentCompanion final : public sc::floater_terminal::CompanionWindow {
 public:
  void show_floater_for_voice_surface(const AppHandle&, sc::VoiceSurfaceRevision) override {}
  void hide_floater_for_voice_surface(const AppHandle&, sc::VoiceSurfaceRevision) override {}
};

using platform::fake::MainLoopThread;

// The application as the product wires it, with the stand-in session and desktop fakes.
struct Bench {
  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>();
  base::rt::Runtime rt{base::rt::RuntimeOptions{.worker_threads = 2, .clock = clock}};
  std::filesystem::path home = std::filesystem::temp_directory_path() /
                               ("murmex-shortcut-bench-" + std::to_string(::getpid()));
  MainLoopThread main_loop;
  std::shared_ptr<platform::fake::FakeWindows> windows = std::make_shared<platform::fake::FakeWindows>();
  AppHandle app{app_lib::AppParts{.paths = base::Paths::rooted_at(home), .paths_error = {},
                                  .windows = std::make_shared<app_lib::PlatformWindowHost>(windows), .runtime = &rt,
                                  .main_thread = main_loop.loop()}};
  std::shared_ptr<platform::fake::FakeDesktopFocus> focus = std::make_shared<platform::fake::FakeDesktopFocus>();
  std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>();
  std::shared_ptr<platform::fake::FakeKeyEventPoster> keys = std::make_shared<platform::fake::FakeKeyEventPoster>();
  std::shared_ptr<InstantSession> session = std::make_shared<InstantSession>();

  Bench() {
    std::filesystem::create_directories(home);
    focus->set_own_process_id(7);
    const platform::FocusedApp edit{"macOS", "com.apple.TextEdit", "/Applications/TextEdit.app/TextEdit", "TextEdit", 42};
    focus->set_focus(platform::TextInputFocusSnapshot{edit, 42, true, "AXTextArea", std::nullopt, std::nullopt});
    // No reactivation pause: the paste follows the stop at once.
    focus->set_activation_result(std::unexpected(platform::FocusError{false, "TextEdit is already frontmost"}));

    app.manage(std::make_shared<app_lib::ipc::CommandTable>());
    app.manage(std::make_shared<app_lib::startup_service::StartupServiceRegistry>());
    app.manage(std::make_shared<app_lib::SetupSteps>());
    app.manage(std::make_shared<app_lib::ExitHooks>());
    app.manage(std::make_shared<app_lib::db::AppSqlitePoolState>());
    app_lib::delivery::testing::reset_delivery_runtime();

    app_lib::AppOptions options;
    app_lib::delivery::DeliveryServices parts;
    parts.focus = focus;
    parts.clipboard = clipboard;
    parts.keys = keys;
    parts.urls = std::make_shared<platform::fake::FakeUrlOpener>();
    parts.action_flows = sc::floater_terminal::shortcut_action_flow_services();
    parts.sessions = app_lib::session_location::session_delivery_services();
    parts.main_thread_wait_limit = 5s;
    parts.companion = std::make_shared<app_lib::testing::NoCompanionWindowServices>();
    app_lib::delivery::register_delivery_module(options, std::move(parts));
    // The keyboard microphone's state over this machine's keyboards, as `murmex` has it.
    options.modules.push_back([](const AppHandle& started) { app_lib::murmex_devices::manage_murmex_devices(started); });
    vi::register_voice_session_module(options);
    sc::register_shortcut_module(options, sc::ShortcutPlatform{std::make_shared<platform::fake::FakeGlobalShortcuts>(),
                                                               std::make_shared<platform::fake::FakeKeyState>(), false});
    sc::register_shortcut_targets_module(options, std::make_shared<SilentCompanion>());
    sc::register_pre_actions_module(options);
    sc::register_shortcut_flows_module(options, session);
    sc::register_shortcut_start_module(options);
    sc::action_flows::register_shortcut_action_flows_module(options);
    for (const auto& install : options.modules) install(app);

    auto made = sc::new_workflow(kAction, "F18", sc::VoiceShortcutActivationMode::ShortPress, {sc::VoiceInputTarget{}});
    if (!made) base::panic("bench action: " + made.error());
    app.state<sc::ShortcutActionsState>().replace({*made});
    if (auto registered = sc::register_all_shortcuts(app); !registered) base::panic(registered.error());
  }
  ~Bench() {
    app.state<app_lib::ExitHooks>().run(app);
    rt.shutdown();
    // The keyboard's device management holds the handle, and so the managed state that
    // holds it: let go of it, as an application's exit lets go of its state.
    vi::keyboard_audio::subscription_state(app).devices.reset();
    sc::install_shortcut_runtime(nullptr);
    app_lib::delivery::install_delivery_services(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }

  // A tap of the action as the runtime hands it over: the decision, then the handler.
  Clock::time_point decide() {
    auto& runtime = app.state<sc::ShortcutRuntime>();
    const auto decision =
        runtime.handle_gesture({sc::GestureKind::Tap, kAction, sc::VoiceShortcutActivationMode::ShortPress});
    std::optional<sc::VoiceSurfaceRevision> surface;
    if (auto process = runtime.process()) surface = process->surface;
    const auto at = Clock::now();
    app.state<sc::ActionFlowsSlot>().handle_process_decision(decision, decision.token, surface);
    return at;
  }

  // The key-down of the paste's V, once posted.
  std::optional<Clock::time_point> paste_posted(std::size_t from) const {
    const auto posted = keys->posted();
    for (std::size_t i = from; i < posted.size(); ++i) {
      if (posted[i].event.code == app_lib::delivery::kVKeyCode && posted[i].event.down) return posted[i].at;
    }
    return std::nullopt;
  }
};

void spin_until_done(auto done) { shortcut_bench::spin_until(done, "shortcut bench: a flow did not finish"); }
using shortcut_bench::percentile;

void BM_ShortcutDictation(benchmark::State& state) {
  base::log::set_level(base::log::Level::error);
  Bench bench;
  std::vector<double> start_us, stop_us;
  for (auto _ : state) {
    bench.session->started.store(false);
    const auto started = bench.decide();
    spin_until_done([&] { return bench.session->started.load(std::memory_order_acquire); });
    start_us.push_back(std::chrono::duration<double, std::micro>(bench.session->started_at - started).count());

    const std::size_t before = bench.keys->posted().size();
    const auto stopped = bench.decide();
    std::optional<Clock::time_point> pasted;
    spin_until_done([&] { return (pasted = bench.paste_posted(before)).has_value(); });
    stop_us.push_back(std::chrono::duration<double, std::micro>(*pasted - stopped).count());

    // The restore pause and the Return run on the manual clock; the gate ends after them.
    spin_until_done([&] {
      if (!sc::current_shortcut_gate_token()) return true;
      if (bench.clock->pending() > 0) bench.clock->advance(100ms);
      return false;
    });
  }
  state.counters["start_p50_us"] = percentile(start_us, 0.50);
  state.counters["start_p99_us"] = percentile(start_us, 0.99);
  state.counters["stop_p50_us"] = percentile(stop_us, 0.50);
  state.counters["stop_p99_us"] = percentile(stop_us, 0.99);
}
BENCHMARK(BM_ShortcutDictation)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
