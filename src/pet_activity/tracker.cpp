// The activity tracker, the companion feed and their announcements.
#include "app_lib/pet_activity/tracker.h"

#include <algorithm>
#include <chrono>

#include "app_lib/app_handle.h"
#include "app_lib/transport/event_bus.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"

namespace app_lib::pet_activity {
namespace {

constexpr base::log::Target kTrackerLog{"app_lib::pet_activity"};

PetActivityState& state_of(const AppHandle& app) {
  if (auto state = app.try_state<PetActivityState>()) return *state;
  (void)app.manage(std::make_shared<PetActivityState>());
  return app.state<PetActivityState>();
}

std::uint64_t now_ms(const AppHandle& app) {
  const auto since = app.runtime().clock().system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string_view kind_debug(CompanionMessageKind kind) {
  switch (kind) {
    case CompanionMessageKind::user_prompt: return "UserPrompt";
    case CompanionMessageKind::assistant_message: return "AssistantMessage";
    case CompanionMessageKind::hook_status: return "HookStatus";
    case CompanionMessageKind::user_question: return "UserQuestion";
    case CompanionMessageKind::approval: return "Approval";
  }
  return "HookStatus";
}

std::string_view status_debug(CompanionMessageStatus status) {
  switch (status) {
    case CompanionMessageStatus::passive: return "Passive";
    case CompanionMessageStatus::pending: return "Pending";
    case CompanionMessageStatus::resolved: return "Resolved";
    case CompanionMessageStatus::failed: return "Failed";
  }
  return "Passive";
}

std::string jump_debug(const std::optional<CompanionJumpTarget>& target) {
  if (!target) return "None";
  return "Some(CompanionJumpTarget { kind: SessionLocation, provider: \"" + target->provider +
         "\", session_id: \"" + target->session_id + "\" })";
}

}  // namespace

std::optional<std::string> clean_preview_message(const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  const std::string_view trimmed = base::text::trim(*message);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

CompanionJumpTarget companion_jump_target(const std::string& provider, const std::string& session_id) {
  return CompanionJumpTarget{CompanionJumpTargetKind::session_location, provider, session_id};
}

std::optional<PetActivityContext> PetActivityTracker::record(const std::string& provider,
                                                             const std::string& session_id, PetState state,
                                                             std::optional<PetActivityPreview> preview,
                                                             std::uint64_t now_ms) {
  if (base::text::trim(provider).empty() || base::text::trim(session_id).empty()) return std::nullopt;
  std::optional<std::string> user;
  std::optional<std::string> assistant;
  if (preview) {
    user = clean_preview_message(preview->user_message);
    assistant = clean_preview_message(preview->assistant_message);
  }
  const bool has_preview = user || assistant;
  if (current_) {
    const bool same = current_->provider == provider && current_->session_id == session_id;
    if (same && !has_preview && state == current_->state) return std::nullopt;
    if (state == PetState::kIdle && !same) return std::nullopt;
  }
  PetActivityContext context{provider, session_id, state, PetActivitySource::hook, now_ms, std::nullopt, std::nullopt};
  current_ = context;
  context.user_message = std::move(user);
  context.assistant_message = std::move(assistant);
  return context;
}

std::vector<CompanionMessageItem> PetActivityTracker::record_feed_item(CompanionMessageItem item) {
  auto found = std::find_if(feed_.begin(), feed_.end(), [&](const auto& stored) { return stored.id == item.id; });
  if (found != feed_.end()) {
    const bool keep = found->status == CompanionMessageStatus::pending && found->request && !item.request;
    if (!keep) *found = std::move(item);
  } else {
    feed_.push_back(std::move(item));
  }
  while (feed_.size() > kCompanionFeedLimit) {
    auto oldest = std::find_if(feed_.begin(), feed_.end(),
                               [](const auto& stored) { return stored.status != CompanionMessageStatus::pending; });
    feed_.erase(oldest == feed_.end() ? feed_.begin() : oldest);
  }
  return items();
}

std::size_t PetActivityTracker::resolve(const std::string& request_id, CompanionMessageStatus status) {
  std::size_t matched = 0;
  for (auto& item : feed_) {
    if (item.request && item.request->request_id == request_id) {
      item.status = status;
      ++matched;
    }
  }
  return matched;
}

void emit_companion_feed(const AppHandle& app, const CompanionFeedSnapshot& snapshot) {
  base::json::Value payload = base::json::encode_value(snapshot);
  (void)app.windows().emit_all(kFeedChangedEvent, base::json::write(payload));
  (void)broadcast_notification(app, "pet.companion_feed_changed", std::move(payload));
}

void emit_activity_context(const AppHandle& app, const PetActivityContext& context) {
  base::json::Value payload = base::json::encode_value(context);
  (void)app.windows().emit_all(kActivityChangedEvent, base::json::write(payload));
  (void)broadcast_notification(app, "pet.activity_changed", std::move(payload));
}

void record_pet_state_with_preview(const AppHandle& app, const std::string& provider, const std::string& session_id,
                                   PetState state, std::optional<PetActivityPreview> preview) {
  const std::uint64_t now = now_ms(app);
  std::optional<PetActivityContext> changed;
  {
    auto& s = state_of(app);
    std::lock_guard lock(s.mu);
    changed = s.tracker.record(provider, session_id, state, std::move(preview), now);
  }
  if (changed) emit_activity_context(app, *changed);
}

void record_pet_focus(const AppHandle& app, const std::string& provider, const std::string& session_id,
                      PetState state) {
  PetActivityContext context{provider, session_id, state, PetActivitySource::hook, now_ms(app), {}, {}};
  {
    auto& s = state_of(app);
    std::lock_guard lock(s.mu);
    s.tracker.focus(context);
  }
  emit_activity_context(app, context);
}

void record_companion_feed_item(const AppHandle& app, CompanionMessageItem item) {
  kTrackerLog.info(
      "[PetActivity] companion feed item provider={} session_id={} id={} kind={} status={} jump_target={} "
      "request_id={}",
      item.provider, item.session_id, item.id, kind_debug(item.kind), status_debug(item.status),
      jump_debug(item.jump_target), item.request ? item.request->request_id : std::string("none"));
  CompanionFeedSnapshot snapshot;
  {
    auto& s = state_of(app);
    std::lock_guard lock(s.mu);
    snapshot.items = s.tracker.record_feed_item(std::move(item));
  }
  emit_companion_feed(app, snapshot);
}

void resolve_companion_request(const AppHandle& app, const std::string& request_id, CompanionMessageStatus status) {
  CompanionFeedSnapshot snapshot;
  {
    auto& s = state_of(app);
    std::lock_guard lock(s.mu);
    if (s.tracker.resolve(request_id, status) == 0) return;
    snapshot.items = s.tracker.items();
  }
  emit_companion_feed(app, snapshot);
}

CompanionFeedSnapshot companion_feed(const AppHandle& app) {
  auto& s = state_of(app);
  std::lock_guard lock(s.mu);
  return CompanionFeedSnapshot{s.tracker.items()};
}

std::optional<PetActivityContext> current_context(const AppHandle& app) {
  auto& s = state_of(app);
  std::lock_guard lock(s.mu);
  return s.tracker.current();
}

}  // namespace app_lib::pet_activity
