// The app-server client: the host task (connection, handshake, commands, thread reads,
// hydrations, the stop path) and the reader task (answers, active turns, approvals,
// stream events, pet states and snapshots).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "kivo_tovik_agent_codex/app_server_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <unordered_map>

#include "base/log.h"
#include "base/text.h"
#include "base/runtime/mutex.h"
#include "base/runtime/runtime.h"
#include "base/runtime/select.h"
#include "base/runtime/timeout.h"
#include "base/ws/ws_connect.h"
#include "kivo_tovik_agent_codex/app_server.h"
#include "kivo_tovik_agent_codex/approvals.h"
#include "kivo_tovik_agent_codex/params.h"
#include "kivo_tovik_agent_codex/parser.h"
#include "kivo_tovik_agent_codex/session_reader/app_server.h"
#include "kivo_tovik_core/active/forward.h"

namespace kivo_tovik_agent_codex::app_server_client {

namespace asio = boost::asio;
using Value = base::json::Value;
using app_server::RpcResponse;
using approvals::PendingApproval;
using base::rt::Clock;
using monitor::CodexAppServerInitialHydration;
using monitor::CodexAppServerReadRequest;
using monitor::CodexAppServerSnapshotUpdate;
using monitor::HydrationRequest;
using kivo_tovik_protocol::pet::PetState;
using session_reader::CodexSessionPhase;
namespace ev = kivo_tovik_protocol::stream::events;
namespace tev = kivo_tovik_protocol::event::events;

namespace {

TovikError plain(std::string text) { return TovikError(TovikError::Kind::kOther, std::move(text)); }

TovikError app_server_rpc_timeout_error(std::string_view method) {
  return plain("codex app-server client " + std::string(method) + " timed out");
}

TovikError connection_closed_error(std::string_view method) {
  return plain("codex app-server client " + std::string(method) + ": connection closed");
}

struct PendingRpc {
  std::string method;
  bool publish;
  base::rt::OneshotSender<RpcResponse> answer;
};

struct HostCommand {
  std::optional<base::rt::OneshotSender<CommandResult>> reply;
  HostCommandKind kind;
};

struct Broadcasts {
  base::rt::BroadcastSender<CodexAppServerRawEvent> raw;
  base::rt::BroadcastSender<StreamEvent> stream;
  base::rt::BroadcastSender<TovikEvent> tovik;
  base::rt::BroadcastSender<CodexAppServerSnapshotUpdate> snapshots;
};

// Shared by the host and the reader; each table has its own lock and no side ever
// holds two at once.
struct HostRuntime {
  HostRuntime(Clock& c, CodexAppServerClientConfig cfg, base::ws::WsWriter w, Broadcasts b,
              std::shared_ptr<std::atomic<bool>> open, std::shared_ptr<std::atomic<bool>> answers)
      : clock(c),
        config(std::move(cfg)),
        writer(std::move(w)),
        channels(std::move(b)),
        connected(std::move(open)),
        answering(std::move(answers)) {}

