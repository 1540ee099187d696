// What the hook event task makes visible: the pet state per session with its preview,
// the companion feed items of prompts, messages and approvals, and the log lines.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "app_lib/agent_neighbours/neighbours.h"
#include "app_lib/app_handle_fwd.h"
#include "app_lib/session_store/approval_routing.h"
#include "kivo_tovik_core/hooks/types.h"
#include "kivo_tovik_protocol/stream.h"

namespace app_lib::session_store {

using kivo_tovik_core::hooks::types::SessionEvent;

struct PetProjection {
  std::string provider_key;
  std::string session_id;
  std::optional<PetActivityPreview> preview;
  PetState state = PetState::kIdle;
};

// Remembers each hook session's provider and whether its assistant has stopped; used
// by one task only, no locks.
class HookPetStateForwarder {
 public:
  void register_provider(const std::string& session_id, std::string provider_key);
  // The stored key of the event's session; always nothing for created and updated.
  [[nodiscard]] std::optional<std::string> provider_for_event(const SessionEvent& event) const;
  // An Ended event (a SessionEnd, or the daemon letting the session go) forgets it.
  [[nodiscard]] std::optional<PetProjection> project(const SessionEvent& event);
  // Sessions remembered now (with a provider or a stop).
  [[nodiscard]] std::size_t tracked_sessions() const noexcept {
    return providers_by_session_.size() + stopped_sessions_.size();
  }

 private:
  std::unordered_map<std::string, std::string> providers_by_session_;
  std::unordered_set<std::string> stopped_sessions_;
};

// The project name, else the last segment of the working directory, else "Session "
// and the first 8 characters of the identifier.
[[nodiscard]] std::string session_title_from_record(const std::optional<kivo_tovik_protocol::SessionRecord>& record,
                                                    std::string_view session_id);

// Whether approvals may be shown: the managed pet companion says the pet is on.
[[nodiscard]] bool hook_pet_preview_enabled(const AppHandle& app);

// Builds one feed item of a prompt or a message and hands it to the companion.
boost::asio::awaitable<void> record_hook_feed_item(AppHandle app, std::string provider_key, std::string session_id,
                                                   std::string label, std::string text, CompanionMessageKind kind,
                                                   CompanionMessageStatus status);
// Builds the pending feed item of a shown approval and hands it to the companion.
boost::asio::awaitable<void> record_hook_approval_feed_item(AppHandle app, std::string provider_key,
                                                            std::string session_id, kivo_tovik_protocol::Uuid request_id,
                                                            std::string tool_name,
                                                            HookApprovalClassification classification,
                                                            kivo_tovik_protocol::ApprovalRequest request);

// "[HookBridge] event=.. session_id=.. provider=.. state=.. tool=.." and, for prompts
// and messages, the verbose line with the text as a JSON string.
void log_hook_session_event(const SessionEvent& event, const std::optional<std::string>& provider_key);

// Debug names of the protocol enumerations as the log lines write them.
[[nodiscard]] std::string_view event_type_debug(kivo_tovik_protocol::HookEventType type) noexcept;
[[nodiscard]] std::string_view decision_debug(kivo_tovik_protocol::ApprovalDecision decision) noexcept;

}  // namespace app_lib::session_store
