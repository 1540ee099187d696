// What the agent modules (the session store's hook path, the session lists, the session
// routes) need of their neighbours that live above them: the desktop pet and companion
// window (app_lib/pet_activity/companion.h) and the keyboard's status light
// (app_lib/keyboard_profile_runtime/status_lights.h). Each is a managed object behind a
// small interface; without one the hook path leaves it out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/codec.h"
#include "kivo_tovik_protocol/pet.h"
#include "kivo_tovik_protocol/session.h"

namespace app_lib::session_store {

using kivo_tovik_protocol::AgentProvider;
using kivo_tovik_protocol::PetState;

// Decimal whole seconds since 1970 ("0" before it): the time stamp of feed items and
// session routes.
[[nodiscard]] inline std::string now_iso() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::to_string(seconds < 0 ? 0 : seconds);
}

// An active session the companion knows of.
struct ActiveSessionDetail {
  std::string session_id;
  AgentProvider provider;
};

// One active session the companion shows, before provider details: provider key,
// normalised session id, status, last-activity time of the session record, where it
// runs and which client ("desktop", "cli" or "unknown").
struct CompanionActiveSession {
  std::string provider;
  std::string session_id;
  std::string status;
  std::string last_active;
  std::optional<std::string> project_name;
  std::optional<std::string> working_dir;
  std::string client_kind = "unknown";
  std::optional<std::string> model;
  std::optional<std::uint32_t> local_process_id;
};

// The text shown with a pet state: the user's prompt or the assistant's message.
struct PetActivityPreview {
  std::optional<std::string> user_prompt;
  std::optional<std::string> assistant_message;
  friend bool operator==(const PetActivityPreview&, const PetActivityPreview&) = default;
};

enum class CompanionMessageKind { kUserPrompt, kAssistantMessage, kHookStatus, kUserQuestion, kApproval };
enum class CompanionMessageStatus { kPassive, kPending, kResolved, kFailed };

// "user_question" or "approval" as the action kind of a shown request.
struct CompanionActionRequest {
  std::string request_id;
  std::string kind;
  std::string tool_name;
  std::optional<base::json::Value> response_metadata;
  std::optional<base::json::Value> approval_request;
};

// One message of the companion feed as the hook path builds it.
struct CompanionMessageItem {
  std::string id;
  std::string item_id;
  CompanionMessageKind kind = CompanionMessageKind::kHookStatus;
  CompanionMessageStatus status = CompanionMessageStatus::kPassive;
  std::string provider;
  std::string session_id;
  std::optional<std::string> session_title;
  std::string title;
  std::string summary;
  std::string text;
  std::int64_t timestamp_ms = 0;
  // The session-location jump target: provider key and session identifier.
  std::string jump_provider;
  std::string jump_session_id;
  std::optional<CompanionActionRequest> request;
};

// The desktop pet and the companion window. Called from the hook event task and from
// approval answers at once; implementations take their own short locks.
class PetCompanion {
 public:
  virtual ~PetCompanion() = default;
  // Whether the pet is switched on (approvals may be shown).
  [[nodiscard]] virtual bool preview_enabled() const = 0;
  // The active session details of the enabled providers among `providers`.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<ActiveSessionDetail>> load_known(
      std::vector<AgentProvider> providers) = 0;
  // The active sessions the companion shows (at most 8, its own order), without
  // provider summary details. Never fails.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<CompanionActiveSession>>
  active_sessions_without_provider_details() = 0;
  // The same sessions joined with the details of the enabled providers that appear
  // among them. Never fails.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<CompanionActiveSession>> active_sessions() = 0;
  virtual void record_pet_state_with_preview(const std::string& provider_key, const std::string& session_id,
                                             PetState state, std::optional<PetActivityPreview> preview) = 0;
  virtual void record_companion_feed_item(CompanionMessageItem item) = 0;
  // Sets the status of every feed item whose request carries `request_id`.
  virtual void resolve_companion_request(const std::string& request_id, CompanionMessageStatus status) = 0;
  // Makes the session the pet's current activity context with this state.
  virtual void record_pet_focus(const std::string& provider_key, const std::string& session_id, PetState state) = 0;
};

// The keyboard's status light following the pet state of agent sessions.
class KeyboardStatusLight {
 public:
  virtual ~KeyboardStatusLight() = default;
  virtual void apply_status_backlight_for_pet_state(const std::string& provider_key, const std::string& session_id,
                                                    PetState state) = 0;
};

}  // namespace app_lib::session_store
