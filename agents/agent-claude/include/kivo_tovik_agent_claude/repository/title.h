// A Claude session's title: Claude Code's own generated title lines ("ai-title"), else
// one derived from the first user prompt; a generated title is never replaced by a
// derived one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_tovik_protocol/session_query.h"

namespace kivo_tovik_agent_claude::repository::title {

using kivo_tovik_protocol::session_query::Message;

// Stored as one byte beside the title.
enum class TitleOrigin : std::uint8_t { kExplicit = 0, kDerived = 1, kNone = 2 };

struct ResolvedTitle {
  std::optional<std::string> title;
  TitleOrigin origin = TitleOrigin::kNone;
  friend bool operator==(const ResolvedTitle&, const ResolvedTitle&) = default;
};

// The last non-blank, trimmed "aiTitle" of an "ai-title" line for this session (or
// naming no session) in the text.
[[nodiscard]] std::optional<std::string> explicit_title(std::string_view text, std::string_view session_id);
// The first user message with its white space collapsed, at most 120 characters
// (119 and "…" when longer); nothing when it is blank or there is none.
[[nodiscard]] std::optional<std::string> derived_title(const std::vector<Message>& messages);

// After a whole-file read: an explicit title wins; else a derived one unless the
// previous title was explicit; else the previous title.
[[nodiscard]] ResolvedTitle resolve_full_title(std::string_view text, const std::vector<Message>& messages,
                                               std::string_view session_id, const ResolvedTitle& previous);
// After reading an appended chunk: an explicit title in it wins; else a previous title
// stays; else one derived from the chunk's messages.
[[nodiscard]] ResolvedTitle resolve_incremental_title(std::string_view text, const std::vector<Message>& messages,
                                                      std::string_view session_id, const ResolvedTitle& previous);

}  // namespace kivo_tovik_agent_claude::repository::title
