// The event bus, its three IPC commands, the `rpc_call` command and the voice session's
// door to the client registry.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/transport/event_bus.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "app_lib/ipc/command_table.h"
#include "app_lib/run.h"
#include "app_lib/service/rpc.h"
#include "app_lib/voice_session/neighbours.h"
#include "base/uuid.h"

namespace app_lib::transport {

std::uint64_t system_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool IpcHub::unregister(std::string_view client_id) {
  std::optional<IpcClientInfo> removed;
  {
    std::unique_lock lock(clients_mu_);
    auto it = clients_.find(std::string(client_id));
    if (it == clients_.end()) return false;
    removed = std::move(it->second);
    clients_.erase(it);
  }
  std::unique_lock lock(windows_mu_);
  auto it = windows_.find(removed->window_label);
  // Only the entry that still names this client: a newer registration keeps its own.
  if (it != windows_.end() && it->second == removed->client_id) windows_.erase(it);
  return true;
}

std::optional<IpcClientInfo> IpcHub::client(std::string_view client_id) const {
  std::shared_lock lock(clients_mu_);
  auto it = clients_.find(std::string(client_id));
  if (it == clients_.end()) return std::nullopt;
  return it->second;
}

WsReceiver WsHub::register_client(WsClientInfo info) {
  auto [sender, receiver] = base::rt::unbounded_channel<WsOutboundMessage>();
  std::string id = info.client_id;
  std::unique_lock lock(clients_mu_);
  clients_.insert_or_assign(std::move(id), Entry{std::move(info), std::move(sender)});
  return std::move(receiver);
}

bool WsHub::unregister_client(std::string_view client_id) {
  std::unique_lock lock(clients_mu_);
  return clients_.erase(std::string(client_id)) > 0;
}

bool WsHub::send_to_client(std::string_view client_id, WsOutboundMessage message) const {
  std::optional<base::rt::UnboundedSender<WsOutboundMessage>> sender;
  {
    std::shared_lock lock(clients_mu_);
    auto it = clients_.find(std::string(client_id));
    if (it == clients_.end()) return false;
    sender.emplace(it->second.sender);
  }
  return sender->send(std::move(message)).has_value();
}

void WsHub::broadcast(const WsOutboundMessage& message) const {
  std::vector<base::rt::UnboundedSender<WsOutboundMessage>> senders;
  {
    std::shared_lock lock(clients_mu_);
    senders.reserve(clients_.size());
    for (const auto& [id, entry] : clients_) senders.push_back(entry.sender);
  }
  for (const auto& sender : senders) (void)sender.send(message);
}

std::vector<WsClientInfo> WsHub::clients() const {
  std::vector<WsClientInfo> out;
  {
    std::shared_lock lock(clients_mu_);
    out.reserve(clients_.size());
    for (const auto& [id, entry] : clients_) out.push_back(entry.info);
  }
  std::stable_sort(out.begin(), out.end(), [](const WsClientInfo& a, const WsClientInfo& b) {
    if (a.connected_at_ms != b.connected_at_ms) return a.connected_at_ms < b.connected_at_ms;
    return a.client_id < b.client_id;
  });
  return out;
}

EventBus::EventBus(MillisClock now_ms) : now_ms_(std::move(now_ms)) {}

IpcClientInfo EventBus::register_ipc_window(std::string window_label, std::optional<std::string> source_window) {
  std::optional<std::string> previous;
  {
    std::unique_lock lock(ipc_.windows_mu_);
    if (auto it = ipc_.windows_.find(window_label); it != ipc_.windows_.end()) {
      previous = std::move(it->second);
      ipc_.windows_.erase(it);
    }
  }
  if (previous) (void)ipc_.unregister(*previous);
  const std::uint64_t now = now_ms_();
  IpcClientInfo info{.client_id = base::Uuid::new_v4().to_string(),
                     .window_label = window_label,
                     .source_window = source_window ? std::move(*source_window) : window_label,
                     .connected_at_ms = now,
                     .last_seen_ms = now};
  {
    std::unique_lock lock(ipc_.windows_mu_);
    ipc_.windows_.insert_or_assign(window_label, info.client_id);
  }
  std::unique_lock lock(ipc_.clients_mu_);
  ipc_.clients_.insert_or_assign(info.client_id, info);
  return info;
}

bool EventBus::touch_ipc(std::string_view client_id) {
  std::unique_lock lock(ipc_.clients_mu_);
  auto it = ipc_.clients_.find(std::string(client_id));
  if (it == ipc_.clients_.end()) return false;
  it->second.last_seen_ms = now_ms_();
  return true;
}

std::optional<IpcClientInfo> EventBus::ipc_client_for_window(std::string_view window_label) const {
  std::string id;
  {
    std::shared_lock lock(ipc_.windows_mu_);
    auto it = ipc_.windows_.find(std::string(window_label));
    if (it == ipc_.windows_.end()) return std::nullopt;
    id = it->second;
  }
  return ipc_.client(id);
}

std::shared_ptr<EventBus> event_bus(const AppHandle& app) {
  if (auto bus = app.try_state<EventBus>()) return bus;
  (void)app.manage(std::make_shared<EventBus>());
  return app.state_ptr<EventBus>();
}

namespace {

// The voice session's notifications as Event messages of the client registry.
class BusVoiceHub final : public voice_input::WsHub {
 public:
  BusVoiceHub(std::shared_ptr<EventBus> owned, EventBus& bus) : owned_(std::move(owned)), bus_(bus) {}
  bool send_to_client(std::string_view client_id, const JsonRpcEvent& event) override {
    return bus_.ws().send_to_client(client_id, WsOutboundMessage::event(event));
  }
  void broadcast(const JsonRpcEvent& event) override { bus_.ws().broadcast(WsOutboundMessage::event(event)); }

