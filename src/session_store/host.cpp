// The hook daemon host task and its event loop.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/session_store/host.h"

#include <type_traits>
#include <variant>

#include "app_lib/agent_neighbours/neighbours.h"
#include "app_lib/agent_provider/provider.h"
#include "app_lib/agent_session_conversation/observed.h"
#include "app_lib/session_location/route_table.h"
#include "app_lib/session_location/voice.h"
#include "app_lib/session_store/adoption.h"
#include "app_lib/session_store/approval_routing.h"
#include "app_lib/session_store/forwarding.h"
#include "app_lib/session_store/held_approvals.h"
#include "app_lib/session_store/record_store.h"
#include "app_lib/startup_service.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "kivo_tovik_core/policy.h"

namespace app_lib::session_store {
namespace types = kivo_tovik_core::hooks::types;
namespace observed = agent_session_conversation::observed;
using kivo_tovik_protocol::ApprovalDecision;
using kivo_tovik_protocol::SessionRecord;
using kivo_tovik_protocol::SessionSnapshot;
using startup_service::StartupServiceStatus;

namespace {

constexpr base::log::Target kHostLog{"app_lib::session_store"};

void mark(const AppHandle& app, StartupServiceStatus status, std::optional<std::string> message) {
  startup_service::mark(app, kHookDaemonServiceId, kHookDaemonServiceLabel, status, std::move(message));
}

// What the observed-sessions step records for one event.
struct ObservedArgs {
  std::string provider;
  std::string session_id;
  std::optional<kivo_tovik_protocol::SessionPhase> phase;
  std::optional<kivo_tovik_protocol::TerminalContext> terminal;
};

ObservedArgs observed_args(const SessionEvent& event, const std::optional<std::string>& label) {
  const SessionSnapshot* snapshot = nullptr;
  if (const auto* created = std::get_if<types::Created>(&event)) snapshot = &created->snapshot;
  if (const auto* updated = std::get_if<types::Updated>(&event)) snapshot = &updated->snapshot;
  if (snapshot) {
    const auto kind = snapshot->provider.kind();
    std::string provider = kind == AgentProvider::Kind::kClaudeCode ? "claude-code"
                           : kind == AgentProvider::Kind::kCodex    ? "codex"
                                                                    : "unknown";
    return {std::move(provider), snapshot->session_id, snapshot->phase, snapshot->terminal_context};
  }
  ObservedArgs args{label.value_or(""), event_session_id(event), std::nullopt, std::nullopt};
  if (std::holds_alternative<types::Ended>(event)) args.phase = kivo_tovik_protocol::SessionPhase::kEnded;
  return args;
}

void record_pet_state(const AppHandle& app, const std::string& provider, const std::string& session, PetState state,
                      std::optional<PetActivityPreview> preview) {
  if (auto pet = app.try_state<PetCompanion>()) pet->record_pet_state_with_preview(provider, session, state, preview);
}

boost::asio::awaitable<void> handle_approval(const AppHandle& app, const std::shared_ptr<HookDaemon>& daemon,
                                             const std::optional<std::string>& label,
                                             const types::ApprovalRequested& approval) {
  auto classification = classify_hook_approval(approval.tool_name, approval.tool_input);
  const bool promoted =
      label ? promote_provider_native_approval(*label, approval.event_type, classification) : false;
  const std::string request_text = approval.request_id.to_string();
  kHostLog.info(
      "[SessionStore] hook approval classified session_id={} provider={} request_id={} event_type={} tool={} "
      "route={} promoted_provider_native_approval={}",
      approval.session_id, optional_debug(label), request_text, event_type_debug(approval.event_type),
      approval.tool_name, route_name(classification.route), promoted);
  if (label) {
    record_pet_state(app, *label, approval.session_id, PetState::kPending, std::nullopt);
    if (companion_shows(classification.route, *label, approval.event_type) && hook_pet_preview_enabled(app)) {
      auto request = hook_approval_request(approval.session_id, approval.request_id, approval.tool_name,
                                           approval.tool_input, classification);
      const AppHandle handle = app;
      std::string provider = *label;
      std::string session = approval.session_id;
      kivo_tovik_protocol::Uuid id = approval.request_id;
      std::string tool = approval.tool_name;
      // The bridge keeps waiting for the user's answer, until the last viewer leaves:
      // then it gets the answer below after all.
      if (auto held = handle.try_state<HeldApprovals>(); held && daemon) {
        held->hold({.id = id,
                    .allow = classification.route == HookApprovalRoute::kAutoAllow,
                    .daemon = daemon,
                    .since = std::chrono::steady_clock::now()});
      }
      co_await record_hook_approval_feed_item(handle, provider, session, id, tool, classification, request);
      // A viewer that left while the approval was being held already counts.
      answer_held_approvals_if_unviewed(handle);
      co_return;
    }
  }
  if (!daemon) co_return;
  const bool allow = classification.route == HookApprovalRoute::kAutoAllow;
  const ApprovalDecision decision = allow ? ApprovalDecision::kAllow : ApprovalDecision::kAsk;
  const std::string reason(allow ? kAutoAllowReason : kDelegateReason);
  kHostLog.info(
      "[SessionStore] hook approval hidden response provider={} session_id={} request_id={} event_type={} tool={} "
      "route={} decision={} reason={}",
      optional_debug(label), approval.session_id, request_text, event_type_debug(approval.event_type),
      approval.tool_name, route_name(classification.route), decision_debug(decision), reason);
  const kivo_tovik_protocol::Uuid id = approval.request_id;
  std::optional<std::string> why = reason;
  auto answered = co_await daemon->resolve_approval(id, decision, why);
  if (!answered) kHostLog.warn("[SessionStore] Hook approval fallback failed: {}", answered.error());
}

// An approval that ended unanswered (its bridge hung up or gave up) no longer waits for
// anyone: it is held no more and its feed item ends. The agent decides on its own, as
// after the at-once "ask", so the item ends resolved.
void end_unanswered_approval(const AppHandle& app, const types::ApprovalEnded& ended) {
  const std::string request = ended.request_id.to_string();
  if (auto held = app.try_state<HeldApprovals>()) (void)held->release(ended.request_id);
  kHostLog.debug("[SessionStore] hook approval ended unanswered session_id={} request_id={}", ended.session_id,
                request);
  if (auto pet = app.try_state<PetCompanion>()) pet->resolve_companion_request(request, CompanionMessageStatus::kResolved);
}

boost::asio::awaitable<void> project_pet(const AppHandle& app, const PetProjection& projection) {
  const AppHandle handle = app;
  std::string provider = projection.provider_key;
  std::string session = projection.session_id;
  if (projection.preview && projection.preview->user_prompt) {
    std::string label = "You";
    std::string text = *projection.preview->user_prompt;
    co_await record_hook_feed_item(handle, provider, session, label, text, CompanionMessageKind::kUserPrompt,
                                   CompanionMessageStatus::kPassive);
  } else if (projection.preview && projection.preview->assistant_message) {
    std::string label = "Assistant";
    std::string text = *projection.preview->assistant_message;
    co_await record_hook_feed_item(handle, provider, session, label, text, CompanionMessageKind::kAssistantMessage,
                                   CompanionMessageStatus::kResolved);
  }
  if (auto light = handle.try_state<KeyboardStatusLight>()) {
    light->apply_status_backlight_for_pet_state(provider, session, projection.state);
  }
  record_pet_state(handle, provider, session, projection.state, projection.preview);
}

// The next event, or nullopt once the channel is closed. Every event arrives from the
// daemon's every-event channel; a broadcast receiver that fell behind skips some, which
// is logged.
// An ended session's record is no longer active; records of sessions that ended longer
// ago than the daemon keeps them go.
boost::asio::awaitable<void> end_hook_session_record(AppHandle app,
                                                     std::shared_ptr<kivo_tovik_core::active::store::SessionRecordStore> store,
                                                     std::string session_id) {
  const AppHandle handle = app;
  const auto held = store;
  const std::string id = session_id;
  const std::string now = now_iso();
  co_await held->update_status(id, kivo_tovik_protocol::SessionStatus::kIdle, now);
  (void)co_await remove_ended_session_records(handle, std::stoll(now));
}

boost::asio::awaitable<std::optional<SessionEvent>> next_event(base::rt::Receiver<SessionEvent>& receiver) {
  co_return co_await receiver.recv();
}

boost::asio::awaitable<std::optional<SessionEvent>> next_event(base::rt::BroadcastReceiver<SessionEvent>& receiver) {
  for (;;) {
    auto received = co_await receiver.recv();
    if (received) co_return std::move(*received);
    if (received.error().is_closed()) co_return std::nullopt;
    if (received.error().is_lagged()) {
      kHostLog.warn("[SessionStore] Hook session event forwarder lagged {} events", received.error().lagged);
    }
  }
}

template <class EventReceiver>
boost::asio::awaitable<void> forward_events(AppHandle app, EventReceiver receiver, std::shared_ptr<HookDaemon> daemon,
                                            std::vector<SessionRecord> records) {
  const AppHandle handle = app;
  // Events are received from the first one on. The providers' own session listings are
  // not loaded here: a session matched in them keeps its identifier, so they would change
  // nothing, and listing them (every transcript read, an app server started) would hold
  // back every hook event, approvals included, until it ended.
  HookSessionAdoption adoption(std::move(records), {});
  HookPetStateForwarder forwarder;

  for (;;) {
    auto received = co_await next_event(receiver);
    if (!received) break;
    if (const auto* ended = std::get_if<types::ApprovalEnded>(&*received)) {
      end_unanswered_approval(handle, *ended);
      continue;
    }
    SessionEvent event = adoption.adopt_event(std::move(*received));
    const std::string session = event_session_id(event);
    if (adoption.should_skip_event(event)) {
      // Nobody is asked about a skipped session's approval: its bridge is answered at
      // once, handing the decision back to the agent, instead of waiting out its bound.
      if (const auto* approval = std::get_if<types::ApprovalRequested>(&event); approval != nullptr && daemon) {
        const kivo_tovik_protocol::Uuid id = approval->request_id;
        std::optional<std::string> why = std::string(kSkippedSessionReason);
        kHostLog.info("[SessionStore] hook approval of a skipped session answered session_id={} request_id={} "
                      "decision=Ask reason={}",
                      approval->session_id, id.to_string(), kSkippedSessionReason);
        auto answered = co_await daemon->resolve_approval(id, ApprovalDecision::kAsk, why);
        if (!answered) kHostLog.warn("[SessionStore] Hook approval fallback failed: {}", answered.error());
      }
      if (auto key = adoption.provider_for_event(event)) {
        const std::string provider = *key;
        co_await observed::remove_observed_hook_session(handle, provider, session);
      }
      if (std::holds_alternative<types::Ended>(event)) adoption.unskip(session);
      continue;
    }
    if (auto key = adoption.provider_for_event(event)) forwarder.register_provider(session, std::move(*key));
    for (const auto& alias : adoption.take_pending_aliases()) {
      session_location::alias_hook_session_route(alias.provider, alias.hook_session_id, alias.adopted_session_id);
    }
    const auto label = forwarder.provider_for_event(event);
    {
      const ObservedArgs args = observed_args(event, label);
      co_await observed::observe_hook_event(handle, args.provider, args.session_id, args.phase, args.terminal);
    }
    log_hook_session_event(event, label);
    if (std::holds_alternative<types::Ended>(event)) {
      if (auto ended = session_location::end_hook_session(label.value_or(""), session)) {
        using kivo_tovik_core::active::store::SessionRecordStore;
        if (auto store = handle.try_state<SessionRecordStore>()) {
          (void)handle.runtime().spawn(end_hook_session_record(handle, std::move(store), std::move(*ended)));
        }
      }
    }
    if (const auto* created = std::get_if<types::Created>(&event)) {
      session_location::bind_hook_snapshot(handle, created->snapshot);
    }
    if (const auto* updated = std::get_if<types::Updated>(&event)) {
      session_location::bind_hook_snapshot(handle, updated->snapshot);
    }
    if (const auto* approval = std::get_if<types::ApprovalRequested>(&event)) {
      co_await handle_approval(handle, daemon, label, *approval);
    }
    if (auto projection = forwarder.project(event)) co_await project_pet(handle, *projection);
  }
}

}  // namespace

boost::asio::awaitable<void> forward_hook_session_events(AppHandle app,
                                                         base::rt::BroadcastReceiver<SessionEvent> receiver,
                                                         std::shared_ptr<HookDaemon> daemon,
                                                         std::vector<SessionRecord> records) {
  co_await forward_events(std::move(app), std::move(receiver), std::move(daemon), std::move(records));
}

boost::asio::awaitable<void> forward_hook_session_events(AppHandle app, base::rt::Receiver<SessionEvent> receiver,
                                                         std::shared_ptr<HookDaemon> daemon,
                                                         std::vector<SessionRecord> records) {
  co_await forward_events(std::move(app), std::move(receiver), std::move(daemon), std::move(records));
}

boost::asio::awaitable<void> forward_hook_daemon_events(AppHandle app) {
  const AppHandle handle = app;
  mark(handle, StartupServiceStatus::pending, "Starting hook socket");
  const auto overrides = handle.try_state<HookHostConfig>();
  BridgePlacementEnv placement = overrides ? overrides->placement : BridgePlacementEnv{};
  auto bridge = co_await ensure_hook_bridge_available(handle.runtime(), placement);
  if (!bridge) {
    kHostLog.warn("[SessionStore] Hook bridge refresh skipped before daemon start: {}", bridge.error());
  } else {
    kHostLog.info("[SessionStore] Hook bridge ready before daemon start: {}; the hooks call it",
                  describe_hook_bridge(*bridge, hook_bridge_owner(*bridge, placement)));
  }

  // Every event, in order, from the first envelope on: a hook event is the record of an
  // agent's state, and a bridge may connect the moment the socket listens.
  base::Result<HookDaemon::Subscribed> started = std::unexpected(std::string());
  if (overrides && overrides->daemon) {
    started = HookDaemon::start_subscribed(handle.runtime(), *overrides->daemon,
                                           std::make_shared<kivo_tovik_core::policy::DefaultToolPolicy>());
  } else if (auto paths = handle.paths()) {
    started = HookDaemon::start_subscribed(handle.runtime(), kivo_tovik_core::hooks::DaemonConfig::defaults(*paths),
                                           std::make_shared<kivo_tovik_core::policy::DefaultToolPolicy>());
  } else {
    started = std::unexpected(base::fail("start socket", paths.error()));
  }
  if (!started) {
    mark(handle, StartupServiceStatus::failed, started.error());
    kHostLog.warn("[SessionStore] Hook daemon pet forwarder did not start: {}", started.error());
    co_return;
  }
  std::shared_ptr<HookDaemon> daemon = started->daemon;
  auto receiver = std::move(started->every_event);
  if (auto slot = handle.try_state<HookDaemonSlot>()) {
    auto guard = co_await slot->mutex.lock();
    slot->daemon = daemon;
  }
  kHostLog.info("[SessionStore] Hook daemon pet forwarder listening on {}", daemon->socket_path().string());
  std::vector<SessionRecord> records;
  if (auto store = handle.try_state<SessionRecordStore>()) {
    records = co_await store->list();
    kHostLog.info("[SessionStore] Hook adoption loaded {} known session records", records.size());
  }
  mark(handle, StartupServiceStatus::ready, daemon->socket_path().string());
  co_await forward_hook_session_events(handle, std::move(receiver), std::move(daemon), std::move(records));
}

namespace {
// The running daemon's answer for a session's agent process; none running watches nothing.
boost::asio::awaitable<kivo_tovik_core::hooks::session::WatchedAgent> daemon_agent_process(AppHandle handle,
                                                                                          std::string key) {
  const AppHandle app = std::move(handle);
  const std::string session_key = std::move(key);
  std::shared_ptr<HookDaemon> daemon;
  if (auto slot = app.try_state<HookDaemonSlot>()) {
    auto guard = co_await slot->mutex.lock();
    daemon = slot->daemon;
  }
  using kivo_tovik_core::hooks::session::AgentProcess;
  if (!daemon) co_return kivo_tovik_core::hooks::session::WatchedAgent{AgentProcess::kUnwatched, std::nullopt};
  auto asking = daemon->watched_agent(session_key);
  co_return co_await std::move(asking);
}
}  // namespace

void register_session_store_module(AppOptions& options) {
  options.modules.emplace_back([](const AppHandle& app) {
    app.manage(std::make_shared<HookDaemonSlot>());
    // Delivery into an agent's terminal asks the daemon whether the session's agent runs.
    auto lookup = std::make_shared<session_location::voice::AgentProcessLookup>();
    lookup->ask = [handle = app](std::string key) { return daemon_agent_process(handle, std::move(key)); };
    app.manage(std::move(lookup));
    app.manage(std::make_shared<HeldApprovals>());
    watch_approval_viewers(app);
    app.manage(observed::new_observed_agent_sessions_state());
    // The companion is the pet module's and the status light the keyboard profile
    // runtime's (both registered before this one); without the companion the hook path
    // shows nothing and every approval gets its at-once answer, without the light no
    // keyboard follows the agents.
    auto& steps = app.state<SetupSteps>();
    steps.fill("agent_session_record_store", [](const AppHandle& handle) {
      handle.manage<SessionRecordStore>(create_sqlite_record_store(handle));
    });
    steps.fill("hook_daemon_forwarding", [](const AppHandle& handle) {
      (void)handle.runtime().spawn_on(handle.runtime().lane_executor(), forward_hook_daemon_events(handle));
    });
    // An approval still waiting when the application exits gets its at-once answer
    // before the runtime stops and the hook socket closes.
    app.state<ExitHooks>().add("held_hook_approvals", answer_held_approvals_at_exit);
  });
}

}  // namespace app_lib::session_store
