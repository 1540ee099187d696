// The recognition interface the recognition node drives, and what it reports.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kivo_voice_pipeline/types.h"

namespace kivo_voice_pipeline::adapters {

namespace asr_adapter_event {
// The whole turn text so far, including the segment in progress.
struct Partial {
  std::string text;
  friend bool operator==(const Partial&, const Partial&) = default;
};
// The whole turn text right after a segment became final.
struct Final {
  std::string text;
  friend bool operator==(const Final&, const Final&) = default;
};
}  // namespace asr_adapter_event

using AsrAdapterEvent = std::variant<asr_adapter_event::Partial, asr_adapter_event::Final>;

// Used by one node task with exclusive access; only commit suspends. Operations never
// fail: recognition failures travel inside the texts.
class AsrAdapter {
 public:
  virtual ~AsrAdapter() = default;
  virtual void start_turn() = 0;
  [[nodiscard]] virtual std::vector<AsrAdapterEvent> accept_audio(const AudioFrame& frame) = 0;
  virtual void update_context(const AsrContext& context) = 0;
  virtual void update_hotwords(std::optional<AsrHotwords> hotwords) = 0;
  virtual void cancel() = 0;
  // The final text of the turn (possibly empty).
  [[nodiscard]] virtual boost::asio::awaitable<std::string> commit() = 0;
};

}  // namespace kivo_voice_pipeline::adapters
