// The voice session manager's neighbours: notifications (over the event bus's clients),
// the delivery module's operations and the session clock.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_session/neighbours.h"

#include <algorithm>
#include <utility>

#include "app_lib/app_handle.h"
#include "app_lib/transport/event_bus.h"
#include "base/runtime/runtime.h"

namespace app_lib::voice_input {

namespace {

class DeliveryModuleResultDelivery final : public VoiceResultDelivery {
 public:
  boost::asio::awaitable<base::Result<delivery::TextDeliveryOutcome>> deliver_polished_text(
      AppHandle app, delivery::DeliveryOperationReceipt receipt, delivery::PolishedDelivery request) override {
    co_return co_await delivery::deliver_polished_text(std::move(app), std::move(receipt), std::move(request));
  }
  delivery::TextDeliveryOutcome stage_pending_delivery(const AppHandle& app, delivery::StagingRequest request,
                                                       const delivery::DeliveryOperationReceipt& receipt) override {
    return delivery::stage_pending_delivery(app, std::move(request), receipt);
  }
  void finalize_with(delivery::TextDeliveryOutcome outcome, const AppHandle& app,
                     std::function<void(bool)> step) override {
    (void)std::move(outcome).finalize_with(app, [step = std::move(step)](bool delivered) { step(delivered); });
  }
};

}  // namespace

std::shared_ptr<VoiceResultDelivery> delivery_module_result_delivery() {
  return std::make_shared<DeliveryModuleResultDelivery>();
}

base::rt::Clock& voice_clock(const AppHandle& app) {
  if (auto managed = app.try_state<VoiceSessionClock>(); managed && managed->clock) return *managed->clock;
  return app.runtime().clock();
}

WsHub& ws_hub(const AppHandle& app) {
  auto& bus = app.state<EventBus>();
  base::check(bus.hub != nullptr, "the event bus has no hub");
  return *bus.hub;
}

VoiceResultDelivery& result_delivery(const AppHandle& app) {
  auto& managed = app.state<VoiceResultDeliveryState>();
  base::check(managed.delivery != nullptr, "no voice result delivery");
  return *managed.delivery;
}

}  // namespace app_lib::voice_input

namespace app_lib::transport {

namespace {

// The voice session's notifications as Event messages of the client registry.
class BusVoiceHub final : public voice_input::WsHub {
 public:
  BusVoiceHub(std::shared_ptr<EventBus> owned, EventBus& bus) : owned_(std::move(owned)), bus_(bus) {}
  bool send_to_client(std::string_view client_id, const JsonRpcEvent& event) override {
    return bus_.ws().send_to_client(client_id, WsOutboundMessage::event(event));
  }
  void broadcast(const JsonRpcEvent& event) override { bus_.ws().broadcast(WsOutboundMessage::event(event)); }
  bool client_present(std::string_view client_id) const override {
    if (bus_.ipc().client(client_id)) return true;
    const auto clients = bus_.ws().clients();
    return std::any_of(clients.begin(), clients.end(),
                       [&](const WsClientInfo& c) { return c.client_id == client_id; });
  }

 private:
  std::shared_ptr<EventBus> owned_;
  EventBus& bus_;
};

}  // namespace

std::shared_ptr<voice_input::WsHub> voice_client_hub(const AppHandle& app) {
  auto bus = event_bus(app);
  EventBus& ref = *bus;
  return std::make_shared<BusVoiceHub>(std::move(bus), ref);
}

std::shared_ptr<voice_input::WsHub> voice_client_hub_for(EventBus& bus) {
  return std::make_shared<BusVoiceHub>(nullptr, bus);
}

}  // namespace app_lib::transport
