// The event bus: the registry of the page windows that identify themselves (IpcHub) and
// of the clients that own an outbound message channel (WsHub), through which JSON-RPC
// notifications reach one client or all of them. Managed state, shared by reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/protocol/event.h"
#include "base/json/codec.h"
#include "app_lib/transport/outbox.h"
#include "base/runtime/mpsc.h"

namespace app_lib::transport {

using protocol::JsonRpcEvent;

// One registered page window. Also the JSON answer of `register_ipc_client`.
struct IpcClientInfo {
  std::string client_id;  // a random version-4 UUID, lower-case hyphenated
  std::string window_label;
  std::string source_window;  // the window the client speaks for
  std::uint64_t connected_at_ms = 0;
  std::uint64_t last_seen_ms = 0;
  friend bool operator==(const IpcClientInfo&, const IpcClientInfo&) = default;
};
constexpr auto json_record(base::json::Tag<IpcClientInfo>) {
  using namespace base::json;
  using I = IpcClientInfo;
  return record<I>("IpcClientInfo", field("clientId", &I::client_id), field("windowLabel", &I::window_label),
                   field("sourceWindow", &I::source_window), field("connectedAtMs", &I::connected_at_ms),
                   field("lastSeenMs", &I::last_seen_ms));
}

// A client with an outbound channel (a JSON-RPC socket connection of the local API).
struct WsClientInfo {
  std::string client_id;
  std::vector<std::string> topics{};          // reserved: no subscription filter exists
  std::optional<std::string> origin{};        // the Origin header of the upgrade, when sent
  std::optional<std::string> user_agent{};    // the User-Agent header of the upgrade, when sent
  std::optional<std::string> peer{};          // the peer's address and port
  std::int64_t connected_at_ms = 0;           // the sort key of ws_clients()
  std::int64_t last_seen_ms = 0;
};

// What goes out on a client's channel. Every sender in the system sends Event.
struct WsOutboundMessage {
  std::variant<JsonRpcEvent, std::string> payload;
  [[nodiscard]] static WsOutboundMessage event(JsonRpcEvent event) { return WsOutboundMessage{std::move(event)}; }
  [[nodiscard]] static WsOutboundMessage text(std::string text) { return WsOutboundMessage{std::move(text)}; }
};

// The kind a message supersedes itself by ("voice.level", "pet.config_changed": the
// newest one says all), or empty for one that must not be lost.
[[nodiscard]] std::string_view superseding_kind(const WsOutboundMessage& message) noexcept;

// What one client may have queued: a client that stays behind by more is closed.
inline constexpr OutboxLimits kWsClientLimits{.messages = 1024, .bytes = std::size_t{16} << 20, .per_kind = 16};

// The client's end of its queue. Dropping it refuses further messages and frees what is
// queued.
class WsReceiver {
 public:
  explicit WsReceiver(std::shared_ptr<Outbox<WsOutboundMessage>> outbox) : outbox_(std::move(outbox)) {}
  WsReceiver(WsReceiver&&) noexcept = default;
  WsReceiver& operator=(WsReceiver&& other) noexcept {
    if (this != &other) {
      if (outbox_) outbox_->release();
      outbox_ = std::move(other.outbox_);
    }
    return *this;
  }
  WsReceiver(const WsReceiver&) = delete;
  WsReceiver& operator=(const WsReceiver&) = delete;
  ~WsReceiver() {
    if (outbox_) outbox_->release();
  }
  // The next message; nothing once the client was unregistered (or replaced) and its
  // queue is drained, or once the queue overflowed.
  [[nodiscard]] boost::asio::awaitable<std::optional<WsOutboundMessage>> recv() { return outbox_->recv(); }
  [[nodiscard]] std::expected<WsOutboundMessage, base::rt::TryRecvError> try_recv() { return outbox_->try_recv(); }
  // Whether the client fell so far behind that a message that must not be lost found no
  // room: the client is to be closed.
  [[nodiscard]] bool overflowed() const { return outbox_->overflowed(); }

