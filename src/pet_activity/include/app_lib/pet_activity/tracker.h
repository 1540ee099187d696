// The pet's activity tracker and the companion feed: which agent session the pet looks
// at and in which state, and the newest companion messages (at most 50) with the status
// the user's answers move. In memory only; every change is announced to the pages
// ("pet-activity-changed", "pet-companion-feed-changed") and to the local API's
// WebSocket clients ("pet.activity_changed", "pet.companion_feed_changed").
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/transport/event_bus.h"
#include "base/json/codec.h"
#include "kivo_tovik_protocol/pet.h"

namespace app_lib::pet_activity {

using kivo_tovik_protocol::PetState;

inline constexpr std::size_t kCompanionFeedLimit = 50;
inline constexpr std::string_view kActivityChangedEvent = "pet-activity-changed";
inline constexpr std::string_view kFeedChangedEvent = "pet-companion-feed-changed";

enum class PetActivitySource { hook };
constexpr auto json_enum(base::json::Tag<PetActivitySource>) {
  using namespace base::json;
  return enumeration<PetActivitySource>("PetActivitySource", enumerator(PetActivitySource::hook, "hook"));
}

// The session the pet looks at. The stored context never carries the two previews; only
// the context a record announces does.
struct PetActivityContext {
  std::string provider;
  std::string session_id;
  PetState state = PetState::kIdle;
  PetActivitySource source = PetActivitySource::hook;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::string> user_message;
  std::optional<std::string> assistant_message;
  friend bool operator==(const PetActivityContext&, const PetActivityContext&) = default;
};
constexpr auto json_record(base::json::Tag<PetActivityContext>) {
  using namespace base::json;
  using C = PetActivityContext;
  return record<C>("PetActivityContext", field("provider", &C::provider), field("sessionId", &C::session_id),
                   field("state", &C::state), field("source", &C::source), field("updatedAtMs", &C::updated_at_ms),
                   field("userMessage", &C::user_message).skip_if_none().defaulted(),
                   field("assistantMessage", &C::assistant_message).skip_if_none().defaulted());
}

struct PetActivityPreview {
  std::optional<std::string> user_message;
  std::optional<std::string> assistant_message;
};

enum class CompanionMessageKind { user_prompt, assistant_message, hook_status, user_question, approval };
constexpr auto json_enum(base::json::Tag<CompanionMessageKind>) {
  using namespace base::json;
  using K = CompanionMessageKind;
  return enumeration<K>("CompanionMessageKind", enumerator(K::user_prompt, "user_prompt"),
                        enumerator(K::assistant_message, "assistant_message"),
                        enumerator(K::hook_status, "hook_status"), enumerator(K::user_question, "user_question"),
                        enumerator(K::approval, "approval"));
}

enum class CompanionMessageStatus { passive, pending, resolved, failed };
constexpr auto json_enum(base::json::Tag<CompanionMessageStatus>) {
  using namespace base::json;
  using S = CompanionMessageStatus;
  return enumeration<S>("CompanionMessageStatus", enumerator(S::passive, "passive"),
                        enumerator(S::pending, "pending"), enumerator(S::resolved, "resolved"),
                        enumerator(S::failed, "failed"));
}

enum class CompanionJumpTargetKind { session_location };
constexpr auto json_enum(base::json::Tag<CompanionJumpTargetKind>) {
  using namespace base::json;
  return enumeration<CompanionJumpTargetKind>(
      "CompanionJumpTargetKind", enumerator(CompanionJumpTargetKind::session_location, "session_location"));
}

struct CompanionJumpTarget {
  CompanionJumpTargetKind kind = CompanionJumpTargetKind::session_location;
  std::string provider;
  std::string session_id;
  friend bool operator==(const CompanionJumpTarget&, const CompanionJumpTarget&) = default;
};
constexpr auto json_record(base::json::Tag<CompanionJumpTarget>) {
  using namespace base::json;
  using J = CompanionJumpTarget;
  return record<J>("CompanionJumpTarget", field("kind", &J::kind), field("provider", &J::provider),
                   field("sessionId", &J::session_id));
}

enum class CompanionActionKind { user_question, approval };
constexpr auto json_enum(base::json::Tag<CompanionActionKind>) {
  using namespace base::json;
  return enumeration<CompanionActionKind>("CompanionActionKind",
                                          enumerator(CompanionActionKind::user_question, "user_question"),
                                          enumerator(CompanionActionKind::approval, "approval"));
}

struct CompanionActionRequest {
  std::string request_id;
  CompanionActionKind kind = CompanionActionKind::approval;
  std::optional<std::string> tool_name;
  std::optional<base::json::Value> response_metadata;
  std::optional<base::json::Value> approval_request;
  friend bool operator==(const CompanionActionRequest&, const CompanionActionRequest&) = default;
};
constexpr auto json_record(base::json::Tag<CompanionActionRequest>) {
  using namespace base::json;
  using R = CompanionActionRequest;
  return record<R>("CompanionActionRequest", field("requestId", &R::request_id), field("kind", &R::kind),
                   field("toolName", &R::tool_name).skip_if_none().defaulted(),
                   field("responseMetadata", &R::response_metadata).skip_if_none().defaulted(),
                   field("approvalRequest", &R::approval_request).skip_if_none().defaulted());
}

struct CompanionMessageItem {
  std::string id;
  std::string provider;
  std::string session_id;
  std::string item_id;
  PetActivitySource source = PetActivitySource::hook;
  CompanionMessageKind kind = CompanionMessageKind::hook_status;
  std::uint64_t timestamp_ms = 0;
  CompanionMessageStatus status = CompanionMessageStatus::passive;
  std::optional<std::string> title;
  std::optional<std::string> session_title;
  std::optional<std::string> text;
  std::optional<std::string> summary;
  std::optional<CompanionJumpTarget> jump_target;
  std::optional<CompanionActionRequest> request;
  friend bool operator==(const CompanionMessageItem&, const CompanionMessageItem&) = default;
};
constexpr auto json_record(base::json::Tag<CompanionMessageItem>) {
  using namespace base::json;
  using I = CompanionMessageItem;
  return record<I>("CompanionMessageItem", field("id", &I::id), field("provider", &I::provider),
                   field("sessionId", &I::session_id), field("itemId", &I::item_id), field("source", &I::source),
                   field("kind", &I::kind), field("timestampMs", &I::timestamp_ms), field("status", &I::status),
                   field("title", &I::title).skip_if_none().defaulted(),
                   field("sessionTitle", &I::session_title).skip_if_none().defaulted(),
                   field("text", &I::text).skip_if_none().defaulted(),
                   field("summary", &I::summary).skip_if_none().defaulted(),
                   field("jumpTarget", &I::jump_target).skip_if_none().defaulted(),
                   field("request", &I::request).skip_if_none().defaulted());
}

struct CompanionFeedSnapshot {
  std::vector<CompanionMessageItem> items;
};
constexpr auto json_record(base::json::Tag<CompanionFeedSnapshot>) {
  using namespace base::json;
  return record<CompanionFeedSnapshot>("CompanionFeedSnapshot", field("items", &CompanionFeedSnapshot::items));
}

// The tracker itself; not thread-safe (the managed state's mutex guards it).
class PetActivityTracker {
 public:
  // The context to announce, or none when the call changes nothing: a blank provider or
  // session, the same session and state again without a preview, or an idle report of a
  // session other than the one in focus.
  [[nodiscard]] std::optional<PetActivityContext> record(const std::string& provider, const std::string& session_id,
                                                         PetState state, std::optional<PetActivityPreview> preview,
                                                         std::uint64_t now_ms);
  // Replaces an item with the same id in place (unless a pending request would be
  // replaced by an item without one), else appends; then drops the oldest non-pending
  // items (the oldest of all when every one is pending) down to 50. The whole feed after.
  [[nodiscard]] std::vector<CompanionMessageItem> record_feed_item(CompanionMessageItem item);
  // Sets the status of every item whose request carries `request_id`; how many matched.
  std::size_t resolve(const std::string& request_id, CompanionMessageStatus status);
  void focus(PetActivityContext context) { current_ = std::move(context); }

