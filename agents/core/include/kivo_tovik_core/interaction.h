// Interaction approvals: the prompt appendix that teaches an agent the
// "tovik_interaction" block, and the parser that turns such a block in a finished
// agent message into a user-question approval request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kivo_tovik_protocol/approval.h"

namespace kivo_tovik_core::interaction {

struct InteractionPromptConfig {
  std::string appendix_text;
  bool enabled = false;
  // The text when enabled and not blank after trimming.
  [[nodiscard]] std::optional<std::string> appendix() const;
};

// The request for the first interaction block in `text` (the whole text as JSON, else
// the first fenced block that is one); none without a block or without a valid question.
[[nodiscard]] std::optional<kivo_tovik_protocol::ApprovalRequest> parse_interaction_approval_from_text(
    std::string_view session_id, std::string_view text);

}  // namespace kivo_tovik_core::interaction
