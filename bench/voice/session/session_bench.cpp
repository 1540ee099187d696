// A client voice session started and stopped again and again on the real pipeline: the
// scripted Volcano server on loopback (wss with a test CA, reached through the normalised cloud
// voice settings with an account token), the system-microphone host on a fresh fake
// capture device per run playing speech (the engine fixture when built, a tone
// otherwise), real time throughout.
//
// Figures: start_p50_ms / start_p95_ms, the call to start_voice_input_internal until it
// returns the session id; stop_p50_ms / stop_p95_ms, the call to
// stop_voice_input_core_with_metadata until it returns with the server's final (the stop
// polls every 50 ms, so that pause bounds the figure from below once the final is late).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app_lib/app_handle.h"
#include "app_lib/cloud_voice/module.h"
#include "app_lib/cloud_voice/runtime.h"
#include "app_lib/db.h"
#include "app_lib/delivery/neighbours.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/delivery/services.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/llm/account.h"
#include "app_lib/llm/config.h"
#include "app_lib/murmex_devices/devices.h"
#include "app_lib/platform_window_host.h"
#include "app_lib/polish/polish_context/context.h"
#include "app_lib/polish/storage.h"
#include "app_lib/startup_service.h"
#include "app_lib/transport/event_bus.h"
#include "app_lib/app_settings.h"
#include "app_lib/voice_session/keyboard_audio.h"
#include "app_lib/voice_session/latency.h"
#include "app_lib/voice_session/neighbours.h"
#include "app_lib/voice_session/pipeline_host.h"
#include "app_lib/voice_session/recognition_context.h"
#include "app_lib/voice_session/session.h"
#include "app_lib/voice_session/state.h"
#include "app_lib/voice_session/stop.h"
#include "base/env.h"
#include "base/paths.h"
#include "base/runtime/runtime.h"
#include "base/http/testing/test_pki.h"
#include "kivo_voice_provider/testing/volcano_server.h"
#include "platform/fake/audio_devices.h"
#include "platform/fake/desktop_input.h"
#include "platform/fake/windows.h"

namespace {

namespace vi = app_lib::voice_input;
namespace vt = kivo_voice_provider::testing;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 25;
constexpr const char* kFinal = "open the build log";

std::vector<float> speech() {
  if (auto wav = platform::fake::read_wav(std::string(MURMEX_SESSION_BENCH_FIXTURES) + "/speech_16k_mono.wav");
      wav && wav->sample_rate == 16000 && wav->channels == 1 && !wav->samples.empty()) {
    wav->samples.resize(std::min<std::size_t>(wav->samples.size(), 24000));
    return wav->samples;
  }
  std::vector<float> tone(24000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 200.0 * static_cast<double>(i) / 16000.0));
  }
  return tone;
}

// Nothing focused, no selection.
class QuietPolishServices final : public app_lib::polish_context::PolishContextServices {
 public:
  std::optional<app_lib::voice_input::DeliveryProfileContext> select_delivery_profile_for_app(
      const app_lib::AppHandle&, const std::optional<app_lib::voice_input::FocusedAppProfileContext>&) override {
    return std::nullopt;
  }
  base::Result<app_lib::voice_input::FocusedAppProfileContext> current_app_excluding_current_process() override {
    return std::unexpected(std::string("nothing focused"));
  }
  base::Result<std::string> current_text_selection() override { return std::unexpected(std::string("none")); }
};

class NoBacklight final : public app_lib::delivery::KeyboardManagementServices {
 public:
  void apply_idle_backlight_after_voice_flow_exit(const app_lib::AppHandle&, vi::VoiceSurfaceRevision) override {}
};

// Waits in short real-time slices until `done` or `limit` passes.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  const auto give_up = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