 private:
  std::shared_ptr<Outbox<WsOutboundMessage>> outbox_;
};

// Milliseconds since the Unix epoch (0 for a clock before it).
using MillisClock = std::function<std::uint64_t()>;
[[nodiscard]] std::uint64_t system_unix_ms();

// The page windows. Each operation locks one map; an update of both maps is two steps, so
// a reader may briefly see a window entry whose record is not in yet or already gone.
class IpcHub {
 public:
  // Removes the client and its window entry; false for an unknown id.
  bool unregister(std::string_view client_id);
  [[nodiscard]] std::optional<IpcClientInfo> client(std::string_view client_id) const;

 private:
  friend class EventBus;
  mutable std::shared_mutex clients_mu_;
  std::unordered_map<std::string, IpcClientInfo> clients_;
  mutable std::shared_mutex windows_mu_;
  std::unordered_map<std::string, std::string> windows_;
};

// The clients with an outbound queue. Sends never block and hold no map lock.
class WsHub {
 public:
  // Inserts a client with a fresh queue bounded by `limits` and gives its receiving end;
  // a client id already present is replaced (its old queue ends once drained).
  [[nodiscard]] WsReceiver register_client(WsClientInfo info, OutboxLimits limits = kWsClientLimits);
  // Removes the client; false for an unknown id.
  bool unregister_client(std::string_view client_id);
  // Queues `message` for the client: false for an unknown client, a queue whose receiver
  // is gone (the entry then stays) or one that overflowed with it (superseding messages
  // make room first, see Outbox). The message is consumed in every case.
  bool send_to_client(std::string_view client_id, WsOutboundMessage message) const;
  // Queues a copy for every client of a snapshot of the senders; failures are ignored.
  void broadcast(const WsOutboundMessage& message) const;
  // Copies of every client record, by connected_at_ms, then client id.
  [[nodiscard]] std::vector<WsClientInfo> clients() const;

 private:
  struct Entry {
    WsClientInfo info;
    std::shared_ptr<Outbox<WsOutboundMessage>> outbox;
  };
  mutable std::shared_mutex clients_mu_;
  std::unordered_map<std::string, Entry> clients_;
  // Reserved for subscriptions by topic and by window; nothing writes them.
  mutable std::shared_mutex topics_mu_;
  std::unordered_map<std::string, std::unordered_set<std::string>> topics_;
  mutable std::shared_mutex windows_mu_;
  std::unordered_map<std::string, std::unordered_set<std::string>> windows_;
};

// The process-wide bus: one IpcHub and one WsHub. Thread-safe.
class EventBus {
 public:
  explicit EventBus(MillisClock now_ms = system_unix_ms);

  [[nodiscard]] IpcHub& ipc() noexcept { return ipc_; }
  [[nodiscard]] WsHub& ws() noexcept { return ws_; }
  [[nodiscard]] const WsHub& ws() const noexcept { return ws_; }

  // Replaces any registration of `window_label` (the old client id stops answering) and
  // gives the new record; the source window defaults to the label.
  IpcClientInfo register_ipc_window(std::string window_label, std::optional<std::string> source_window);
  // Sets the client's last_seen_ms to now; false for an unknown id.
  bool touch_ipc(std::string_view client_id);
  [[nodiscard]] std::optional<IpcClientInfo> ipc_client_for_window(std::string_view window_label) const;
  [[nodiscard]] std::vector<WsClientInfo> ws_clients() const { return ws_.clients(); }
  [[nodiscard]] std::uint64_t now_ms() const { return now_ms_(); }

 private:
  MillisClock now_ms_;
  IpcHub ipc_;
  WsHub ws_;
};

// The managed bus of `app`, created on first use (the transport module creates it at
// start, before any window can call a command).
[[nodiscard]] std::shared_ptr<EventBus> event_bus(const AppHandle& app);

// Sends a JSON-RPC notification to the local API's WebSocket clients when the event bus
// is managed; false when it is not.
bool broadcast_notification(const AppHandle& app, std::string method, base::json::Value params);
// How many WebSocket clients the event bus has; none when the bus is not managed.
[[nodiscard]] std::optional<std::size_t> websocket_client_count(const AppHandle& app);

}  // namespace app_lib::transport
