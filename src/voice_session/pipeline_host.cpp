// The session's audio host, the system host's session settings, and the two event pumps
// (local host, remote source) with their unbiased waits and ending order.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_session/pipeline_host.h"

#include <random>
#include <utility>

#include "app_lib/voice_session/events.h"
#include "base/check.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/runtime/select.h"
#include "kivo_voice_engine/select_either.h"

namespace app_lib::voice_input::pipeline_host {
namespace {

constexpr base::log::Target kPipelineHostLog{"app_lib::voice_input::pipeline_host"};

namespace command = kivo_voice_pipeline::command;
namespace host_event = kivo_voice_pipeline::local_audio::host_event;

class SessionManagerSink final : public PipelineEventSink {
 public:
  boost::asio::awaitable<void> handle_pipeline_event(PipelineEventContext context, PipelineEvent event) override {
    co_await voice_input::handle_pipeline_event(std::move(context), std::move(event));
  }
  void emit_voice_level(const AppHandle& app, VoiceSurfaceRevision generation,
                        const std::optional<std::string>& client_id, const std::string& source_window,
                        float level) override {
    voice_input::events::emit_voice_level(app, generation, client_id, source_window, level);
  }
};

std::shared_ptr<PipelineEventSink> sink_of(const AppHandle& app) {
  if (auto state = app.try_state<PipelineEventSinkState>(); state && state->sink) return state->sink;
  return session_manager_event_sink();
}

// The handler context of every event of this pump; the polish bookkeeping lives as long
// as the pump.
struct PumpState {
  PipelineEventContext handler_context;
  std::shared_ptr<PipelineEventSink> sink;
};

PumpState make_pump_state(SessionPumpContext context) {
  std::shared_ptr<ActivePolishPipeline> polish;
  if (context.polish) {
    polish = std::make_shared<ActivePolishPipeline>(ActivePolishPipeline::create(context.app, std::move(*context.polish)));
  }
  auto sink = sink_of(context.app);
  PipelineEventContext handler{std::move(context.app),        std::move(context.session_id),
                               context.surface_generation,    std::move(context.client_id),
                               std::move(context.source_window), std::move(context.mode),
                               context.keyword_activation,    context.remote_audio,
                               std::move(polish),             std::move(context.account_token)};
  return PumpState{std::move(handler), std::move(sink)};
}

PipelineEvent error_event(std::string message) {
  return PipelineEvent(kivo_voice_pipeline::event::Error{std::move(message), std::nullopt});
}

}  // namespace

std::shared_ptr<PipelineEventSink> session_manager_event_sink() {
  static const std::shared_ptr<PipelineEventSink> sink = std::make_shared<SessionManagerSink>();
  return sink;
}

// ---- ActiveAudioPipelineHost ----

ActiveAudioPipelineHost::~ActiveAudioPipelineHost() = default;

boost::asio::awaitable<PipelineResult<void>> ActiveAudioPipelineHost::send(PipelineCommand command) const {
  if (const auto* system = std::get_if<System>(&host_)) co_return co_await system->handle.send(std::move(command));
  co_return co_await std::get<External>(host_).handle.send(std::move(command));
}

boost::asio::awaitable<PipelineResult<void>> ActiveAudioPipelineHost::shutdown() const {
  co_return co_await send(PipelineCommand(command::Shutdown{}));
}

base::rt::Receiver<LocalAudioPipelineEvent>& ActiveAudioPipelineHost::events() {
  if (auto* system = std::get_if<System>(&host_)) return system->handle.events();
  return std::get<External>(host_).handle.events();
}

// ---- system host ----

kivo_voice_pipeline::local_audio::LocalAudioPipelineHostConfig system_host_config(
    const AppHandle& app, std::optional<std::string> input_device, std::optional<std::filesystem::path> input_wav_path) {
  kivo_voice_pipeline::local_audio::LocalAudioPipelineHostConfig config;
  config.label = "local";
  config.input_device = std::move(input_device);
  config.input_wav_path = std::move(input_wav_path);
  config.input_sample_rate = 16000;
  config.output_sample_rate = 24000;
  config.enable_mic = true;
  config.enable_playback = false;
  config.enable_level = true;
  config.open_mic = false;
  config.barge_in = false;
  config.noise_suppression = false;
  config.agc = false;
  config.headless = false;
  config.mic_chunk_samples = 512;
  if (auto platform = app.try_state<AudioPlatformState>()) config.platform = platform->platform;
  return config;
}

base::Result<ActiveAudioPipelineHost> create_system_audio_host(const AppHandle& app, PipelineHandle pipeline,
                                                               std::optional<std::string> input_device,
                                                               std::optional<std::filesystem::path> input_wav_path) {
  auto config = system_host_config(app, std::move(input_device), std::move(input_wav_path));
  auto handle =
      kivo_voice_pipeline::local_audio::LocalAudioPipelineHost::spawn(app.runtime(), std::move(pipeline), std::move(config));
  if (!handle) return std::unexpected("start local audio pipeline host: " + handle.error().display());
  return ActiveAudioPipelineHost(ActiveAudioPipelineHost::System{std::move(*handle)});
}

base::Result<ActiveAudioPipelineHost> create_system_audio_host(const AppHandle& app, PipelineHandle pipeline,
                                                               kivo_voice_pipeline::local_audio::HeldCapture held,
                                                               std::optional<std::filesystem::path> input_wav_path) {
  auto config = system_host_config(app, held.config().input_device, std::move(input_wav_path));
  auto handle = kivo_voice_pipeline::local_audio::LocalAudioPipelineHost::spawn(app.runtime(), std::move(pipeline),
                                                                               std::move(config), std::move(held));
  if (!handle) return std::unexpected("start local audio pipeline host: " + handle.error().display());
  return ActiveAudioPipelineHost(ActiveAudioPipelineHost::System{std::move(*handle)});
}

// ---- host pump ----

namespace {

// Forwards one session command; true when the pump goes on.
boost::asio::awaitable<bool> forward_command(PumpState& pump, const ActiveAudioPipelineHost& host,
                                             PipelineCommand command) {
  const bool shutdown = std::holds_alternative<command::Shutdown>(command);
  auto sent = co_await host.send(std::move(command));
  if (!sent) {
    co_await pump.sink->handle_pipeline_event(pump.handler_context, error_event(sent.error().display()));
    co_return false;
  }
  co_return !shutdown;
}

// Delivers one host event; true when the pump goes on.
boost::asio::awaitable<bool> deliver_host_event(PumpState& pump, LocalAudioPipelineEvent event) {
  if (auto* pipeline = std::get_if<host_event::Pipeline>(&event)) {
    co_await pump.sink->handle_pipeline_event(pump.handler_context, std::move(pipeline->event));
    co_return true;
  }
  if (const auto* level = std::get_if<host_event::Level>(&event)) {
    const auto& c = pump.handler_context;
    pump.sink->emit_voice_level(c.app, c.surface_generation, c.client_id, c.source_window, level->level);
    co_return true;
  }
  co_await pump.sink->handle_pipeline_event(pump.handler_context,
                                            error_event(std::get<host_event::Error>(event).message));
  co_return false;
}

// Wakes a stop waiting on the session: its command queue is closed now.
void tell_queue_closed(const AppHandle& app) {
  if (auto slot = app.try_state<VoiceInputManagerSlot>()) slot->notify_changed();
}

}  // namespace

boost::asio::awaitable<void> run_local_audio_event_loop(SessionPumpContext context, ActiveAudioPipelineHost host,
                                                        base::rt::Receiver<PipelineCommand> commands) {
  // Destroyed in reverse order at the end: commands first, then the host, then the context.
  PumpState pump = make_pump_state(std::move(context));
  std::optional<ActiveAudioPipelineHost> owned_host(std::move(host));
  std::optional<base::rt::Receiver<PipelineCommand>> owned_commands(std::move(commands));
  std::minstd_rand rng = kivo_voice_engine::detail::seeded_rng();
  for (;;) {
    auto command_branch = base::rt::when(true, *owned_commands);
    auto event_branch = base::rt::when(true, owned_host->events());
    auto next = co_await kivo_voice_engine::detail::select_either(rng, command_branch, event_branch);
    if (next.index() == 0) {
      auto& command = std::get<0>(next);
      if (!command) {
        (void)co_await owned_host->shutdown();
        break;
      }
      if (!co_await forward_command(pump, *owned_host, std::move(*command))) break;
    } else {
      auto& event = std::get<1>(next);
      if (!event) break;
      if (!co_await deliver_host_event(pump, std::move(*event))) break;
    }
  }
  owned_commands.reset();
  tell_queue_closed(pump.handler_context.app);
  owned_host.reset();
}

void spawn_local_audio_event_loop(SessionPumpContext context, ActiveAudioPipelineHost host,
                                  base::rt::Receiver<PipelineCommand> commands) {
  base::rt::Runtime& runtime = context.app.runtime();
  (void)runtime.spawn(run_local_audio_event_loop(std::move(context), std::move(host), std::move(commands)));
}

// ---- remote-source pump ----

namespace {
// Copies the pipeline's events into `sink` until either side ends.
boost::asio::awaitable<void> relay_pipeline_events(PipelineHandle* source, base::rt::Sender<PipelineEvent> sink) {
  for (;;) {
    auto event = co_await source->next_event();
    if (!event) co_return;
    if (!co_await sink.send(std::move(*event))) co_return;
  }
}
}  // namespace

boost::asio::awaitable<void> run_dictation_pipeline_host(SessionPumpContext context, PipelineHandle pipeline,
                                                         base::rt::Receiver<PipelineCommand> commands) {
  PumpState pump = make_pump_state(std::move(context));
  std::optional<base::rt::Receiver<PipelineCommand>> owned_commands(std::move(commands));
  std::optional<PipelineHandle> owned_pipeline(std::move(pipeline));
  std::minstd_rand rng = kivo_voice_engine::detail::seeded_rng();
  // The pipeline's events are read through a relay so both waits are select branches.
  auto [relay_tx, relay_rx] = base::rt::channel<PipelineEvent>(1);
  auto relay = pump.handler_context.app.runtime().spawn(relay_pipeline_events(&*owned_pipeline, std::move(relay_tx)));
  for (;;) {
    auto command_branch = base::rt::when(true, *owned_commands);
    auto event_branch = base::rt::when(true, relay_rx);
    auto next = co_await kivo_voice_engine::detail::select_either(rng, command_branch, event_branch);
    if (next.index() == 0) {
      auto& command = std::get<0>(next);
      if (!command) {
        (void)co_await owned_pipeline->send(PipelineCommand(command::Shutdown{}));
        break;
      }
      const bool shutdown = std::holds_alternative<command::Shutdown>(*command);
      auto sent = co_await owned_pipeline->send(std::move(*command));
      if (!sent) {
        co_await pump.sink->handle_pipeline_event(pump.handler_context, error_event(sent.error().display()));
        continue;
      }
      if (shutdown) break;
    } else {
      auto& event = std::get<1>(next);
      if (!event) break;
      co_await pump.sink->handle_pipeline_event(pump.handler_context, std::move(*event));
    }
  }
  relay_rx.close();
  relay.abort();
  (void)co_await relay.join();
  owned_pipeline.reset();
  owned_commands.reset();
  tell_queue_closed(pump.handler_context.app);
}

void spawn_dictation_pipeline_host(SessionPumpContext context, PipelineHandle pipeline,
                                   base::rt::Receiver<PipelineCommand> commands) {
  base::rt::Runtime& runtime = context.app.runtime();
  (void)runtime.spawn(run_dictation_pipeline_host(std::move(context), std::move(pipeline), std::move(commands)));
}

}  // namespace app_lib::voice_input::pipeline_host