void BM_ClientSessionStartStop(benchmark::State& state) {
  // The endpoint must be https: a test CA, trusted through SSL_CERT_FILE.
  auto pki = base::http::testing::make_test_pki();
  if (!pki) {
    state.SkipWithError(pki.error().c_str());
    return;
  }
  const auto ca = std::filesystem::temp_directory_path() / ("murmex-session-bench-ca-" + std::to_string(::getpid()));
  if (!base::http::testing::write_text_file(ca, pki->ca.cert_pem)) {
    state.SkipWithError("cannot write the test CA");
    return;
  }
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  auto server = vt::ScriptedVolcanoServer::start(
      {.tls = base::http::testing::ServerTls{pki->server.cert_pem, pki->server.key_pem}, .refuse_status = std::nullopt});
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  auto volcano = std::move(*server);
  volcano->set_script({vt::WaitLast{},
                       vt::SendBinary{vt::full_response_frame(
                           R"({"result":{"utterances":[{"text":"open the build log","definite":true}]}})", 2)},
                       vt::SendClose{}});

  const auto home = std::filesystem::temp_directory_path() / ("murmex-session-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  {
    base::rt::Runtime rt{base::rt::RuntimeOptions{.worker_threads = 2}};
    auto windows = std::make_shared<platform::fake::FakeWindows>();
    app_lib::AppHandle app{app_lib::AppParts{.paths = base::Paths::rooted_at(home), .paths_error = {},
                                             .windows = std::make_shared<app_lib::PlatformWindowHost>(windows),
                                             .runtime = &rt, .main_thread = nullptr}};
    auto services = std::make_shared<app_lib::delivery::DeliveryServices>();
    services->keyboard = std::make_shared<NoBacklight>();
    app_lib::delivery::install_delivery_services(services);

    (void)app.manage(std::make_shared<vi::VoiceInputManagerSlot>());
    (void)app.manage(std::make_shared<vi::VoiceEngineStatusState>());
    (void)app.manage(std::make_shared<app_lib::voice_latency::VoiceLatencyTraces>());
    (void)app.manage(std::make_shared<vi::EventBus>(vi::EventBus{app_lib::transport::voice_client_hub(app)}));
    (void)app.manage(std::make_shared<vi::VoiceResultDeliveryState>(
        vi::VoiceResultDeliveryState{vi::delivery_module_result_delivery()}));
    (void)app.manage(std::make_shared<app_lib::db::AppSqlitePoolState>());
    (void)app.manage(std::make_shared<app_lib::startup_service::StartupServiceRegistry>());
    (void)app.manage(std::make_shared<app_lib::ipc::CommandTable>());
    vi::manager_slot(app).manager.emplace();
    vi::engine_status_state(app).status = vi::VoiceEngineStatus::ready();
    // The client is registered on the bus as a page window's is: a start of a client that
    // is not there installs nothing.
    const std::string client_id = app_lib::transport::event_bus(app)->register_ipc_window("main", "main").client_id;

    const auto env =
        base::map_env({{"MURMEX_VOICE_BASE_URL", "https://127.0.0.1:" + std::to_string(volcano->port())}});
    (void)app.manage(std::make_shared<app_lib::cloud_voice::CloudVoiceConfigState>(
        app_lib::cloud_voice::with_canonical_murmex_profile(app_lib::cloud_voice::CloudVoiceConfig{}, env)));
    (void)app.manage(std::make_shared<app_lib::cloud_voice::CloudVoiceRuntime>(
        app_lib::cloud_voice::CloudVoiceRuntime{nullptr, env}));
    auto account = std::make_shared<app_lib::llm::MurmexAccountState>();
    account->set_access_token(std::string("bench-token"));
    (void)app.manage(account);
    (void)app.manage(std::make_shared<app_lib::llm::LlmConfigState>(app_lib::llm::LlmConfig{}));
    (void)app.manage(std::make_shared<app_lib::polish::PolishConfigState>());
    (void)app.manage(std::make_shared<std::shared_ptr<app_lib::polish_context::PolishContextServices>>(
        std::make_shared<QuietPolishServices>()));
    (void)app.manage(std::make_shared<app_lib::voice_context::FrontmostAppState>(
        app_lib::voice_context::FrontmostAppState{std::make_shared<platform::fake::FakeDesktopFocus>()}));
    auto mic_host = std::make_shared<platform::fake::FakeAudioHost>();
    (void)app.manage(std::make_shared<vi::pipeline_host::AudioPlatformState>(
        vi::pipeline_host::AudioPlatformState{kivo_audio::engine::AudioPlatform{mic_host, nullptr}}));
    // The audio route reads the preferred input from the settings store; routing counts as
    // done (no keyboard found), so the system microphone serves every start.
    auto routing = std::make_shared<app_lib::app_settings::AudioInputRoutingState>();
    routing->initialized = true;
    (void)app.manage(routing);
    app_lib::murmex_devices::manage_murmex_devices(app);

    const std::vector<float> samples = speech();
    std::vector<double> start_ms;
    std::vector<double> stop_ms;
    std::size_t sessions = 0;
    for (auto _ : state) {
      for (int run = 0; run < kRuns; ++run) {
        platform::fake::FakeDeviceSpec spec;
        spec.name = "Mic " + std::to_string(sessions);
        spec.capture = samples;
        spec.hold_capture = true;  // talks once the turn listens
        auto mic = mic_host->add_device(spec);
        mic_host->set_default_input(spec.name);
        const std::size_t frames_before = volcano->frames().size();

        vi::VoiceStartRequest request;
        request.client_id = client_id;
        request.source_window = "main";
        const auto started_at = Clock::now();
        auto started = rt.block_on(vi::start_voice_input_internal(app, vi::manager_slot(app), std::move(request)));
        const auto started_done = Clock::now();
        if (!started) {
          state.SkipWithError(("start: " + started.error().into_message()).c_str());
          break;
        }
        ++sessions;
        const auto listening = [&] {
          std::size_t n = 0;
          for (const auto& e : windows->emitted()) n += e.event == "voice-input-started" ? 1 : 0;
          return n >= sessions;
        };
        if (!wait_until(listening, std::chrono::seconds(10))) {
          state.SkipWithError("the turn never listened");
          break;
        }
        mic->release_capture();
        if (!wait_until([&] { return volcano->frames().size() >= frames_before + 6; }, std::chrono::seconds(10))) {
          state.SkipWithError("no audio reached the server");
          break;
        }

        const auto stop_at = Clock::now();
        auto stopped = rt.block_on(vi::stop_voice_input_core_with_metadata(
            vi::manager_slot(app), app, client_id, "main", std::nullopt, vi::VoiceStopReason::PttRelease));
        const auto stop_done = Clock::now();
        if (!stopped || stopped->text != kFinal) {
          state.SkipWithError(stopped ? "stop: unexpected text" : ("stop: " + stopped.error().into_message()).c_str());
          break;
        }
        stopped->pipeline_handle.reset();  // the pipeline ends with its last sender
        start_ms.push_back(std::chrono::duration<double, std::milli>(started_done - started_at).count());
        stop_ms.push_back(std::chrono::duration<double, std::milli>(stop_done - stop_at).count());
        if (!volcano->wait_for_ended(sessions, std::chrono::seconds(10)) ||
            !wait_until([&] { return !mic->playing(); }, std::chrono::seconds(10))) {
          state.SkipWithError("the session did not end");
          break;
        }
      }
    }
    state.counters["sessions"] = static_cast<double>(start_ms.size());
    state.counters["start_p50_ms"] = percentile(start_ms, 0.50);
    state.counters["start_p95_ms"] = percentile(start_ms, 0.95);
    state.counters["stop_p50_ms"] = percentile(stop_ms, 0.50);
    state.counters["stop_p95_ms"] = percentile(stop_ms, 0.95);
    rt.shutdown();
    // The keyboard's device management holds the handle, and so the managed state that
    // holds it: let go of it, as an application's exit lets go of its state.
    vi::keyboard_audio::subscription_state(app).devices.reset();
    app_lib::delivery::install_delivery_services(nullptr);
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  std::filesystem::remove(ca, ignored);
}

}  // namespace

BENCHMARK(BM_ClientSessionStartStop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
