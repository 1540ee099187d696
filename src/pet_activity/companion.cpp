// The session store's companion: its calls mapped onto the tracker's records.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/pet_activity/companion.h"

#include "app_lib/app_handle.h"
#include "app_lib/pet_activity/active_sessions.h"
#include "app_lib/pet_activity/tracker.h"
#include "app_lib/pet_floating/config.h"
#include "app_lib/pet_floating/window.h"

namespace app_lib::pet_activity {
namespace {

namespace ss = session_store;

CompanionMessageKind kind_of(ss::CompanionMessageKind kind) {
  switch (kind) {
    case ss::CompanionMessageKind::kUserPrompt: return CompanionMessageKind::user_prompt;
    case ss::CompanionMessageKind::kAssistantMessage: return CompanionMessageKind::assistant_message;
    case ss::CompanionMessageKind::kHookStatus: return CompanionMessageKind::hook_status;
    case ss::CompanionMessageKind::kUserQuestion: return CompanionMessageKind::user_question;
    case ss::CompanionMessageKind::kApproval: return CompanionMessageKind::approval;
  }
  return CompanionMessageKind::hook_status;
}

CompanionMessageStatus status_of(ss::CompanionMessageStatus status) {
  switch (status) {
    case ss::CompanionMessageStatus::kPassive: return CompanionMessageStatus::passive;
    case ss::CompanionMessageStatus::kPending: return CompanionMessageStatus::pending;
    case ss::CompanionMessageStatus::kResolved: return CompanionMessageStatus::resolved;
    case ss::CompanionMessageStatus::kFailed: return CompanionMessageStatus::failed;
  }
  return CompanionMessageStatus::passive;
}

CompanionMessageItem item_of(ss::CompanionMessageItem in) {
  CompanionMessageItem out;
  out.id = std::move(in.id);
  out.provider = std::move(in.provider);
  out.session_id = std::move(in.session_id);
  out.item_id = std::move(in.item_id);
  out.kind = kind_of(in.kind);
  out.timestamp_ms = in.timestamp_ms < 0 ? 0 : static_cast<std::uint64_t>(in.timestamp_ms);
  out.status = status_of(in.status);
  out.title = std::move(in.title);
  out.session_title = std::move(in.session_title);
  out.text = std::move(in.text);
  out.summary = std::move(in.summary);
  if (!in.jump_provider.empty() || !in.jump_session_id.empty()) {
    out.jump_target = companion_jump_target(in.jump_provider, in.jump_session_id);
  }
  if (in.request) {
    CompanionActionRequest request;
    request.request_id = std::move(in.request->request_id);
    request.kind = in.request->kind == "user_question" ? CompanionActionKind::user_question
                                                       : CompanionActionKind::approval;
    if (!in.request->tool_name.empty()) request.tool_name = std::move(in.request->tool_name);
    request.response_metadata = std::move(in.request->response_metadata);
    request.approval_request = std::move(in.request->approval_request);
    out.request = std::move(request);
  }
  return out;
}

ss::CompanionActiveSession session_of(CompanionActiveSession in) {
  ss::CompanionActiveSession out;
  out.provider = std::move(in.provider);
  out.session_id = std::move(in.session_id);
  out.status = std::move(in.status);
  out.last_active = std::move(in.last_active);
  out.project_name = std::move(in.project_name);
  out.working_dir = std::move(in.working_dir);
  out.client_kind = in.client_kind == CompanionSessionClientKind::desktop ? "desktop"
                    : in.client_kind == CompanionSessionClientKind::cli   ? "cli"
                                                                          : "unknown";
  out.model = std::move(in.model);
  out.local_process_id = in.local_process_id;
  return out;
}

class TrackerPetCompanion final : public ss::PetCompanion {
 public:
  explicit TrackerPetCompanion(AppHandle app) : app_(std::move(app)) {}

  [[nodiscard]] bool preview_enabled() const override { return hook_preview_enabled(app_); }
  [[nodiscard]] boost::asio::awaitable<std::vector<ss::ActiveSessionDetail>> load_known(
      std::vector<AgentProvider> providers) override {
    return pet_activity::load_known(app_, std::move(providers));
  }
  [[nodiscard]] boost::asio::awaitable<std::vector<ss::CompanionActiveSession>>
  active_sessions_without_provider_details() override {
    return converted(app_, false);
  }
  [[nodiscard]] boost::asio::awaitable<std::vector<ss::CompanionActiveSession>> active_sessions() override {
    return converted(app_, true);
  }
  void record_pet_state_with_preview(const std::string& provider_key, const std::string& session_id, PetState state,
                                     std::optional<ss::PetActivityPreview> preview) override {
    std::optional<PetActivityPreview> mapped;
    if (preview) mapped = PetActivityPreview{preview->user_prompt, preview->assistant_message};
    pet_activity::record_pet_state_with_preview(app_, provider_key, session_id, state, std::move(mapped));
  }
  void record_companion_feed_item(ss::CompanionMessageItem item) override {
    pet_activity::record_companion_feed_item(app_, item_of(std::move(item)));
  }
  void resolve_companion_request(const std::string& request_id, ss::CompanionMessageStatus status) override {
    pet_activity::resolve_companion_request(app_, request_id, status_of(status));
  }
  void record_pet_focus(const std::string& provider_key, const std::string& session_id, PetState state) override {
    pet_activity::record_pet_focus(app_, provider_key, session_id, state);
  }

 private:
  static boost::asio::awaitable<std::vector<ss::CompanionActiveSession>> converted(AppHandle app, bool details) {
    std::vector<CompanionActiveSession> sessions;
    if (details) {
      sessions = co_await pet_activity::active_sessions(app);
    } else {
      sessions = co_await pet_activity::active_sessions_without_provider_details(app);
    }
    std::vector<ss::CompanionActiveSession> out;
    out.reserve(sessions.size());
    for (auto& s : sessions) out.push_back(session_of(std::move(s)));
    co_return out;
  }

  AppHandle app_;
};

}  // namespace

bool hook_preview_enabled(const AppHandle& app) {
  auto config = pet_floating::config_slot(app);
  if (!config) return false;
  bool enabled = false;
  {
    std::lock_guard lock(config->mu);
    enabled = config->value.enabled;
  }
  if (!enabled) return false;
  const auto clients = websocket_client_count(app);
  if (clients && *clients > 0) return true;
  return pet_floating::pet_window_viewed(app);
}

boost::asio::awaitable<std::vector<ss::ActiveSessionDetail>> load_known(AppHandle app,
                                                                        std::vector<AgentProvider> providers) {
  auto summaries = co_await load_provider_summaries(app, std::move(providers));
  std::vector<ss::ActiveSessionDetail> out;
  out.reserve(summaries.size());
  for (const auto& summary : summaries) out.push_back({summary.key.session_id, summary.provider});
  co_return out;
}

std::shared_ptr<ss::PetCompanion> make_pet_companion(const AppHandle& app) {
  return std::make_shared<TrackerPetCompanion>(app);
}

}  // namespace app_lib::pet_activity