  Clock& clock;
  CodexAppServerClientConfig config;
  base::rt::AsyncMutex writer_mu;
  base::ws::WsWriter writer;
  base::rt::AsyncMutex pending_mu;
  std::unordered_map<std::string, PendingRpc> pending;
  bool reader_ended = false;  // guarded by pending_mu: no answer can come any more
  base::rt::AsyncMutex approvals_mu;
  std::unordered_map<std::string, PendingApproval> approvals;
  base::rt::AsyncMutex turns_mu;
  std::unordered_map<std::string, std::string> active_turns;
  base::rt::AsyncMutex counter_mu;
  std::uint64_t next_id = 1;
  base::rt::AsyncMutex pet_mu;
  std::unordered_map<std::string, PetState> pet_states;
  Broadcasts channels;
  // False once the reader ended; the client's owner reads it to replace the connection.
  std::shared_ptr<std::atomic<bool>> connected;
  // False from a request left unanswered for its whole bound until the next answer.
  std::shared_ptr<std::atomic<bool>> answering;
};

const Value kNull;

const Value& member_or_null(const Value& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// ---- writing --------------------------------------------------------------------

asio::awaitable<std::expected<void, TovikError>> send_value(HostRuntime& rt, const Value& value) {
  base::ws::WsMessage message = base::ws::WsMessage::text(base::json::write(value));
  auto guard = co_await rt.writer_mu.lock();
  auto sent = co_await rt.writer.send(std::move(message));
  guard.unlock();
  if (!sent) co_return std::unexpected(plain("send codex app-server client payload: " + sent.error()));
  co_return std::expected<void, TovikError>{};
}

asio::awaitable<std::expected<void, TovikError>> send_notification(HostRuntime& rt, std::string method, Value params) {
  Value message = Value::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::move(method);
  message["params"] = std::move(params);
  co_return co_await send_value(rt, message);
}

asio::awaitable<void> remove_pending(HostRuntime& rt, const std::string& key) {
  auto guard = co_await rt.pending_mu.lock();
  rt.pending.erase(key);
}

// The lock at once when it is free (no timer armed), else by `deadline`.
asio::awaitable<std::optional<base::rt::AsyncMutexGuard>> lock_until(Clock& clock, base::rt::AsyncMutex& mutex,
                                                                     Clock::TimePoint deadline) {
  if (auto fast = mutex.try_lock()) co_return std::move(fast);
  auto locked = co_await base::rt::timeout_at(clock, deadline, mutex.lock());
  if (!locked) co_return std::nullopt;
  co_return std::move(*locked);
}

// One request and its answer; every wait is bounded by `deadline`.
asio::awaitable<CommandResult> send_rpc_ws_until(HostRuntime& rt, std::string method, Value params,
                                                 Clock::TimePoint deadline, bool publish) {
  std::uint64_t id = 0;
  {
    auto locked = co_await lock_until(rt.clock, rt.counter_mu, deadline);
    if (!locked) co_return std::unexpected(app_server_rpc_timeout_error(method));
    id = rt.next_id++;
  }
  const std::string key = std::to_string(id);
  auto [answer_tx, answer_rx] = base::rt::oneshot<RpcResponse>();
  {
    auto locked = co_await lock_until(rt.clock, rt.pending_mu, deadline);
    if (!locked) co_return std::unexpected(app_server_rpc_timeout_error(method));
    if (rt.reader_ended) co_return std::unexpected(connection_closed_error(method));
    PendingRpc entry{method, publish, std::move(answer_tx)};
    rt.pending.insert_or_assign(key, std::move(entry));
  }
  Value request = Value::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);
  auto written = co_await base::rt::timeout_at(rt.clock, deadline, send_value(rt, request));
  if (!written) {
    co_await remove_pending(rt, key);
    co_return std::unexpected(app_server_rpc_timeout_error(method));
  }
  if (!*written) {
    co_await remove_pending(rt, key);
    co_return std::unexpected(std::move(written->error()));
  }
  auto answered = co_await base::rt::timeout_at(rt.clock, deadline, answer_rx.recv());
  if (!answered) {
    rt.answering->store(false);
    co_await remove_pending(rt, key);
    co_return std::unexpected(app_server_rpc_timeout_error(method));
  }
  if (!*answered) {
    co_await remove_pending(rt, key);
    if (!rt.connected->load()) co_return std::unexpected(connection_closed_error(method));
    co_return std::unexpected(plain("codex app-server client " + method + " response dropped"));
  }
  RpcResponse& response = **answered;
  if (response.error) {
    co_return std::unexpected(plain("codex app-server client " + method + " failed: " + base::json::write(*response.error)));
  }
  co_return response.result ? std::move(*response.result) : Value();
}

asio::awaitable<CommandResult> send_rpc_ws_with_snapshot_events(HostRuntime& rt, std::string method, Value params,
                                                                bool publish) {
  const Clock::TimePoint deadline = rt.clock.now() + kRequestTimeout;
  co_return co_await send_rpc_ws_until(rt, std::move(method), std::move(params), deadline, publish);
}

asio::awaitable<CommandResult> send_rpc_ws(HostRuntime& rt, std::string method, Value params) {
  co_return co_await send_rpc_ws_with_snapshot_events(rt, std::move(method), std::move(params), true);
}

// ---- publishing -----------------------------------------------------------------

PetState pet_state_for(CodexSessionPhase phase) {
  switch (phase) {
    case CodexSessionPhase::kRunning:
    case CodexSessionPhase::kContextCompacted:
      return PetState::kBusy;
    case CodexSessionPhase::kWaitingApproval:
    case CodexSessionPhase::kWaitingUserInput:
      return PetState::kPending;
    case CodexSessionPhase::kIdle:
    case CodexSessionPhase::kError:
      break;
  }
  return PetState::kIdle;
}

void publish_stream_error(const Broadcasts& channels, std::string text) {
  (void)channels.stream.send(StreamEvent(ev::Error{std::move(text)}));
}

void publish_stream(HostRuntime& rt, StreamEvent event) { (void)rt.channels.stream.send(std::move(event)); }

TovikEvent tovik_pet_state(std::string session_id, PetState state) {
  tev::PetStateChanged changed;
  changed.session_id = std::move(session_id);
  changed.state = state;
  return changed;
}

// Pet states are sent only when they change for their session.
asio::awaitable<void> publish_tovik_event(HostRuntime& rt, TovikEvent event) {
  if (const auto* changed = std::get_if<tev::PetStateChanged>(&event)) {
    auto guard = co_await rt.pet_mu.lock();
    auto [it, inserted] = rt.pet_states.try_emplace(changed->session_id, changed->state);
    if (!inserted) {
      if (it->second == changed->state) co_return;
      it->second = changed->state;
    }
  }
  (void)rt.channels.tovik.send(std::move(event));
}

asio::awaitable<void> publish_snapshot(HostRuntime& rt, const Value& thread, bool publish, bool history) {
  auto snapshot = session_reader::app_server::parse_app_server_thread_snapshot(thread);
  if (!snapshot) co_return;
  if (publish) {
    TovikEvent event = tovik_pet_state(snapshot->session_id, pet_state_for(snapshot->phase));
    co_await publish_tovik_event(rt, std::move(event));
  }
  CodexAppServerSnapshotUpdate update;
  update.snapshot = std::move(*snapshot);
  update.publish = publish;
  update.history = history;
  (void)rt.channels.snapshots.send(std::move(update));
}

bool has_turns_array(const Value& thread) { return member_or_null(thread, "turns").is_array(); }

std::optional<std::string> stream_event_session_id(const StreamEvent& event, const std::optional<std::string>& fallback) {
  if (const auto* started = std::get_if<ev::ThreadStarted>(&event)) return started->thread_id;
  if (const auto* resumed = std::get_if<ev::Resumed>(&event)) return resumed->text;
  if (const auto* approval = std::get_if<ev::ApprovalRequested>(&event)) return approval->request.session_id;
  return fallback;
}

// ---- reading --------------------------------------------------------------------

asio::awaitable<bool> should_skip_foreign_response(HostRuntime& rt, std::string_view text) {
  auto id = app_server::response_id(text);
  if (!id) co_return false;
  auto guard = co_await rt.pending_mu.lock();
  co_return !rt.pending.contains(*id);
}

asio::awaitable<void> publish_response_snapshot(HostRuntime& rt, const std::string& method, const Value& message,
                                                bool publish) {
  const Value& result = member_or_null(message, "result");
  if (method == "thread/list") {
    const Value& data = member_or_null(result, "data");
    if (!data.is_array()) co_return;
    for (const auto& thread : data) co_await publish_snapshot(rt, thread, false, false);
  } else if (method == "thread/read" || method == "thread/start" || method == "thread/resume") {
    if (!result.is_object() || !result.contains("thread")) co_return;
    const Value& thread = result["thread"];
    co_await publish_snapshot(rt, thread, publish, has_turns_array(thread));
  }
}

asio::awaitable<void> route_response(HostRuntime& rt, RpcResponse response, const Value& message) {
  std::optional<PendingRpc> entry;
  {
    auto guard = co_await rt.pending_mu.lock();
    auto node = rt.pending.extract(response.id);
    if (!node.empty()) entry.emplace(std::move(node.mapped()));
  }
  if (!entry) co_return;
  rt.answering->store(true);
  co_await publish_response_snapshot(rt, entry->method, message, entry->publish);
  (void)entry->answer.send(std::move(response));
}

asio::awaitable<void> observe_turn_lifecycle_for_host(HostRuntime& rt, const std::string& method, const Value& params) {
  const Value& thread = member_or_null(params, "threadId");
  if (!thread.is_string()) co_return;
  const std::string thread_id = thread.get<std::string>();
  if (method == "turn/started") {
    auto turn = app_server::extract_turn_id(params);
    if (!turn) co_return;
    auto guard = co_await rt.turns_mu.lock();
    rt.active_turns.insert_or_assign(thread_id, std::move(*turn));
  } else if (method == "turn/completed") {
    auto turn = app_server::extract_turn_id(params);
    auto guard = co_await rt.turns_mu.lock();
    const auto it = rt.active_turns.find(thread_id);
    if (it != rt.active_turns.end() && (!turn || it->second == *turn)) rt.active_turns.erase(it);
  }
}

asio::awaitable<void> handle_message(HostRuntime& rt, const std::string& text) {
  if (co_await should_skip_foreign_response(rt, text)) co_return;
  auto parsed = base::json::parse(text);
  if (!parsed) co_return;
  const Value& message = *parsed;
  if (auto response = app_server::parse_rpc_response(message)) {
    co_await route_response(rt, std::move(*response), message);
    co_return;
  }
  CodexAppServerRawEvent raw;
  raw.message = message;
  (void)rt.channels.raw.send(std::move(raw));
  const Value& method_value = member_or_null(message, "method");
  const Value& params = member_or_null(message, "params");
  if (method_value.is_string()) co_await observe_turn_lifecycle_for_host(rt, method_value.get<std::string>(), params);
  // The approval is in the table before any event announces it.
  if (auto approval = approvals::parse_pending_approval(message)) {
    std::string key = approvals::pending_key(approval->id);
    auto guard = co_await rt.approvals_mu.lock();
    rt.approvals.insert_or_assign(std::move(key), std::move(*approval));
  }
  if (!method_value.is_string()) co_return;
  const std::string& method = method_value.get_ref<const std::string&>();
  const auto thread_id = app_server::message_thread_id(params);
  if (method == "thread/status/changed" && thread_id) {
    const Value* status = params.is_object() && params.contains("status") ? &params["status"] : nullptr;
    PetState state = pet_state_for(session_reader::app_server::phase_from_app_server_status(status));
    TovikEvent event = tovik_pet_state(*thread_id, state);
    co_await publish_tovik_event(rt, std::move(event));
  }
  if (method == "turn/started" && thread_id) {
    TovikEvent event = tovik_pet_state(*thread_id, PetState::kBusy);
    co_await publish_tovik_event(rt, std::move(event));
  }
  const kivo_tovik_protocol::AgentProvider provider(kivo_tovik_protocol::AgentProvider::Kind::kCodex);
  for (auto& event : parser::parse_app_server_message(message, thread_id)) {
    publish_stream(rt, event);
    const auto session = stream_event_session_id(event, thread_id);
    if (!session) continue;
    for (auto& tovik : kivo_tovik_core::active::forward::stream_event_to_tovik_events(provider, *session, event)) {
      co_await publish_tovik_event(rt, std::move(tovik));
    }
  }
  if (auto thread = app_server::notification_thread(method, params)) {
    co_await publish_snapshot(rt, *thread, true, has_turns_array(*thread));
  }
}

asio::awaitable<void> read_loop(std::shared_ptr<HostRuntime> rt, base::ws::WsReader reader) {
  for (;;) {
    auto item = co_await reader.next();
    if (!item) break;
    if (!*item) {
      publish_stream(*rt, ev::Error{"codex app-server client websocket error: " + item->error()});
      break;
    }
    const base::ws::WsMessage& frame = **item;
    if (frame.kind == base::ws::WsMessageKind::Close) break;
    if (frame.kind == base::ws::WsMessageKind::Text) co_await handle_message(*rt, frame.data);
  }
  // No answer can come any more: the waiting requests fail now, and later ones at once.
  std::unordered_map<std::string, PendingRpc> waiting;
  {
    auto guard = co_await rt->pending_mu.lock();
    rt->reader_ended = true;
    rt->connected->store(false);
    waiting.swap(rt->pending);
  }
  waiting.clear();
  publish_stream(*rt, ev::Error{"codex app-server client exited"});
}

// ---- commands -------------------------------------------------------------------

Value thread_list_params(const HostRuntime& rt) {
  Value params = Value::object();
  params["archived"] = false;
  params["limit"] = rt.config.thread_list_limit;
  params["sortKey"] = "updated_at";
  return params;
}

Value thread_read_params(const std::string& thread_id) {
  Value params = Value::object();
  params["threadId"] = thread_id;
  params["includeTurns"] = true;
  return params;
}

params::CodexParams codex_params(const HostRuntime& rt, const params::InteractionPromptConfig& prompt) {
  return params::CodexParams{rt.config.approval_policy, rt.config.sandbox_mode, &prompt};
}

asio::awaitable<CommandResult> send_turn(HostRuntime& rt, const std::string& thread_id,
                                         const SendMessageRequest& message) {
  const params::InteractionPromptConfig prompt;
  Value turn_params = codex_params(rt, prompt).turn_start_params(thread_id, message);
  auto result = co_await send_rpc_ws(rt, "turn/start", std::move(turn_params));
  if (!result) co_return result;
  if (auto turn = app_server::extract_turn_id(*result)) {
    auto guard = co_await rt.turns_mu.lock();
    rt.active_turns.insert_or_assign(thread_id, std::move(*turn));
  }
  co_return result;
}

asio::awaitable<CommandResult> start_session(HostRuntime& rt, const SendMessageRequest& message) {
  const params::InteractionPromptConfig prompt;
  Value start_params = codex_params(rt, prompt).thread_start_params(message);
  auto started = co_await send_rpc_ws(rt, "thread/start", std::move(start_params));
  if (!started) co_return started;
  auto thread_id = app_server::extract_thread_id(*started);
  if (!thread_id) co_return std::unexpected(plain("codex thread/start did not return thread.id"));
  auto turn = co_await send_turn(rt, *thread_id, message);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  co_return Value(*thread_id);
}

asio::awaitable<CommandResult> resume_session(HostRuntime& rt, const commands::ResumeSession& command) {
  const params::InteractionPromptConfig prompt;
  const SendMessageRequest empty;
  const SendMessageRequest& message = command.message ? *command.message : empty;
  Value resume_params = codex_params(rt, prompt).thread_resume_params(command.thread_id, message);
  auto resumed = co_await send_rpc_ws(rt, "thread/resume", std::move(resume_params));
  if (!resumed) co_return resumed;
  const std::string thread_id = app_server::extract_thread_id(*resumed).value_or(command.thread_id);
  if (command.message && !base::text::trim(command.message->text).empty()) {
    auto turn = co_await send_turn(rt, thread_id, *command.message);
    if (!turn) co_return std::unexpected(std::move(turn.error()));
  }
  co_return Value(thread_id);
}

asio::awaitable<CommandResult> interrupt_turn(HostRuntime& rt, const std::string& thread_id) {
  std::string turn_id;
  {
    auto guard = co_await rt.turns_mu.lock();
    const auto it = rt.active_turns.find(thread_id);
    if (it == rt.active_turns.end()) co_return std::unexpected(plain("no active codex turn to interrupt"));
    turn_id = it->second;
  }
  Value interrupt = Value::object();
  interrupt["threadId"] = thread_id;
  interrupt["turnId"] = turn_id;
  auto done = co_await send_rpc_ws(rt, "turn/interrupt", std::move(interrupt));
  if (!done) co_return done;
  co_return Value();
}

// Only a request the server sent and nobody answered yet gets an answer: an id outside
// the table writes nothing.
asio::awaitable<CommandResult> respond_approval(HostRuntime& rt, ApprovalResponse answer) {
  std::optional<PendingApproval> entry;
  {
    auto guard = co_await rt.approvals_mu.lock();
    auto node = rt.approvals.extract(answer.request_id);
    if (!node.empty()) entry.emplace(std::move(node.mapped()));
  }
  if (!entry) co_return std::unexpected(plain("no pending codex approval request " + answer.request_id));
  std::optional<Value> interrupt;
  if (answer.decision != kivo_tovik_protocol::ApprovalDecision::kAllow &&
      entry->method == approvals::kPermissionsApproval) {
    interrupt = approvals::turn_interrupt_params(entry->params);
  }
  Value payload = approvals::build_approval_response_payload(std::move(answer), *entry);
  auto written = co_await send_value(rt, payload);
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (interrupt) {
    auto done = co_await send_rpc_ws(rt, "turn/interrupt", std::move(*interrupt));
    if (!done) co_return done;
  }
  co_return Value();
}

asio::awaitable<CommandResult> run_command(HostRuntime& rt, HostCommandKind& kind) {
  if (std::holds_alternative<commands::ListThreads>(kind)) {
    co_return co_await send_rpc_ws(rt, "thread/list", thread_list_params(rt));
  }
  if (auto* read = std::get_if<commands::ReadThread>(&kind)) {
    co_return co_await send_rpc_ws(rt, "thread/read", thread_read_params(read->thread_id));
  }
  if (std::holds_alternative<commands::ReadRateLimits>(kind)) {
    co_return co_await send_rpc_ws(rt, "account/rateLimits/read", Value::object());
  }
  if (std::holds_alternative<commands::ReadAccount>(kind)) {
    co_return co_await send_rpc_ws(rt, "account/read", Value::object());
  }
  if (auto* start = std::get_if<commands::StartSession>(&kind)) co_return co_await start_session(rt, start->message);
  if (auto* resume = std::get_if<commands::ResumeSession>(&kind)) co_return co_await resume_session(rt, *resume);
  if (auto* turn = std::get_if<commands::SendTurn>(&kind)) {
    co_return co_await send_turn(rt, turn->thread_id, turn->message);
  }
  if (auto* interrupt = std::get_if<commands::InterruptTurn>(&kind)) {
    co_return co_await interrupt_turn(rt, interrupt->thread_id);
  }
  if (auto* respond = std::get_if<commands::RespondApproval>(&kind)) {
    co_return co_await respond_approval(rt, std::move(respond->response));
  }
  co_return Value();
}

asio::awaitable<void> handle_command(HostRuntime& rt, HostCommand command) {
  auto result = co_await run_command(rt, command.kind);
  if (command.reply) (void)command.reply->send(std::move(result));
}

// ---- the host task --------------------------------------------------------------

struct HostStart {
  base::rt::Runtime* runtime;
  CodexAppServerClientConfig config;
  base::rt::Receiver<HostCommand> commands;
  base::rt::Receiver<CodexAppServerReadRequest> reads;
  base::rt::Receiver<HydrationRequest> hydrations;
  std::optional<base::rt::WatchSender<CodexAppServerInitialHydration>> hydration_state;
  base::rt::OneshotSender<std::expected<void, TovikError>> ready;
  Broadcasts channels;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<std::atomic<bool>> answering;
};

asio::awaitable<void> handle_snapshot_read_request(HostRuntime& rt, CodexAppServerReadRequest request) {
  monitor::ReadReply reply = std::unexpected(plain("codex app-server thread/read timed out for " + request.thread_id));
  if (rt.clock.now() < request.deadline) {
    auto result = co_await send_rpc_ws_until(rt, "thread/read", thread_read_params(request.thread_id),
                                             request.deadline, false);
    if (result) {
      reply = monitor::direct_thread_read_result(*result, request.thread_id);
    } else {
      reply = std::unexpected(std::move(result.error()));
    }
  }
  (void)request.reply.send(std::move(reply));
}

asio::awaitable<void> hydrate_initial_threads(HostRuntime& rt,
                                              base::rt::WatchSender<CodexAppServerInitialHydration>& state) {
  auto listed = co_await send_rpc_ws(rt, "thread/list", thread_list_params(rt));
  CodexAppServerInitialHydration next = monitor::HydrationFailed{};
  if (listed) {
    auto updates = monitor::thread_list_snapshot_updates(*listed);
    if (updates) {
      next = monitor::HydrationReady{std::move(*updates)};
    } else {
      next = monitor::HydrationFailed{updates.error().display()};
    }
  } else {
    next = monitor::HydrationFailed{listed.error().display()};
  }
  (void)state.send(std::move(next));
}

asio::awaitable<std::expected<void, TovikError>> initialize_host(HostRuntime& rt) {
  Value client_info = Value::object();
  client_info["name"] = "kivo-tovik-app-server-client";
  client_info["version"] = "0.1.0";
  Value capabilities = Value::object();
  capabilities["experimentalApi"] = true;
  Value init = Value::object();
  init["clientInfo"] = std::move(client_info);
  init["capabilities"] = std::move(capabilities);
  auto initialized = co_await send_rpc_ws(rt, "initialize", std::move(init));
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  co_return co_await send_notification(rt, "initialized", Value::object());
}

asio::awaitable<base::Result<base::ws::WsHalves>> connect_ws(const CodexAppServerClientConfig& config) {
  base::ws::ConnectOptions options;
  options.limit = config.connect_timeout;
  options.max_message_bytes = kMaxMessageBytes;
  options.check_connected = config.check_listener;
  if (config.bearer_token) {
    co_return co_await base::ws::connect_with_bearer(config.listen_url, *config.bearer_token, std::move(options));
  }
  auto request = base::ws::HandshakeRequest::from_url(config.listen_url);
  if (!request) co_return std::unexpected(std::move(request.error()));
  co_return co_await base::ws::connect_request(std::move(*request), config.listen_url, std::move(options));
}

using Work = std::variant<std::optional<HostCommand>, std::optional<CodexAppServerReadRequest>,
                          std::optional<HydrationRequest>>;

// One item from the three sources; among those ready, the one taken is chosen at random.
asio::awaitable<Work> next_work(HostStart& host, std::minstd_rand& rng, bool& reads_open, bool& hydrations_open) {
  std::array<int, 3> order{0, 1, 2};
  std::shuffle(order.begin(), order.end(), rng);
  for (const int source : order) {
    if (source == 0) {
      auto got = host.commands.try_recv();
      if (got) co_return Work(std::in_place_index<0>, std::move(*got));
      if (got.error() == base::rt::TryRecvError::kClosed) co_return Work(std::in_place_index<0>);
    } else if (source == 1 && reads_open) {
      auto got = host.reads.try_recv();
      if (got) co_return Work(std::in_place_index<1>, std::move(*got));
      if (got.error() == base::rt::TryRecvError::kClosed) reads_open = false;
    } else if (source == 2 && hydrations_open) {
      auto got = host.hydrations.try_recv();
      if (got) co_return Work(std::in_place_index<2>, std::move(*got));
      if (got.error() == base::rt::TryRecvError::kClosed) hydrations_open = false;
    }
  }
  co_return co_await base::rt::select(host.commands, base::rt::when(reads_open, host.reads),
                                      base::rt::when(hydrations_open, host.hydrations));
}

asio::awaitable<void> stop_host(std::shared_ptr<HostRuntime> rt, base::rt::JoinHandle<void>& reader, HostStart& host) {
  reader.abort();
  std::unordered_map<std::string, PendingRpc> waiting;
  {
    auto guard = co_await rt->pending_mu.lock();
    waiting.swap(rt->pending);
  }
  for (auto& [key, entry] : waiting) {
    RpcResponse stopped;
    stopped.id = key;
    stopped.error = Value("codex app-server client stopped");
    (void)entry.answer.send(std::move(stopped));
  }
  rt.reset();
  host.hydration_state.reset();
  host.reads.close();
  host.hydrations.close();
  host.commands.close();
  while (host.commands.try_recv()) {
  }
}

asio::awaitable<void> run_host(HostStart host) {
  auto connected = co_await connect_ws(host.config);
  if (!connected) {
    TovikError error = plain("connect codex app-server client " + host.config.listen_url + ": " + connected.error());
    publish_stream_error(host.channels, error.display());
    (void)host.ready.send(std::unexpected(std::move(error)));
    co_return;
  }
  auto [writer, reader_half] = std::move(*connected);
  auto rt = std::make_shared<HostRuntime>(host.runtime->clock(), host.config, std::move(writer), host.channels,
                                          host.connected, host.answering);
  auto reader = host.runtime->spawn(read_loop(rt, std::move(reader_half)));
  if (auto handshake = co_await initialize_host(*rt); !handshake) {
    publish_stream(*rt, ev::Error{handshake.error().display()});
    (void)host.ready.send(std::unexpected(std::move(handshake.error())));
    reader.abort();
    co_return;
  }
  (void)host.ready.send(std::expected<void, TovikError>{});

  std::minstd_rand rng(std::random_device{}());
  bool reads_open = true;
  bool hydrations_open = true;
  for (;;) {
    Work work = co_await next_work(host, rng, reads_open, hydrations_open);
    if (work.index() == 0) {
      auto& command = std::get<0>(work);
      if (!command || std::holds_alternative<commands::Shutdown>(command->kind)) break;
      co_await handle_command(*rt, std::move(*command));
    } else if (work.index() == 1) {
      auto& request = std::get<1>(work);
      if (!request) {
        reads_open = false;
        continue;
      }
      co_await handle_snapshot_read_request(*rt, std::move(*request));
    } else {
      if (!std::get<2>(work)) {
        hydrations_open = false;
        continue;
      }
      co_await hydrate_initial_threads(*rt, *host.hydration_state);
    }
  }
  co_await stop_host(std::move(rt), reader, host);
}

}  // namespace

namespace detail {

struct ClientChannels {
  base::rt::Sender<HostCommand> commands;
  Broadcasts channels;
  std::optional<monitor::CodexAppServerSnapshotSource> snapshots{};
  std::optional<base::rt::JoinHandle<void>> host{};
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> answering = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace detail

CodexAppServerClient::CodexAppServerClient(std::unique_ptr<detail::ClientChannels> channels)
    : channels_(std::move(channels)) {}

CodexAppServerClient::~CodexAppServerClient() = default;

asio::awaitable<std::expected<std::unique_ptr<CodexAppServerClient>, TovikError>> CodexAppServerClient::start(
    base::rt::Runtime& runtime, CodexAppServerClientConfig config) {
  auto [command_tx, command_rx] = base::rt::channel<HostCommand>(kCommandQueue);
  auto [raw_tx, raw_rx] = base::rt::broadcast<CodexAppServerRawEvent>(kBroadcastCapacity);
  auto [stream_tx, stream_rx] = base::rt::broadcast<StreamEvent>(kBroadcastCapacity);
  auto [tovik_tx, tovik_rx] = base::rt::broadcast<TovikEvent>(kBroadcastCapacity);
  auto [updates_tx, updates_rx] = base::rt::broadcast<CodexAppServerSnapshotUpdate>(kBroadcastCapacity);
  auto [read_tx, read_rx] = base::rt::channel<CodexAppServerReadRequest>(kReadRequestQueue);
  auto [hydrate_tx, hydrate_rx] = base::rt::channel<HydrationRequest>(1);
  auto [state_tx, state_rx] = base::rt::watch<CodexAppServerInitialHydration>(monitor::HydrationNotYet{});
  auto [ready_tx, ready_rx] = base::rt::oneshot<std::expected<void, TovikError>>();
  {
    // Listeners subscribe later; the channels' first receivers go at once.
    auto drop_raw = std::move(raw_rx);
    auto drop_stream = std::move(stream_rx);
    auto drop_tovik = std::move(tovik_rx);
    auto drop_updates = std::move(updates_rx);
  }

  Broadcasts broadcasts{raw_tx, stream_tx, tovik_tx, updates_tx};
  auto channels = std::make_unique<detail::ClientChannels>(detail::ClientChannels{command_tx, broadcasts});
  channels->snapshots.emplace(updates_tx, std::move(read_tx), std::move(hydrate_tx), std::move(state_rx),
                              kRequestTimeout);

  HostStart host{&runtime,
                 std::move(config),
                 std::move(command_rx),
                 std::move(read_rx),
                 std::move(hydrate_rx),
                 std::optional<base::rt::WatchSender<CodexAppServerInitialHydration>>(std::move(state_tx)),
                 std::move(ready_tx),
                 broadcasts,
                 channels->connected,
                 channels->answering};
  channels->host.emplace(runtime.spawn(run_host(std::move(host))));

  auto ready = co_await ready_rx.recv();
  if (!ready) co_return std::unexpected(plain("codex app-server client failed before connection"));
  if (!*ready) co_return std::unexpected(std::move(ready->error()));
  co_return std::unique_ptr<CodexAppServerClient>(new CodexAppServerClient(std::move(channels)));
}

asio::awaitable<CommandResult> CodexAppServerClient::call(HostCommandKind kind) {
  auto [reply_tx, reply_rx] = base::rt::oneshot<CommandResult>();
  HostCommand command;
  command.reply.emplace(std::move(reply_tx));
  command.kind = std::move(kind);
  auto sent = co_await channels_->commands.send(std::move(command));
  if (!sent) co_return std::unexpected(plain("codex app-server client stopped"));
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return std::unexpected(plain("codex app-server client response dropped"));
  co_return std::move(*reply);
}

bool CodexAppServerClient::connected() const noexcept { return channels_->connected->load(); }
bool CodexAppServerClient::answering() const noexcept { return channels_->answering->load(); }

asio::awaitable<CommandResult> CodexAppServerClient::list_threads() {
  HostCommandKind kind = commands::ListThreads{};
  co_return co_await call(std::move(kind));
}

asio::awaitable<CommandResult> CodexAppServerClient::read_thread(std::string thread_id) {
  HostCommandKind kind = commands::ReadThread{std::move(thread_id)};
  co_return co_await call(std::move(kind));
}

asio::awaitable<void> CodexAppServerClient::shutdown() {
  HostCommand command;
  command.kind = commands::Shutdown{};
  auto sent = co_await channels_->commands.send(std::move(command));
  (void)sent;
  if (channels_->host) {
    auto host = std::move(*channels_->host);
    channels_->host.reset();
    auto joined = co_await host.join();
    (void)joined;
  }
}

base::rt::BroadcastReceiver<CodexAppServerRawEvent> CodexAppServerClient::subscribe_raw() const {
  return channels_->channels.raw.subscribe();
}
base::rt::BroadcastReceiver<StreamEvent> CodexAppServerClient::subscribe_stream() const {
  return channels_->channels.stream.subscribe();
}
base::rt::BroadcastReceiver<TovikEvent> CodexAppServerClient::subscribe_tovik() const {
  return channels_->channels.tovik.subscribe();
}
monitor::CodexAppServerSnapshotSource& CodexAppServerClient::snapshot_source() { return *channels_->snapshots; }

}  // namespace kivo_tovik_agent_codex::app_server_client
