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

// The code point that ends `s` and the one that begins it; a broken sequence gives a
// value no rule below matches.
constexpr char32_t kNoCharacter = 0xFFFD;

[[nodiscard]] char32_t decode_at(std::string_view s, std::size_t at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  if (lead < 0x80) return lead;
  std::size_t length = 0;
  char32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return kNoCharacter;
  }
  if (at + length > s.size()) return kNoCharacter;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(s[at + i]);
    if ((next & 0xC0) != 0x80) return kNoCharacter;
    value = (value << 6) | (next & 0x3F);
  }
  return value;
}

[[nodiscard]] char32_t first_character(std::string_view s) { return decode_at(s, 0); }

[[nodiscard]] char32_t last_character(std::string_view s) {
  std::size_t at = s.size() - 1;
  for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80; ++back) --at;
  return decode_at(s, at);
}

// Letters and digits written in Latin script: ASCII, Latin-1's letters, Latin Extended-A
// and -B, and Latin Extended Additional (Vietnamese).
[[nodiscard]] bool latin_word_character(char32_t c) {
  if ((c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) return true;
  if (c >= 0xC0 && c <= 0x24F) return c != 0xD7 && c != 0xF7;
  return c >= 0x1E00 && c <= 0x1EFF;
}

// Punctuation after which Latin text goes on after a space: the sentence and clause
// marks, closing brackets and quotes, and the ellipsis.
[[nodiscard]] bool latin_closing_punctuation(char32_t c) {
  switch (c) {
    case U'.': case U',': case U'?': case U'!': case U';': case U':':
    case U')': case U']': case U'}': case U'"':
    case 0x2019: case 0x201D: case 0x2026:  // ’ ” …
      return true;
    default:
      return false;
  }
}

}  // namespace

// Latin text is written with a space between words and after its punctuation; Chinese
// and Japanese text, with its own full-width punctuation, is written without spaces, and
// a Latin word beside it is not spaced either.
std::string append_asr_text(std::string_view left, std::string_view right) {
  if (left.empty()) return std::string(right);
  if (right.empty()) return std::string(left);
  std::string out;
  out.reserve(left.size() + right.size() + 1);
  out.append(left);
  const char32_t before = last_character(left);
  if (latin_word_character(first_character(right)) &&
      (latin_word_character(before) || latin_closing_punctuation(before))) {
    out.push_back(' ');
  }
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
// more and ends it. The engine may answer the Commit (an error, the end of its session)
// before this task first reads its queue: read then, that answer ends the wait just as
// it would a moment later.
boost::asio::awaitable<std::string> EngineAsrAdapter::commit() {
  send(cmd::Commit{});
  const bool session_mode = commit_mode_ == CommitMode::SessionEnd;
  const auto ends = [&](Applied applied) {
    return applied == Applied::SessionEnded || (!session_mode && applied == Applied::Error);
  };
  bool done = session_mode && session_ended_;
  while (!done) {
    auto item = events_.try_recv();
    if (!item) break;
    done = ends(apply(std::move(*item), nullptr));
  }
  if (!done) {
    using Duration = base::rt::Clock::Duration;
    const auto deadline = clock_->now() + std::chrono::duration_cast<Duration>(kSessionEndWait);
    while (!done) {
      auto item = events_.try_recv();
      if (item) {
        done = ends(apply(std::move(*item), nullptr));
        continue;
      }
      if (item.error() == base::rt::TryRecvError::kClosed || clock_->now() >= deadline) break;
      auto next = co_await base::rt::select(events_, base::rt::until(*clock_, deadline));
      if (next.index() == 1) break;
      auto& event = std::get<0>(next);
      if (!event) break;  // closed
      done = ends(apply(std::move(*event), nullptr));
    }
  }
  std::string text = turn_text_.turn_text();
  turn_active_ = false;
  final_seen_ = false;
  session_ended_ = false;
  co_return text;
}

}  // namespace kivo_voice_pipeline::adapters::engine_asr