 private:
  std::shared_ptr<EventBus> owned_;
  EventBus& bus_;
};

struct RegisterArgs {
  std::optional<std::string> source_window{};
};
constexpr auto json_record(base::json::Tag<RegisterArgs>) {
  using namespace base::json;
  return record<RegisterArgs>("RegisterIpcClientArgs", field("sourceWindow", &RegisterArgs::source_window));
}
struct ClientIdArgs {
  std::string client_id;
};
constexpr auto json_record(base::json::Tag<ClientIdArgs>) {
  using namespace base::json;
  return record<ClientIdArgs>("IpcClientIdArgs", field("clientId", &ClientIdArgs::client_id));
}

// The window `rpc_call` speaks for: a `source_window` key decides alone (its string, else
// the caller's label); else a `sourceWindow` string; else the caller's label.
std::string call_source_window(const base::json::Value& params, const std::string& label) {
  if (params.is_object()) {
    if (auto it = params.find("source_window"); it != params.end()) {
      return it->is_string() ? it->get<std::string>() : label;
    }
    if (auto it = params.find("sourceWindow"); it != params.end() && it->is_string()) return it->get<std::string>();
  }
  return label;
}

boost::asio::awaitable<ipc::CommandReply> rpc_call(ipc::CommandContext context, base::json::Value args) {
  auto bus = context.app.state_ptr<EventBus>();
  if (!args.is_object()) co_return std::unexpected(base::json::invalid_type(args, "struct RpcCallArgs"));
  auto method = args.find("method");
  if (method == args.end()) co_return std::unexpected(std::string("missing field `method`"));
  if (!method->is_string()) co_return std::unexpected(base::json::invalid_type(*method, "a string"));
  auto params_it = args.find("params");
  if (params_it == args.end()) co_return std::unexpected(std::string("missing field `params`"));
  base::json::Value params = *params_it;

  const std::string source_window = call_source_window(params, context.window_label);
  auto client = bus->ipc_client_for_window(context.window_label);
  if (!client) client = bus->register_ipc_window(context.window_label, source_window);
  (void)bus->touch_ipc(client->client_id);

  service::rpc::ClientContext caller{.client_id = client->client_id, .source_window = client->source_window};
  protocol::JsonRpcRequest request{.jsonrpc = "2.0", .method = method->get<std::string>(), .params = std::move(params)};
  service::rpc::RpcState state{context.app, std::move(bus)};
  auto answered = co_await service::rpc::dispatch_jsonrpc(std::move(state), std::move(caller), std::move(request));
  if (!answered) co_return std::unexpected(std::move(answered.error().message));
  co_return std::move(*answered);
}

}  // namespace

std::shared_ptr<voice_input::WsHub> voice_client_hub(const AppHandle& app) {
  auto bus = event_bus(app);
  EventBus& ref = *bus;
  return std::make_shared<BusVoiceHub>(std::move(bus), ref);
}

std::shared_ptr<voice_input::WsHub> voice_client_hub_for(EventBus& bus) {
  return std::make_shared<BusVoiceHub>(nullptr, bus);
}

void register_transport_commands(ipc::CommandTable& table) {
  table.add_sync<RegisterArgs>("register_ipc_client", [](const ipc::CommandContext& c, RegisterArgs args) {
    return base::Result<IpcClientInfo>(
        c.app.state<EventBus>().register_ipc_window(c.window_label, std::move(args.source_window)));
  });
  table.add_sync<ClientIdArgs>("touch_ipc_client", [](const ipc::CommandContext& c, ClientIdArgs args) {
    return base::Result<bool>(c.app.state<EventBus>().touch_ipc(args.client_id));
  });
  table.add_sync<ClientIdArgs>("unregister_ipc_client", [](const ipc::CommandContext& c, ClientIdArgs args) {
    return base::Result<bool>(c.app.state<EventBus>().ipc().unregister(args.client_id));
  });
  table.add_async_raw("rpc_call", rpc_call);
}

void register_transport_module(AppOptions& options) {
  options.modules.emplace_back([](const AppHandle& app) {
    (void)event_bus(app);
    if (auto table = app.try_state<ipc::CommandTable>()) register_transport_commands(*table);
  });
}

}  // namespace app_lib::transport
