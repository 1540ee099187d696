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

// How long commit waits: for the first final (mode 0; a turn with nothing recognised yet
// waits up to kSessionEndWait for the engine's final, error or session end) or for the
// end of the engine's session (mode 1).
enum class CommitMode : std::uint8_t { FirstFinal = 0, SessionEnd = 1 };

inline constexpr std::chrono::milliseconds kFirstFinalWait{300};
inline constexpr std::chrono::seconds kSessionEndWait{30};

// Joins two recognised texts: one space when they meet in ASCII letters or digits,
// nothing otherwise; an empty side gives the other side. No trimming.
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
  // Sends Commit, then waits (300 ms in mode 0, 30 s in mode 1, on the runtime's
  // clock) as described for CommitMode; returns the turn text. In mode 0 the wait ends
  // at the answer to the Commit: a final read after it, the session's end or an error;
  // a final of an earlier segment, read before the Commit, does not. A turn that
  // is still empty after the 300 ms waits on (within the 30 s) for an answer, whether its
  // connection is still being opened or is open: a failure is the turn's error, and text
  // that comes meanwhile gets 300 ms for its final from then. A turn with text waits no
  // longer than the 300 ms.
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