  [[nodiscard]] std::vector<CompanionMessageItem> items() const { return {feed_.begin(), feed_.end()}; }
  [[nodiscard]] const std::optional<PetActivityContext>& current() const { return current_; }

 private:
  std::deque<CompanionMessageItem> feed_;
  std::optional<PetActivityContext> current_;
};

// The managed tracker (registered on first use).
struct PetActivityState {
  std::mutex mu;
  PetActivityTracker tracker;
};

// The message trimmed of Unicode white space; none when absent or nothing is left.
[[nodiscard]] std::optional<std::string> clean_preview_message(const std::optional<std::string>& message);
[[nodiscard]] CompanionJumpTarget companion_jump_target(const std::string& provider, const std::string& session_id);

// Application-level operations: lock, update, unlock, then announce. Any thread.
void record_pet_state_with_preview(const AppHandle& app, const std::string& provider, const std::string& session_id,
                                   PetState state, std::optional<PetActivityPreview> preview);
// Makes the session the pet's focus unconditionally; every call announces.
void record_pet_focus(const AppHandle& app, const std::string& provider, const std::string& session_id,
                      PetState state);
// Logs the item, records it and announces the feed (also when the item was discarded).
void record_companion_feed_item(const AppHandle& app, CompanionMessageItem item);
// Announces the feed when at least one item matched.
void resolve_companion_request(const AppHandle& app, const std::string& request_id, CompanionMessageStatus status);
[[nodiscard]] CompanionFeedSnapshot companion_feed(const AppHandle& app);
[[nodiscard]] std::optional<PetActivityContext> current_context(const AppHandle& app);

void emit_companion_feed(const AppHandle& app, const CompanionFeedSnapshot& snapshot);
void emit_activity_context(const AppHandle& app, const PetActivityContext& context);

// The event bus's notification helpers (app_lib/transport/event_bus.h).
using transport::broadcast_notification;
using transport::websocket_client_count;

}  // namespace app_lib::pet_activity
