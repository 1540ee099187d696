// EngineAsrAdapter: the pipeline's view of the recognition engine. It keeps the text
// of the current turn, turns engine events into whole-turn partial and final texts,
// and on commit waits a bounded time for the engine's final result.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/runtime.h"
#include "kivo_voice_engine/asr.h"
#include "kivo_voice_engine/config.h"
#include "kivo_voice_pipeline/adapters/asr.h"

namespace kivo_voice_pipeline::adapters::engine_asr {

// What ends commit's wait: the engine's answer to the Commit, the end of its session or
// an error (mode 0), or the end of its session only (mode 1). Either way at most
// kSessionEndWait: the engine itself ends a session its service does not finish within
// its own bound (15 s), so this is the last resort of an engine that hangs.
enum class CommitMode : std::uint8_t { Answer = 0, SessionEnd = 1 };

inline constexpr std::chrono::seconds kSessionEndWait{30};

// Joins two recognised texts as the language writes them: one space when the right side
// begins with a Latin letter or digit and the left ends in one, or in Latin sentence or
// clause punctuation (. , ? ! ; : … and closing brackets and quotes); nothing next to
// CJK text or its own punctuation, nor next to whitespace. An empty side gives the other
// side. No trimming.
[[nodiscard]] std::string append_asr_text(std::string_view left, std::string_view right);

// The text of one turn.
struct EngineAsrTurnText {
  std::string committed;  // joined finals of the finished segments
  std::string partial;    // latest partial of the segment in progress
  std::optional<std::string> error_text;

  // Replaces the partial; the joined turn text when not empty.
  [[nodiscard]] std::optional<std::string> accept_partial(std::string text);
  // Appends the final (or, for an empty final, the last partial) to the committed text.
  void accept_segment_final(std::string text);
  // The error text when set, else committed and partial joined.
  [[nodiscard]] std::string turn_text() const;
};

// Owned by one recognition node task and used only from it. Dropping it sends Cancel
// to the engine and closes the engine's command queue; the engine task is detached.
class EngineAsrAdapter final : public AsrAdapter {
 public:
  // Starts an engine for `config` (spawn_asr) on `runtime`.
  [[nodiscard]] static std::unique_ptr<EngineAsrAdapter> spawn_with_commit_mode(base::rt::Runtime& runtime,
                                                                               const kivo_voice_engine::AsrConfig& config,
                                                                               CommitMode mode);
  // Starts an engine over a given provider.
  [[nodiscard]] static std::unique_ptr<EngineAsrAdapter> spawn_with_provider(base::rt::Runtime& runtime,
                                                                            kivo_voice_engine::asr::ProviderPtr provider,
                                                                            CommitMode mode);
  // Over existing engine queues (the engine task belongs to someone else).
  EngineAsrAdapter(base::rt::Clock& clock, base::rt::UnboundedSender<kivo_voice_engine::asr::AsrCommand> commands,
                   base::rt::Receiver<kivo_voice_engine::asr::AsrEvent> events,
                   std::optional<kivo_voice_engine::asr::EngineTask> engine_task, CommitMode mode);
  ~EngineAsrAdapter() override;
  EngineAsrAdapter(const EngineAsrAdapter&) = delete;
  EngineAsrAdapter& operator=(const EngineAsrAdapter&) = delete;

  void start_turn() override;
  [[nodiscard]] std::vector<AsrAdapterEvent> accept_audio(const AudioFrame& frame) override;
  void update_context(const AsrContext& context) override;
  void update_hotwords(std::optional<AsrHotwords> hotwords) override;
  void cancel() override;
  // Sends Commit, then waits (at most kSessionEndWait on the runtime's clock) as
  // described for CommitMode; returns the turn text. The engine answers a Commit with
  // the session's remaining results, then its end (after an error, when the service
  // failed): the service has the turn's last audio only with the Commit, so the last
  // words come in that answer, a round trip and the service's second pass later. Finals
  // and partials read meanwhile join the turn's text and do not end the wait (a final
  // may finish an earlier sentence, with the last one still to come); a failure is the
  // turn's error.
  [[nodiscard]] boost::asio::awaitable<std::string> commit() override;

  // Adapter events from every engine event already waiting; never waits.
  [[nodiscard]] std::vector<AsrAdapterEvent> drain_events();
  [[nodiscard]] const EngineAsrTurnText& turn_text() const noexcept { return turn_text_; }

 private:
  enum class Applied { Partial, Final, SessionEnded, Error, Connection };
  Applied apply(kivo_voice_engine::asr::AsrEvent event, std::vector<AsrAdapterEvent>* out);
  void send(kivo_voice_engine::asr::AsrCommand command);
  void reset_turn_text();

  base::rt::Clock* clock_;
  EngineAsrTurnText turn_text_;
  std::optional<base::rt::UnboundedSender<kivo_voice_engine::asr::AsrCommand>> commands_;
  base::rt::Receiver<kivo_voice_engine::asr::AsrEvent> events_;
  std::optional<kivo_voice_engine::asr::EngineTask> engine_task_;
  bool turn_active_ = false;
  bool final_seen_ = false;
  bool session_ended_ = false;
  CommitMode commit_mode_;
};

}  // namespace kivo_voice_pipeline::adapters::engine_asr

namespace kivo_voice_pipeline::adapters {
using engine_asr::EngineAsrAdapter;
}  // namespace kivo_voice_pipeline::adapters
