// The recognition engine task: the per-session and reusable provider bridges and the
// provider construction for each recognition configuration.
#include "kivo_voice_engine/asr.h"

#include <deque>
#include <mutex>
#include <random>
#include <utility>

#include "base/check.h"
#include "base/log.h"
#include "base/runtime/timeout.h"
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
using Duration = base::rt::Clock::Duration;
using TimePoint = base::rt::Clock::TimePoint;

// The clock of the stream bounds. They bound a network peer, so they run in real time
// like the connector's own step limits, whatever clock the runtime was given.
base::rt::Clock& stream_clock() {
  static base::rt::RealClock clock;
  return clock;
}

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

void send_event(const EventSender& events, AsrEvent event);

// Passes a stream's reports on its connection on as events while the stream is the
// engine's; the provider may keep its options longer, so it holds no event sender.
class ConnectionRelay {
 public:
  explicit ConnectionRelay(EventSender events) : events_(std::move(events)) {}
  void report(bool open) {
    std::lock_guard lock(mu_);
    if (events_) send_event(*events_, asr_event::Connection{open});
  }
  void close() {
    std::lock_guard lock(mu_);
    events_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<EventSender> events_;
};

// Closes its relay when the stream it belongs to goes.
struct RelayCloser {
  std::shared_ptr<ConnectionRelay> relay;
  explicit RelayCloser(std::shared_ptr<ConnectionRelay> r) : relay(std::move(r)) {}
  RelayCloser(RelayCloser&&) noexcept = default;
  RelayCloser& operator=(RelayCloser&&) noexcept = default;
  RelayCloser(const RelayCloser&) = delete;
  RelayCloser& operator=(const RelayCloser&) = delete;
  ~RelayCloser() {
    if (relay) relay->close();
  }
};

// The stream's options; the provider's reports on its connection go to `relay`.
[[nodiscard]] pv::StreamingAsrOptions options_from(const EngineContext& context,
                                                   const std::shared_ptr<ConnectionRelay>& relay) {
  pv::StreamingAsrOptions options;
  options.context_text_hints = context.text_hints;
  options.hotwords = context.hotwords;
  options.on_connection = [relay](bool open) { relay->report(open); };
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

// Moves the engine's audio into the provider's bounded queue, waiting while it is full,
// so that a provider that falls behind holds up only this task and never the engine,
// which goes on reading commands and results. Ends with the engine's audio (the
// provider then sees its end) or when the provider stops reading (the rest is lost).
asio::awaitable<void> feed_audio(base::rt::Receiver<pv::AudioChunk> from_engine, base::rt::Sender<pv::AudioChunk> to_provider) {
  while (auto chunk = co_await from_engine.recv()) {
    auto sent = co_await to_provider.send(std::move(*chunk));
    if (!sent) co_return;
  }
}

// One open provider stream with its queues and tasks.
struct OpenStream {
  std::optional<base::rt::UnboundedSender<pv::AudioChunk>> audio;
  base::rt::Receiver<pv::AsrStreamEvent> events;
  StreamTask task;
  base::rt::JoinHandle<void> feeder;
  RelayCloser relay;
};

[[nodiscard]] OpenStream open_stream(base::rt::Runtime& runtime, const ProviderPtr& provider,
                                     const EngineContext& context, const EventSender& events) {
  auto [engine_tx, engine_rx] = base::rt::unbounded_channel<pv::AudioChunk>();
  auto [audio_tx, audio_rx] = base::rt::channel<pv::AudioChunk>(kProviderAudioCapacity);
  auto [stream_tx, stream_rx] = base::rt::unbounded_channel<pv::AsrStreamEvent>();
  auto relay = std::make_shared<ConnectionRelay>(events);
  StreamTask task = runtime.spawn(run_stream(provider, std::move(audio_rx), std::move(stream_tx), options_from(context, relay)));
  base::rt::JoinHandle<void> feeder = runtime.spawn(feed_audio(std::move(engine_rx), std::move(audio_tx)));
  return OpenStream{std::move(engine_tx), std::move(stream_rx), std::move(task), std::move(feeder),
                    RelayCloser(std::move(relay))};
}

void send_audio(OpenStream& stream, asr_command::Audio& audio) {
  if (stream.audio) (void)stream.audio->send(std::move(audio.samples));  // a provider that stopped reading loses it
}

// Aborts the stream's tasks, which closes the provider's connection, and waits for them
// to unwind for at most `grace`; a task still running then is left detached.
asio::awaitable<void> abort_stream(OpenStream& stream, Duration grace) {
  stream.audio.reset();
  stream.feeder.abort();
  stream.task.abort();
  const TimePoint deadline = stream_clock().now() + grace;
  auto fed = co_await base::rt::timeout_at(stream_clock(), deadline, stream.feeder.join());
  auto ended = co_await base::rt::timeout_at(stream_clock(), deadline, stream.task.join());
  if (!fed || !ended) kAsrLog.warn("ASR provider stream did not unwind within {} ms of its abort", std::chrono::duration_cast<std::chrono::milliseconds>(grace).count());
}

// The stream's outcome once its audio has ended, waiting until `deadline`; none when
// the stream was still running then, in which case it has been aborted.
asio::awaitable<std::optional<base::rt::JoinResult<pv::ProviderResult<void>>>> join_stream(OpenStream& stream,
                                                                                           TimePoint deadline,
                                                                                           Duration grace) {
  stream.audio.reset();
  auto joined = co_await base::rt::timeout_at(stream_clock(), deadline, stream.task.join());
  if (joined) {
    auto fed = co_await base::rt::timeout_at(stream_clock(), deadline, stream.feeder.join());
    if (!fed) stream.feeder.abort();
    co_return std::move(*joined);
  }
  co_await abort_stream(stream, grace);
  co_return std::nullopt;
}

// The engine's commands: those read while a session was draining wait here, ahead of
// the queue, in their order.
struct CommandInput {
  CommandReceiver receiver;
  std::deque<AsrCommand> held;

  asio::awaitable<std::optional<AsrCommand>> next() {
    if (!held.empty()) {
      AsrCommand command = std::move(held.front());
      held.pop_front();
      co_return command;
    }
    co_return co_await receiver.recv();
  }
};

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

// The text of a stream event, to tell whether anything was recognised.
[[nodiscard]] bool has_text(const pv::AsrStreamEvent& event) {
  return std::visit([](const auto& e) { return !e.text.empty(); }, event);
}

// Runs one recognition session from StartTurn; false when the engine must shut down.
asio::awaitable<bool> run_session(base::rt::Runtime& runtime, const ProviderPtr& provider, CommandInput& commands,
                                  const EventSender& events, EngineContext& context, std::minstd_rand& rng,
                                  Duration end_wait) {
  OpenStream stream = open_stream(runtime, provider, context, events);
  bool stream_open = true;
  // Something recognised reached the caller in this session.
  bool recognised = false;
  for (;;) {
    std::optional<AsrCommand> command;
    if (!commands.held.empty()) {
      command = co_await commands.next();
    } else {
      auto command_branch = base::rt::when(true, commands.receiver);
      auto stream_branch = base::rt::when(stream_open, stream.events);
      auto next = co_await detail::select_either(rng, command_branch, stream_branch);
      if (next.index() == 1) {
        auto& item = std::get<1>(next);
        if (item) {
          recognised = recognised || has_text(*item);
          forward_asr_stream_event(std::move(*item), events);
        } else {
          stream_open = false;
        }
        continue;
      }
      command = std::move(std::get<0>(next));
    }
    if (!command || std::holds_alternative<asr_command::Cancel>(*command)) {
      co_await abort_stream(stream, end_wait);
      co_return false;
    }
    if (auto* audio = std::get_if<asr_command::Audio>(&*command)) {
      send_audio(stream, *audio);
    } else if (auto* update = std::get_if<asr_command::UpdateContext>(&*command)) {
      apply_context(context, *update);
    } else if (auto* hotwords = std::get_if<asr_command::UpdateHotwords>(&*command)) {
      context.hotwords = std::move(hotwords->hotwords);
    } else if (std::holds_alternative<asr_command::Commit>(*command)) {
      break;
    }
    // StartTurn: a session is already open.
  }
  // The provider has `end_wait` after the end of the audio for its remaining results.
  // Commands are read meanwhile: a Cancel or the end of the queue abandons the session
  // at once, the others wait for the next session.
  stream.audio.reset();
  const TimePoint deadline = stream_clock().now() + end_wait;
  while (stream_open) {
    auto next = co_await base::rt::select(stream.events, commands.receiver, base::rt::until(stream_clock(), deadline));
    if (next.index() == 2) break;
    if (next.index() == 0) {
      auto& item = std::get<0>(next);
      if (!item) {
        stream_open = false;
        break;
      }
      recognised = recognised || has_text(*item);
      forward_asr_stream_event(std::move(*item), events);
      continue;
    }
    auto& command = std::get<1>(next);
    if (!command || std::holds_alternative<asr_command::Cancel>(*command)) {
      co_await abort_stream(stream, end_wait);
      co_return false;
    }
    commands.held.push_back(std::move(*command));
  }
  auto outcome = co_await join_stream(stream, deadline, end_wait);
  if (!outcome) {
    // What was recognised stays the session's text; with nothing recognised the user
    // learns that the service did not answer rather than getting an empty turn.
    kAsrLog.warn("ASR provider stream aborted: no end within {} ms of the audio's end",
                 std::chrono::duration_cast<std::chrono::milliseconds>(end_wait).count());
    if (!recognised) {
      send_event(events, asr_event::Error{AsrError{
                             pv::ProviderError::connection("the recognition service did not finish the session in time")
                                 .display()}});
    }
  } else if (auto failure = stream_failure(*outcome)) {
    send_event(events, asr_event::Error{std::move(*failure)});
  }
  send_event(events, asr_event::SessionEnded{});
  kAsrLog.info("ASR session ended");
  co_return true;
}

asio::awaitable<void> per_session_bridge(base::rt::Runtime* runtime, ProviderPtr provider, CommandReceiver receiver,
                                         EventSender events, Duration end_wait) {
  EngineContext context;
  std::minstd_rand rng = detail::seeded_rng();
  CommandInput commands{std::move(receiver), {}};
  for (;;) {
    auto command = co_await commands.next();
    if (!command || std::holds_alternative<asr_command::Cancel>(*command)) break;
    if (std::holds_alternative<asr_command::StartTurn>(*command)) {
      const bool go_on = co_await run_session(*runtime, provider, commands, events, context, rng, end_wait);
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

// The reusable bridge's stream, closed with the provider's shutdown. The stream has
// `end_wait` to end after its audio; it is aborted when it has not.
asio::awaitable<void> close_reusable(std::optional<OpenStream>& stream, const ProviderPtr& provider,
                                     Duration end_wait) {
  if (stream) {
    OpenStream taken = std::move(*stream);
    stream.reset();
    auto outcome = co_await join_stream(taken, stream_clock().now() + end_wait, end_wait);
    if (!outcome) {
      kAsrLog.warn("ASR provider reusable stream aborted: no end within {} ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(end_wait).count());
    } else if (!*outcome) {
      kAsrLog.warn("ASR provider reusable stream task panic: {}", outcome->error().message);
    } else if (!**outcome) {
      kAsrLog.warn("ASR provider reusable stream close error: {}", (*outcome)->error().display());
    }
  }
  co_await shutdown_provider(provider);
}

asio::awaitable<void> reusable_bridge(base::rt::Runtime* runtime, ProviderPtr provider, CommandReceiver commands,
                                      EventSender events, Duration end_wait) {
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
        auto outcome = co_await join_stream(ended, stream_clock().now() + end_wait, end_wait);
        std::optional<AsrError> failure;
        if (outcome) {
          failure = stream_failure(*outcome);
        } else {
          failure = AsrError{pv::ProviderError::connection("the recognition service did not finish the session in time")
                                 .display()};
        }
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
      if (stream) {
        co_await abort_stream(*stream, end_wait);
        stream.reset();
      }
      co_await shutdown_provider(provider);
      co_return;
    }
    if (std::holds_alternative<asr_command::StartTurn>(*cmd)) {
      if (context_changed) {
        co_await close_reusable(stream, provider, end_wait);
        context_changed = false;
      }
      if (!stream) stream = open_stream(*runtime, provider, context, events);
      session_active = true;
    } else if (auto* audio = std::get_if<asr_command::Audio>(&*cmd)) {
      if (!session_active) continue;
      if (!stream) stream = open_stream(*runtime, provider, context, events);
      send_audio(*stream, *audio);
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
        co_await close_reusable(stream, provider, end_wait);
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
                                   EventSender events, std::chrono::milliseconds stream_end_wait) {
  if (provider->connection_mode() != pv::AsrConnectionMode::PerSession) {
    return spawn_reusable_asr_from_provider(runtime, std::move(provider), std::move(commands), std::move(events),
                                            stream_end_wait);
  }
  return spawn_per_session_asr_from_provider(runtime, std::move(provider), std::move(commands), std::move(events),
                                             stream_end_wait);
}

EngineTask spawn_per_session_asr_from_provider(base::rt::Runtime& runtime, ProviderPtr provider,
                                               CommandReceiver commands, EventSender events,
                                               std::chrono::milliseconds stream_end_wait) {
  return runtime.spawn(
      per_session_bridge(&runtime, std::move(provider), std::move(commands), std::move(events), stream_end_wait));
}

EngineTask spawn_reusable_asr_from_provider(base::rt::Runtime& runtime, ProviderPtr provider, CommandReceiver commands,
                                            EventSender events, std::chrono::milliseconds stream_end_wait) {
  return runtime.spawn(
      reusable_bridge(&runtime, std::move(provider), std::move(commands), std::move(events), stream_end_wait));
}

void forward_asr_stream_event(pv::AsrStreamEvent event, const EventSender& events) {
  if (auto* partial = std::get_if<pv::types::Partial>(&event)) {
    send_event(events, asr_event::Partial{std::move(partial->text)});
  } else {
    send_event(events, asr_event::Final{std::move(std::get<pv::types::Final>(event).text)});
  }
}

}  // namespace kivo_voice_engine::asr
