// The local assistant's chat sessions ("localAgent"): list, create, clear and delete
// sessions, list a session's messages, and send a message, which runs one whole turn.
// Public, in the catalog's "smart-assistant" group.
#pragma once

#include <optional>
#include <string>

#include "app_lib/local_api/router.h"

namespace app_lib::local_api::domains::local_agent {

struct CreateLocalAgentSessionInput {
  std::optional<std::string> title;
};
struct ListLocalAgentMessagesInput {
  std::string session_id;
};
// The input of clearSession and deleteSession.
struct MutateLocalAgentSessionInput {
  std::string session_id;
};

constexpr auto json_record(base::json::Tag<CreateLocalAgentSessionInput>) {
  using namespace base::json;
  return record<CreateLocalAgentSessionInput>("CreateLocalAgentSessionInput",
                                              field("title", &CreateLocalAgentSessionInput::title));
}
constexpr auto json_record(base::json::Tag<ListLocalAgentMessagesInput>) {
  using namespace base::json;
  return record<ListLocalAgentMessagesInput>("ListLocalAgentMessagesInput",
                                             field("sessionId", &ListLocalAgentMessagesInput::session_id));
}
constexpr auto json_record(base::json::Tag<MutateLocalAgentSessionInput>) {
  using namespace base::json;
  return record<MutateLocalAgentSessionInput>("MutateLocalAgentSessionInput",
                                              field("sessionId", &MutateLocalAgentSessionInput::session_id));
}

// listSessions, createSession, clearSession, deleteSession, listMessages, sendMessage.
// Clear and delete hold the session's mutation mark from before the store opens to
// their end; sendMessage awaits the whole turn on the request's task, with no limit of
// the server's own, and a caller that goes away leaves the turn to run to its end.
[[nodiscard]] ProcedureTable router();

}  // namespace app_lib::local_api::domains::local_agent
