// Result tracking of a Volcano session.
#include "kivo_voice_provider/volcengine/ws_asr_result.h"

#include <optional>
#include <utility>

#include "base/log.h"
#include "base/text.h"

namespace kivo_voice_provider::volcengine::ws_asr_result {
namespace {
constexpr base::log::Target kWsAsrResultLog{"kivo_voice_provider::volcengine::ws_asr_result"};
}  // namespace

void VolcanoAsrResultState::emit(const asr_protocol::AsrResult& result, bool last, const traits::EventSender& events) {
  if (result.utterances.empty()) {
    const auto text = base::text::trim(result.text);
    if (text.empty()) return;
    if (last) {
      emit_final(text, events);
      last_partial_.clear();
    } else {
      emit_partial(text, events);
    }
    return;
  }
  std::optional<std::string_view> candidate;
  bool new_final = false;
  for (const auto& utterance : result.utterances) {
    const auto text = base::text::trim(utterance.text);
    if (text.empty()) continue;
    if (last || utterance.definite) {
      if (emitted_finals_.emplace(std::string(text), utterance.start_time, utterance.end_time).second) {
        emit_final(text, events);
        new_final = true;
      }
    } else {
      candidate = text;
    }
  }
  if (candidate) {
    emit_partial(*candidate, events);
  } else if (last && !new_final) {
    if (!last_partial_.empty()) emit_final(take_last_partial(), events);
  } else if (new_final) {
    last_partial_.clear();
  }
}

void VolcanoAsrResultState::emit_partial(std::string_view text, const traits::EventSender& events) {
  if (text == last_partial_) return;
  last_partial_.assign(text);
  emitted_any_ = true;
  (void)events.send(types::Partial{std::string(text)});
}

void VolcanoAsrResultState::emit_final(std::string_view text, const traits::EventSender& events) {
  emitted_any_ = true;
  // Dictated text stays out of info lines: only its length there, the text at debug.
  kWsAsrResultLog.info("Volcano ASR segment final: {} chars", base::text::scalar_count(text));
  kWsAsrResultLog.debug("Volcano ASR segment final text: {}", text);
  (void)events.send(types::Final{std::string(text)});
}

}  // namespace kivo_voice_provider::volcengine::ws_asr_result
