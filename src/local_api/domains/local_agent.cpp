// The local agent procedures over the local agent store and its turn engine. The store
// calls block on SQLite and run as synchronous procedures on the blocking pool; the turn
// waits on the language model and runs as the request's own task.
#include "app_lib/local_api/domains/local_agent.h"

#include <vector>

#include "app_lib/local_agent/activity.h"
#include "app_lib/local_agent/store.h"
#include "app_lib/local_agent/turn.h"
#include "app_lib/local_api/domains.h"

namespace app_lib::local_api::domains::local_agent {

namespace {

namespace agent = app_lib::local_agent;
using agent::LocalAgentMessage;
using agent::LocalAgentSendMessageRequest;
using agent::LocalAgentSendMessageResponse;
using agent::LocalAgentSession;
using agent::store::LocalAgentStore;

ErrorRecord internal_error(std::string message) { return ErrorRecord::internal(std::move(message)); }

ProcResult<std::vector<LocalAgentSession>> list_sessions(const LocalApiContext& ctx) {
  auto store = LocalAgentStore::from_app(ctx.app);
  if (!store) return std::unexpected(internal_error(std::move(store.error())));
  return owner(store->list_sessions());
}

ProcResult<LocalAgentSession> create_session(const LocalApiContext& ctx, CreateLocalAgentSessionInput in) {
  auto store = LocalAgentStore::from_app(ctx.app);
  if (!store) return std::unexpected(internal_error(std::move(store.error())));
  return owner(store->create_session(in.title));
}

// The id as it arrives: "localAgent.listMessages" does not trim it.
ProcResult<std::vector<LocalAgentMessage>> list_messages(const LocalApiContext& ctx, ListLocalAgentMessagesInput in) {
  auto store = LocalAgentStore::from_app(ctx.app);
  if (!store) return std::unexpected(internal_error(std::move(store.error())));
  return owner(store->list_messages(in.session_id, std::nullopt));
}

// The mark is taken on the trimmed id before the store opens and released when the
// guard goes out of scope, whatever path the procedure leaves by.
ProcResult<LocalAgentSession> clear_session(const LocalApiContext& ctx, MutateLocalAgentSessionInput in) {
  auto guard = agent::begin_session_mutation(in.session_id);
  if (!guard) return std::unexpected(internal_error(std::move(guard.error())));
  auto store = LocalAgentStore::from_app(ctx.app);
  if (!store) return std::unexpected(internal_error(std::move(store.error())));
  return owner(store->clear_session(guard->session_id()));
}

ProcResult<Nothing> delete_session(const LocalApiContext& ctx, MutateLocalAgentSessionInput in) {
  auto guard = agent::begin_session_mutation(in.session_id);
  if (!guard) return std::unexpected(internal_error(std::move(guard.error())));
  auto store = LocalAgentStore::from_app(ctx.app);
  if (!store) return std::unexpected(internal_error(std::move(store.error())));
  if (auto deleted = store->delete_session(guard->session_id()); !deleted) {
    return std::unexpected(internal_error(std::move(deleted.error())));
  }
  return Nothing{};
}

// Nothing here watches the caller's connection: a caller that leaves does not cancel
// the turn, which stores its messages and releases its session when it ends.
boost::asio::awaitable<ProcResult<LocalAgentSendMessageResponse>> send_message(LocalApiContext ctx,
                                                                              LocalAgentSendMessageRequest in) {
  auto config = agent::active_llm_config(ctx.app);
  if (!config) co_return std::unexpected(internal_error(std::move(config.error())));
  auto pending = agent::engine::send_message(ctx.app, std::move(*config), std::move(in));
  auto response = co_await std::move(pending);
  co_return owner(std::move(response));
}

constexpr std::string_view kNs = "localAgent";

}  // namespace

ProcedureTable router() {
  ProcedureTable t;
  t.add<Nothing, std::vector<LocalAgentSession>>("listSessions", Access::read, api_route(kNs, "listSessions"),
                                                 list_sessions);
  t.add<CreateLocalAgentSessionInput, LocalAgentSession>("createSession", Access::change,
                                                         api_route(kNs, "createSession"), create_session);
  t.add<MutateLocalAgentSessionInput, LocalAgentSession>("clearSession", Access::change,
                                                         api_route(kNs, "clearSession"), clear_session);
  t.add<MutateLocalAgentSessionInput, Nothing>("deleteSession", Access::change, api_route(kNs, "deleteSession"),
                                               delete_session);
  t.add<ListLocalAgentMessagesInput, std::vector<LocalAgentMessage>>(
      "listMessages", Access::read, api_route(kNs, "listMessages"), list_messages);
  t.add_async<LocalAgentSendMessageRequest, LocalAgentSendMessageResponse>(
      "sendMessage", Access::change, api_route(kNs, "sendMessage"), send_message);
  return t;
}

}  // namespace app_lib::local_api::domains::local_agent
