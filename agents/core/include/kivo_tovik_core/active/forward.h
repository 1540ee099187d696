// Stream event forwarding: one live stream event of one session becomes the ordered
// list of agent events to publish, with stable identifiers for unnamed messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_tovik_protocol/event.h"
#include "kivo_tovik_protocol/session.h"
#include "kivo_tovik_protocol/stream.h"

namespace kivo_tovik_core::active::forward {

// Pure; the events carry `session_id` (an approval request keeps its own).
[[nodiscard]] std::vector<kivo_tovik_protocol::TovikEvent> stream_event_to_tovik_events(
    const kivo_tovik_protocol::AgentProvider& provider, std::string_view session_id,
    const kivo_tovik_protocol::StreamEvent& event);

// "tovik-msg-" and a 64-bit FNV-style hash (lower-case hex, no leading zeros) of the
// provider's display text, the session id, the role, the text and the index.
[[nodiscard]] std::string stable_message_fallback_id(const kivo_tovik_protocol::AgentProvider& provider,
                                                     std::string_view session_id, std::string_view role,
                                                     std::string_view text, std::int64_t index);

}  // namespace kivo_tovik_core::active::forward
