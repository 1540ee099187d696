// The lifecycle events of local assistant turns and the process-wide broadcast they are
// published on; the loopback API streams it to its clients as server-sent events.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "base/json/codec.h"
#include "base/runtime/broadcast.h"

namespace app_lib::local_agent {

enum class LocalAgentToolKind { WebSearch, FlashNote };
constexpr auto json_enum(base::json::Tag<LocalAgentToolKind>) {
  using base::json::enumerator;
  return base::json::enumeration<LocalAgentToolKind>("LocalAgentToolKind",
                                                     enumerator(LocalAgentToolKind::WebSearch, "webSearch"),
                                                     enumerator(LocalAgentToolKind::FlashNote, "flashNote"));
}

enum class LocalAgentToolActivityStatus { Started, Completed, Unavailable };
constexpr auto json_enum(base::json::Tag<LocalAgentToolActivityStatus>) {
  using base::json::enumerator;
  using S = LocalAgentToolActivityStatus;
  return base::json::enumeration<S>("LocalAgentToolActivityStatus", enumerator(S::Started, "started"),
                                    enumerator(S::Completed, "completed"), enumerator(S::Unavailable, "unavailable"));
}

struct TurnStarted {
  std::string session_id;
  std::string turn_id;
};
struct TextDelta {
  std::string session_id;
  std::string turn_id;
  std::string delta;
};
struct ToolActivity {
  std::string session_id;
  std::string turn_id;
  LocalAgentToolKind tool = LocalAgentToolKind::WebSearch;
  LocalAgentToolActivityStatus status = LocalAgentToolActivityStatus::Started;
};
struct TurnCompleted {
  std::string session_id;
  std::string turn_id;
  // The stored assistant message in its JSON form.
  base::json::Value message;
};
struct TurnFailed {
  std::optional<std::string> session_id;  // always written, null when unknown
  std::string turn_id;
  std::string message;
};

constexpr auto json_record(base::json::Tag<TurnStarted>) {
  using namespace base::json;
  return record<TurnStarted>("TurnStarted", field("session_id", &TurnStarted::session_id),
                             field("turn_id", &TurnStarted::turn_id));
}
constexpr auto json_record(base::json::Tag<TextDelta>) {
  using namespace base::json;
  return record<TextDelta>("Delta", field("session_id", &TextDelta::session_id), field("turn_id", &TextDelta::turn_id),
                           field("delta", &TextDelta::delta));
}
constexpr auto json_record(base::json::Tag<ToolActivity>) {
  using namespace base::json;
  return record<ToolActivity>("ToolActivity", field("session_id", &ToolActivity::session_id),
                              field("turn_id", &ToolActivity::turn_id), field("tool", &ToolActivity::tool),
                              field("status", &ToolActivity::status));
}
constexpr auto json_record(base::json::Tag<TurnCompleted>) {
  using namespace base::json;
  return record<TurnCompleted>("Completed", field("session_id", &TurnCompleted::session_id),
                               field("turn_id", &TurnCompleted::turn_id), field("message", &TurnCompleted::message));
}
constexpr auto json_record(base::json::Tag<TurnFailed>) {
  using namespace base::json;
  return record<TurnFailed>("Failed", field("session_id", &TurnFailed::session_id),
                            field("turn_id", &TurnFailed::turn_id), field("message", &TurnFailed::message));
}

// One event of a local agent turn, tagged by "kind"; variants in this order.
using LocalAgentLifecycleEvent = std::variant<TurnStarted, TextDelta, ToolActivity, TurnCompleted, TurnFailed>;
constexpr auto json_union(base::json::Tag<LocalAgentLifecycleEvent>) {
  using namespace base::json;
  return internally_tagged<LocalAgentLifecycleEvent>("LocalAgentLifecycleEvent", "kind", alternative("turnStarted"),
                                                     alternative("delta"), alternative("toolActivity"),
                                                     alternative("completed"), alternative("failed"));
}

// The server-sent event name of the event's variant: "turnStarted", "delta",
// "toolActivity", "completed", "failed".
[[nodiscard]] std::string_view event_name(const LocalAgentLifecycleEvent& event) noexcept;

inline constexpr std::size_t kLocalAgentEventCapacity = 256;

// The process-wide sender, created on first use with 256 events and never closed. A new
// receiver sees only what is sent after it subscribed; sending with none is no error.
[[nodiscard]] const base::rt::BroadcastSender<LocalAgentLifecycleEvent>& local_agent_events();

}  // namespace app_lib::local_agent
