// Pieces both pipelines share: the turn id of a recognition node event and the
// stale-turn test.
#pragma once

#include <optional>
#include <string>

#include "kivo_voice_pipeline/asr_node.h"

namespace kivo_voice_pipeline::pipelines::detail {

[[nodiscard]] inline const std::string* turn_of(const asr_node::AsrNodeEvent& event) {
  return std::visit(
      [](const auto& e) -> const std::string* {
        if constexpr (requires { e.turn_id; }) {
          return &e.turn_id;
        } else {
          return nullptr;
        }
      },
      event);
}

// True when an event for `turn_id` belongs to the current turn.
[[nodiscard]] inline bool is_current(const std::optional<std::string>& current, const std::string* turn_id) {
  return current && turn_id != nullptr && *current == *turn_id;
}

}  // namespace kivo_voice_pipeline::pipelines::detail
