// The event bus: page windows and clients with an outbound channel.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/transport/event_bus.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "app_lib/app_handle.h"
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

std::string_view superseding_kind(const WsOutboundMessage& message) noexcept {
  const auto* event = std::get_if<JsonRpcEvent>(&message.payload);
  if (event == nullptr) return {};
  if (event->method == "voice.level" || event->method == "pet.config_changed") return event->method;
  return {};
}

namespace {
// What a message costs against the byte bound: a text its length; an event, written only
// by the client's writer, its method and a nominal share for its parameters.
std::size_t queued_bytes(const WsOutboundMessage& message) {
  if (const auto* text = std::get_if<std::string>(&message.payload)) return text->size();
  return std::get<JsonRpcEvent>(message.payload).method.size() + 256;
}
bool accepted(OutboxPush pushed) { return pushed == OutboxPush::queued || pushed == OutboxPush::superseded; }
}  // namespace

WsReceiver WsHub::register_client(WsClientInfo info, OutboxLimits limits) {
  auto outbox = std::make_shared<Outbox<WsOutboundMessage>>(limits);
  std::string id = info.client_id;
  std::shared_ptr<Outbox<WsOutboundMessage>> replaced;
  {
    std::unique_lock lock(clients_mu_);
    Entry& entry = clients_[std::move(id)];
    replaced = std::exchange(entry.outbox, outbox);
    entry.info = std::move(info);
  }
  if (replaced) replaced->close();
  return WsReceiver(std::move(outbox));
}

bool WsHub::unregister_client(std::string_view client_id) {
  std::shared_ptr<Outbox<WsOutboundMessage>> removed;
  {
    std::unique_lock lock(clients_mu_);
    auto it = clients_.find(std::string(client_id));
    if (it == clients_.end()) return false;
    removed = std::move(it->second.outbox);
    clients_.erase(it);
  }
  removed->close();
  return true;
}

bool WsHub::send_to_client(std::string_view client_id, WsOutboundMessage message) const {
  std::shared_ptr<Outbox<WsOutboundMessage>> outbox;
  {
    std::shared_lock lock(clients_mu_);
    auto it = clients_.find(std::string(client_id));
    if (it == clients_.end()) return false;
    outbox = it->second.outbox;
  }
  const std::string kind(superseding_kind(message));
  const std::size_t bytes = queued_bytes(message);
  return accepted(outbox->push(std::move(message), kind, bytes));
}

void WsHub::broadcast(const WsOutboundMessage& message) const {
  std::vector<std::shared_ptr<Outbox<WsOutboundMessage>>> outboxes;
  {
    std::shared_lock lock(clients_mu_);
    outboxes.reserve(clients_.size());
    for (const auto& [id, entry] : clients_) outboxes.push_back(entry.outbox);
  }
  const std::string_view kind = superseding_kind(message);
  const std::size_t bytes = queued_bytes(message);
  for (const auto& outbox : outboxes) (void)outbox->push(message, kind, bytes);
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

bool broadcast_notification(const AppHandle& app, std::string method, base::json::Value params) {
  auto bus = app.try_state<EventBus>();
  if (!bus) return false;
  bus->ws().broadcast(WsOutboundMessage::event(protocol::JsonRpcEvent::make(std::move(method), std::move(params))));
  return true;
}

std::optional<std::size_t> websocket_client_count(const AppHandle& app) {
  auto bus = app.try_state<EventBus>();
  if (!bus) return std::nullopt;
  return bus->ws_clients().size();
}

}  // namespace app_lib::transport
