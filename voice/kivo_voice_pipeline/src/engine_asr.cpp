// The engine recognition adapter: turn text assembly and the bounded commit wait.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // spurious on moved variant payloads (g++ 12, -O2)
#include "kivo_voice_pipeline/adapters/engine_asr.h"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)

#include <utility>

#include "base/runtime/select.h"

namespace kivo_voice_pipeline::adapters::engine_asr {

namespace engine = kivo_voice_engine::asr;
namespace cmd = kivo_voice_engine::asr::asr_command;
namespace ev = kivo_voice_engine::asr::asr_event;

namespace {

[[nodiscard]] bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// A UTF-8 byte below 0x80 is a whole character, so looking at the boundary bytes is
// enough: any byte of a multi-byte character is not an ASCII letter or digit.
std::string append_asr_text(std::string_view left, std::string_view right) {
  if (left.empty()) return std::string(right);
  if (right.empty()) return std::string(left);
  std::string out;
  out.reserve(left.size() + right.size() + 1);
  out.append(left);
  if (ascii_alnum(left.back()) && ascii_alnum(right.front())) out.push_back(' ');
  out.append(right);
  return out;
}

std::optional<std::string> EngineAsrTurnText::accept_partial(std::string text) {
  error_text.reset();
  partial = std::move(text);
  std::string joined = append_asr_text(committed, partial);
  if (joined.empty()) return std::nullopt;
  return joined;
}

void EngineAsrTurnText::accept_segment_final(std::string text) {
  error_text.reset();
  if (!text.empty()) {
    committed = append_asr_text(committed, text);
    partial.clear();
  } else if (!partial.empty()) {
    committed = append_asr_text(committed, partial);
    partial.clear();
  }
}

std::string EngineAsrTurnText::turn_text() const {
  if (error_text) return *error_text;
  return append_asr_text(committed, partial);
}

std::unique_ptr<EngineAsrAdapter> EngineAsrAdapter::spawn_with_commit_mode(base::rt::Runtime& runtime,
                                                                           const kivo_voice_engine::AsrConfig& config,
                                                                           CommitMode mode) {
  return spawn_with_provider(runtime, engine::make_provider(config), mode);
}

std::unique_ptr<EngineAsrAdapter> EngineAsrAdapter::spawn_with_provider(base::rt::Runtime& runtime,
                                                                        engine::ProviderPtr provider, CommitMode mode) {
  auto [cmd_tx, cmd_rx] = base::rt::unbounded_channel<engine::AsrCommand>();
  auto [ev_tx, ev_rx] = base::rt::unbounded_channel<engine::AsrEvent>();
  auto task = engine::spawn_asr_from_provider(runtime, std::move(provider), std::move(cmd_rx), std::move(ev_tx));
  return std::make_unique<EngineAsrAdapter>(runtime.clock(), std::move(cmd_tx), std::move(ev_rx), std::move(task), mode);
}

EngineAsrAdapter::EngineAsrAdapter(base::rt::Clock& clock, base::rt::UnboundedSender<engine::AsrCommand> commands,
                                   base::rt::Receiver<engine::AsrEvent> events,
                                   std::optional<engine::EngineTask> engine_task, CommitMode mode)
    : clock_(&clock),
      commands_(std::move(commands)),
      events_(std::move(events)),
      engine_task_(std::move(engine_task)),
      commit_mode_(mode) {}

EngineAsrAdapter::~EngineAsrAdapter() {
  send(cmd::Cancel{});
  commands_.reset();
}

void EngineAsrAdapter::send(engine::AsrCommand command) {
  if (commands_) (void)commands_->send(std::move(command));  // a closed engine loses it
}

void EngineAsrAdapter::reset_turn_text() {
  turn_text_.committed.clear();
  turn_text_.partial.clear();
  turn_text_.error_text.reset();
}

EngineAsrAdapter::Applied EngineAsrAdapter::apply(engine::AsrEvent event, std::vector<AsrAdapterEvent>* out) {
  if (auto* partial = std::get_if<ev::Partial>(&event)) {
    auto text = turn_text_.accept_partial(std::move(partial->text));
    if (text && out != nullptr) out->emplace_back(asr_adapter_event::Partial{std::move(*text)});
    return Applied::Partial;
  }
  if (auto* final_text = std::get_if<ev::Final>(&event)) {
    turn_text_.accept_segment_final(std::move(final_text->text));
    final_seen_ = true;
    std::string text = turn_text_.turn_text();
    if (!text.empty() && out != nullptr) out->emplace_back(asr_adapter_event::Final{std::move(text)});
    return Applied::Final;
  }
  if (std::holds_alternative<ev::SessionEnded>(event)) {
    session_ended_ = true;
    return Applied::SessionEnded;
  }
  if (std::holds_alternative<ev::Connection>(event)) {
    return Applied::Connection;
  }
  turn_text_.error_text = "ASR error: " + std::get<ev::Error>(event).error.display();
  turn_text_.committed.clear();
  turn_text_.partial.clear();
  return Applied::Error;
}

std::vector<AsrAdapterEvent> EngineAsrAdapter::drain_events() {
  std::vector<AsrAdapterEvent> out;
  for (;;) {
    auto item = events_.try_recv();
    if (!item) break;
    apply(std::move(*item), &out);
  }
  return out;
}

void EngineAsrAdapter::start_turn() {
  if (turn_active_) return;
  reset_turn_text();
  final_seen_ = false;
  session_ended_ = false;
  send(cmd::StartTurn{});
  turn_active_ = true;
}

std::vector<AsrAdapterEvent> EngineAsrAdapter::accept_audio(const AudioFrame& frame) {
  if (!turn_active_) start_turn();
  send(cmd::Audio{frame.samples});
  return drain_events();
}

void EngineAsrAdapter::update_context(const AsrContext& context) {
  send(cmd::UpdateContext{engine::EngineContext{context.text_hints, context.hotwords}});
}

void EngineAsrAdapter::update_hotwords(std::optional<AsrHotwords> hotwords) {
  send(cmd::UpdateHotwords{std::move(hotwords)});
}

void EngineAsrAdapter::cancel() {
  reset_turn_text();
  session_ended_ = false;
  turn_active_ = false;
  send(cmd::Cancel{});
}

// Waits event-driven rather than sleeping between polls: an event ends the wait as
// soon as it arrives, the deadline bounds it. A closed engine queue can bring nothing
// more, so the wait then runs out its deadline like the empty case. The engine may
// answer the Commit (an error, the end of its session) before this task first reads
// its queue: read then, that answer ends the wait just as it would a moment later.
// A final already waiting then, or read by the turn before, answered earlier audio:
// the service still has the turn's last words (the audio sent with the Commit), so only
// a final read after that first look answers the Commit.
boost::asio::awaitable<std::string> EngineAsrAdapter::commit() {
  send(cmd::Commit{});
  bool answered = false;
  while (auto item = events_.try_recv()) {
    const Applied applied = apply(std::move(*item), nullptr);
    if (applied == Applied::Error || applied == Applied::SessionEnded) answered = true;
  }
  const bool session_mode = commit_mode_ == CommitMode::SessionEnd;
  const bool done_already = session_mode ? session_ended_ : answered;
  if (!done_already) {
    using Duration = base::rt::Clock::Duration;
    const auto first_final_wait = std::chrono::duration_cast<Duration>(kFirstFinalWait);
    const auto started = clock_->now();
    const auto last = started + std::chrono::duration_cast<Duration>(kSessionEndWait);
    auto deadline = session_mode ? last : started + first_final_wait;
    // An empty turn has not been heard yet: whether its connection is still being opened
    // or the service took the audio and has not answered, it waits on for the session's
    // end, so that a connection that fails late, or a service that never answers, is the
    // turn's error (the engine's own bound ends such a stream) and not an empty turn. A
    // turn with text is not held longer; text that comes during the longer wait gets the
    // first-final wait from then.
    bool awaiting_answer = false;
    const auto wait_on = [&] {
      if (session_mode || awaiting_answer || !turn_text_.turn_text().empty()) return false;
      awaiting_answer = true;
      deadline = last;
      return true;
    };
    const auto stops = [&](Applied applied) {
      if (session_mode) return applied == Applied::SessionEnded;
      if (applied == Applied::Connection) return false;
      if (applied == Applied::Partial) {
        if (awaiting_answer && !turn_text_.turn_text().empty()) {
          deadline = std::min(deadline, clock_->now() + first_final_wait);
        }
        return false;
      }
      return true;
    };
    bool stop = false;
    while (!stop) {
      auto item = events_.try_recv();
      if (item) {
        stop = stops(apply(std::move(*item), nullptr));
        continue;
      }
      if (item.error() == base::rt::TryRecvError::kClosed) {
        if (session_mode || awaiting_answer) break;
        if (clock_->now() < deadline) co_await base::rt::sleep_until(*clock_, deadline);
        break;
      }
      if (clock_->now() >= deadline) {
        if (wait_on()) continue;
        break;
      }
      auto next = co_await base::rt::select(events_, base::rt::until(*clock_, deadline));
      if (next.index() == 1) {
        if (wait_on()) continue;
        break;
      }
      auto& event = std::get<0>(next);
      if (!event) continue;  // closed: handled above on the next pass
      stop = stops(apply(std::move(*event), nullptr));
    }
    // The answer's other finals are sent with it (one service message can finish several
    // sentences): what is already waiting belongs to it.
    if (!session_mode) {
      while (auto item = events_.try_recv()) {
        if (apply(std::move(*item), nullptr) == Applied::SessionEnded) break;
      }
    }
  }
  std::string text = turn_text_.turn_text();
  turn_active_ = false;
  final_seen_ = false;
  session_ended_ = false;
  co_return text;
}

}  // namespace kivo_voice_pipeline::adapters::engine_asr
