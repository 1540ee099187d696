// The recognition engine task: the per-session and reusable provider bridges and the
// provider construction for each recognition configuration.
#include "kivo_voice_engine/asr.h"

#include <random>
#include <utility>

#include "base/check.h"
#include "base/log.h"
#include "kivo_voice_engine/select_either.h"
#include "kivo_voice_provider/cloud_vendor.h"
#include "kivo_voice_provider/volcengine/ws_asr.h"

namespace kivo_voice_engine::asr {

namespace {

constexpr base::log::Target kAsrLog{"kivo_voice_engine::asr"};

namespace asio = boost::asio;
namespace pv = kivo_voice_provider;

// Audio between the engine and a provider stream: 64 sample lists.
constexpr std::size_t kProviderAudioCapacity = 64;

using StreamTask = base::rt::JoinHandle<pv::ProviderResult<void>>;

// The cloud client of `cloud.vendor`; a vendor outside the table is a programming error.
[[nodiscard]] ProviderPtr cloud_provider(const CloudAsrConfig& cloud) {
  auto provider = pv::cloud_vendor::make_cloud_provider({.vendor = cloud.vendor,
                                                         .base_url = cloud.base_url,
                                                         .api_key = cloud.api_key,
                                                         .model = cloud.model,
                                                         .language = cloud.language,
                                                         .proxy = cloud.proxy,
                                                         .sample_rate = cloud.sample_rate});
  if (!provider) base::panic("unsupported cloud ASR vendor: " + cloud.vendor);
  return provider;
}

[[nodiscard]] pv::StreamingAsrOptions options_from(const EngineContext& context) {
  pv::StreamingAsrOptions options;
  options.context_text_hints = context.text_hints;
  options.hotwords = context.hotwords;
  return options;
}

// Keeps the provider alive for as long as its stream runs.
asio::awaitable<pv::ProviderResult<void>> run_stream(ProviderPtr provider, pv::traits::AudioReceiver audio,
                                                      pv::traits::EventSender events, pv::StreamingAsrOptions options) {
  co_return co_await provider->recognize_streaming(std::move(audio), std::move(events), std::move(options));
}

void send_event(const EventSender& events, AsrEvent event) { (void)events.send(std::move(event)); }

void apply_context(EngineContext& context, asr_command::UpdateContext& update) {
  context = update.context ? std::move(*update.context) : EngineContext{};
}

asio::awaitable<void> shutdown_provider(const ProviderPtr& provider) {
  auto result = co_await provider->shutdown();
  if (!result) kAsrLog.warn("ASR provider shutdown error: {}", result.error().display());
}

// One open provider stream with its queues.
struct OpenStream {
  std::optional<base::rt::Sender<pv::AudioChunk>> audio;
  base::rt::Receiver<pv::AsrStreamEvent> events;
  StreamTask task;
};

[[nodiscard]] OpenStream open_stream(base::rt::Runtime& runtime, const ProviderPtr& provider,
                                     const EngineContext& context) {
  auto [audio_tx, audio_rx] = base::rt::channel<pv::AudioChunk>(kProviderAudioCapacity);
  auto [stream_tx, stream_rx] = base::rt::unbounded_channel<pv::AsrStreamEvent>();
  StreamTask task = runtime.spawn(run_stream(provider, std::move(audio_rx), std::move(stream_tx), options_from(context)));
  return OpenStream{std::move(audio_tx), std::move(stream_rx), std::move(task)};
}

// The failure of a finished stream as the engine reports it, logged at error level.
[[nodiscard]] std::optional<AsrError> stream_failure(const base::rt::JoinResult<pv::ProviderResult<void>>& outcome) {
  if (!outcome) {
    kAsrLog.error("ASR provider task panicked: {}", outcome.error().message);
    return AsrError{"task panic: " + outcome.error().message};
  }
  if (!*outcome) {
    const std::string text = outcome->error().display();
    kAsrLog.error("ASR provider error: {}", text);
    return AsrError{text};
  }
  return std::nullopt;
}

// Runs one recognition session from StartTurn; false when the engine must shut down.
asio::awaitable<bool> run_session(base::rt::Runtime& runtime, const ProviderPtr& provider, CommandReceiver& commands,
                                  const EventSender& events, EngineContext& context, std::minstd_rand& rng) {
  OpenStream stream = open_stream(runtime, provider, context);
  bool stream_open = true;
  for (;;) {
    auto command_branch = base::rt::when(true, commands);
    auto stream_branch = base::rt::when(stream_open, stream.events);
    auto next = co_await detail::select_either(rng, command_branch, stream_branch);
    if (next.index() == 1) {
      auto& item = std::get<1>(next);
      if (item) {
        forward_asr_stream_event(std::move(*item), events);
      } else {
        stream_open = false;
      }
      continue;
    }
    auto& command = std::get<0>(next);
    if (!command || std::holds_alternative<asr_command::Cancel>(*command)) {
      stream.audio.reset();
      auto ignored = co_await stream.task.join();
      (void)ignored;
      co_return false;
    }
    if (auto* audio = std::get_if<asr_command::Audio>(&*command)) {
      if (stream.audio) {
        auto sent = co_await stream.audio->send(std::move(audio->samples));
        (void)sent;  // a provider that stopped reading loses the audio
      }
    } else if (auto* update = std::get_if<asr_command::UpdateContext>(&*command)) {
      apply_context(context, *update);
    } else if (auto* hotwords = std::get_if<asr_command::UpdateHotwords>(&*command)) {
      context.hotwords = std::move(hotwords->hotwords);
    } else if (std::holds_alternative<asr_command::Commit>(*command)) {
      break;
    }
    // StartTurn: a session is already open.
  }
  stream.audio.reset();
  if (stream_open) {
    while (auto item = co_await stream.events.recv()) forward_asr_stream_event(std::move(*item), events);
  }
  auto outcome = co_await stream.task.join();
  if (auto failure = stream_failure(outcome)) send_event(events, asr_event::Error{std::move(*failure)});
  send_event(events, asr_event::SessionEnded{});
  kAsrLog.info("ASR session ended");
  co_return true;
}

asio::awaitable<void> per_session_bridge(base::rt::Runtime* runtime, ProviderPtr provider, CommandReceiver commands,
                                         EventSender events) {
  EngineContext context;
  std::minstd_rand rng = detail::seeded_rng();
  for (;;) {
    auto command = co_await commands.recv();
    if (!command || std::holds_alternative<asr_command::Cancel>(*command)) break;
    if (std::holds_alternative<asr_command::StartTurn>(*command)) {
      const bool go_on = co_await run_session(*runtime, provider, commands, events, context, rng);
      if (!go_on) break;
    } else if (auto* update = std::get_if<asr_command::UpdateContext>(&*command)) {
      apply_context(context, *update);
    } else if (auto* hotwords = std::get_if<asr_command::UpdateHotwords>(&*command)) {
      context.hotwords = std::move(hotwords->hotwords);
    }
    // Audio and Commit without a session have nothing to act on.
  }
  co_await shutdown_provider(provider);
}

// The reusable bridge's stream, closed with the provider's shutdown.
asio::awaitable<void> close_reusable(std::optional<OpenStream>& stream, const ProviderPtr& provider) {
  if (stream) {
    OpenStream taken = std::move(*stream);
    stream.reset();
    taken.audio.reset();
    auto outcome = co_await taken.task.join();
    if (!outcome) {
      kAsrLog.warn("ASR provider reusable stream task panic: {}", outcome.error().message);
    } else if (!*outcome) {
      kAsrLog.warn("ASR provider reusable stream close error: {}", outcome->error().display());
    }
  }
  co_await shutdown_provider(provider);
}

asio::awaitable<void> reusable_bridge(base::rt::Runtime* runtime, ProviderPtr provider, CommandReceiver commands,
                                      EventSender events) {
  EngineContext context;
  std::minstd_rand rng = detail::seeded_rng();
  std::optional<OpenStream> stream;
  bool session_active = false;
  bool context_changed = false;
  for (;;) {
    std::optional<std::optional<AsrCommand>> command;
    if (stream) {
      auto command_branch = base::rt::when(true, commands);
      auto stream_branch = base::rt::when(true, stream->events);
      auto next = co_await detail::select_either(rng, command_branch, stream_branch);
      if (next.index() == 1) {
        auto& item = std::get<1>(next);
        if (item) {
          if (session_active) forward_asr_stream_event(std::move(*item), events);
          continue;
        }
        // The stream ended by itself.
        OpenStream ended = std::move(*stream);
        stream.reset();
        auto outcome = co_await ended.task.join();
        auto failure = stream_failure(outcome);
        if (session_active) {
          if (failure) send_event(events, asr_event::Error{std::move(*failure)});
          send_event(events, asr_event::SessionEnded{});
        }
        session_active = false;
        continue;
      }
      command.emplace(std::move(std::get<0>(next)));
    } else {
      command.emplace(co_await commands.recv());
    }
    auto& cmd = *command;
    if (!cmd || std::holds_alternative<asr_command::Cancel>(*cmd)) {
      co_await close_reusable(stream, provider);
      co_return;
    }
    if (std::holds_alternative<asr_command::StartTurn>(*cmd)) {
      if (context_changed) {
        co_await close_reusable(stream, provider);
        context_changed = false;
      }
      if (!stream) stream = open_stream(*runtime, provider, context);
      session_active = true;
    } else if (auto* audio = std::get_if<asr_command::Audio>(&*cmd)) {
      if (!session_active) continue;
      if (!stream) stream = open_stream(*runtime, provider, context);
      if (stream->audio) {
        auto sent = co_await stream->audio->send(std::move(audio->samples));
        (void)sent;
      }
    } else if (std::holds_alternative<asr_command::Commit>(*cmd)) {
      session_active = false;
      send_event(events, asr_event::SessionEnded{});
      kAsrLog.info("ASR logical session ended");
    } else {
      if (auto* update = std::get_if<asr_command::UpdateContext>(&*cmd)) {
        apply_context(context, *update);
      } else if (auto* hotwords = std::get_if<asr_command::UpdateHotwords>(&*cmd)) {
        context.hotwords = std::move(hotwords->hotwords);
      }
      if (session_active) {
        context_changed = true;
      } else {
        co_await close_reusable(stream, provider);
      }
    }
  }
}

}  // namespace

ProviderPtr make_provider(const AsrConfig& config) {
  if (const auto* volcano = std::get_if<VolcanoAsrConfig>(&config.value)) {
    return std::make_shared<pv::VolcengineWsAsr>(*volcano);
  }
  if (config.is<ParaformerAsrConfig>()) base::panic("Paraformer ASR requires the 'onnx' feature");
  if (config.is<StreamingAsrConfig>()) base::panic("Streaming ASR requires the 'onnx' feature");
  if (config.is<BraskenAsrConfig>()) base::panic("Brasken ASR requires the 'brasken' feature");
  return cloud_provider(std::get<CloudAsrConfig>(config.value));
}

EngineTask spawn_asr(base::rt::Runtime& runtime, const AsrConfig& config, CommandReceiver commands,
                     EventSender events) {
  return spawn_asr_from_provider(runtime, make_provider(config), std::move(commands), std::move(events));
}

EngineTask spawn_asr_from_provider(base::rt::Runtime& runtime, ProviderPtr provider, CommandReceiver commands,
                                   EventSender events) {
  if (provider->connection_mode() != pv::AsrConnectionMode::PerSession) {
    return spawn_reusable_asr_from_provider(runtime, std::move(provider), std::move(commands), std::move(events));
  }
  return spawn_per_session_asr_from_provider(runtime, std::move(provider), std::move(commands), std::move(events));
}

EngineTask spawn_per_session_asr_from_provider(base::rt::Runtime& runtime, ProviderPtr provider,
                                               CommandReceiver commands, EventSender events) {
  return runtime.spawn(per_session_bridge(&runtime, std::move(provider), std::move(commands), std::move(events)));
}

EngineTask spawn_reusable_asr_from_provider(base::rt::Runtime& runtime, ProviderPtr provider, CommandReceiver commands,
                                            EventSender events) {
  return runtime.spawn(reusable_bridge(&runtime, std::move(provider), std::move(commands), std::move(events)));
}

void forward_asr_stream_event(pv::AsrStreamEvent event, const EventSender& events) {
  if (auto* partial = std::get_if<pv::types::Partial>(&event)) {
    send_event(events, asr_event::Partial{std::move(partial->text)});
  } else {
    send_event(events, asr_event::Final{std::move(std::get<pv::types::Final>(event).text)});
  }
}

}  // namespace kivo_voice_engine::asr
