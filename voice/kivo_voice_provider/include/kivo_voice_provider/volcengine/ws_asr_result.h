// Turning Volcano recognition results into Partial and Final events, with partial
// de-duplication and one final per utterance.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "kivo_voice_provider/traits.h"
#include "kivo_voice_provider/volcengine/asr_protocol.h"

namespace kivo_voice_provider::volcengine::ws_asr_result {

// (trimmed utterance text, start_time, end_time).
using UtteranceKey = std::tuple<std::string, std::int64_t, std::int64_t>;

// The result tracking of one session. Not thread-safe; owned by the session task.
// Events to a receiver that is gone are dropped.
class VolcanoAsrResultState {
 public:
  // Sends new finals (utterances that are definite, or all when `last`) in utterance
  // order, then at most one partial (the last non-definite utterance); with no
  // utterances the trimmed text is a final when `last`, else a partial.
  void emit(const asr_protocol::AsrResult& result, bool last, const traits::EventSender& events);
  // Sends a Partial unless `text` equals the last partial byte for byte.
  void emit_partial(std::string_view text, const traits::EventSender& events);
  // Sends a Final; the last partial stays as it is.
  void emit_final(std::string_view text, const traits::EventSender& events);

  // Takes the last partial, leaving it empty (the final flush).
  [[nodiscard]] std::string take_last_partial() { return std::exchange(last_partial_, std::string()); }
  [[nodiscard]] const std::string& last_partial() const noexcept { return last_partial_; }
  [[nodiscard]] bool emitted_any() const noexcept { return emitted_any_; }

 private:
  std::string last_partial_;
  std::set<UtteranceKey> emitted_finals_;
  bool emitted_any_ = false;
};

}  // namespace kivo_voice_provider::volcengine::ws_asr_result
