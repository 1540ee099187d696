// What the voice session manager reaches outside itself: the local API's event bus
// (JSON-RPC notifications to clients), result delivery's immediate delivery, staging and
// finalisation, the keyboard input simulator (app_lib/delivery/simulated_typing.h), and
// the clock its timers and traces read.
// Each is managed state looked up by type; the product's stand-ins answer their failure form.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/protocol/event.h"
#include "app_lib/delivery/immediate.h"
#include "app_lib/delivery/outcome.h"
#include "app_lib/delivery/simulated_typing.h"
#include "app_lib/delivery/staging.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "base/runtime/clock.h"

namespace app_lib::voice_input {

using protocol::JsonRpcEvent;

// The outbound queues of the connected local-API clients by client id. Thread-safe.
class WsHub {
 public:
  virtual ~WsHub() = default;
  // True when the client is connected and the notification was queued for it.
  virtual bool send_to_client(std::string_view client_id, const JsonRpcEvent& event) = 0;
  // Queues a copy for every connected client.
  virtual void broadcast(const JsonRpcEvent& event) = 0;
  // Whether the client is still registered (a local-API connection or a page window's
  // client); a start of a client that has gone installs no session.
  [[nodiscard]] virtual bool client_present(std::string_view client_id) const {
    (void)client_id;
    return true;
  }
};

// Managed state: the voice session's door to the local API's event bus; the product
// puts the client registry of app_lib::transport behind it (transport::voice_client_hub).
struct EventBus {
  std::shared_ptr<WsHub> hub;
};

// Result delivery as the voice session manager uses it. Thread-safe.
class VoiceResultDelivery {
 public:
  virtual ~VoiceResultDelivery() = default;
  [[nodiscard]] virtual boost::asio::awaitable<base::Result<delivery::TextDeliveryOutcome>> deliver_polished_text(
      AppHandle app, delivery::DeliveryOperationReceipt receipt, delivery::PolishedDelivery request) = 0;
  [[nodiscard]] virtual delivery::TextDeliveryOutcome stage_pending_delivery(
      const AppHandle& app, delivery::StagingRequest request, const delivery::DeliveryOperationReceipt& receipt) = 0;
  // Runs the outcome's bookkeeping and calls `step` once with whether the text reached the
  // target (or later, when an agent conversation claims it).
  virtual void finalize_with(delivery::TextDeliveryOutcome outcome, const AppHandle& app,
                             std::function<void(bool)> step) = 0;
};
// The delivery module's own operations.
[[nodiscard]] std::shared_ptr<VoiceResultDelivery> delivery_module_result_delivery();
// Managed state: the result delivery the session manager uses.
struct VoiceResultDeliveryState {
  std::shared_ptr<VoiceResultDelivery> delivery;
};

// Managed state: the clock of the auto-commit timers, latency traces and polish
// durations; absent means the runtime's clock.
struct VoiceSessionClock {
  std::shared_ptr<base::rt::Clock> clock;
};
[[nodiscard]] base::rt::Clock& voice_clock(const AppHandle& app);

// The event bus, delivery and simulation of `app`; a missing one stops the program.
[[nodiscard]] WsHub& ws_hub(const AppHandle& app);
[[nodiscard]] VoiceResultDelivery& result_delivery(const AppHandle& app);

}  // namespace app_lib::voice_input

namespace app_lib::transport {

class EventBus;

// The voice session's view of the bus: its notifications go to the WsHub clients.
[[nodiscard]] std::shared_ptr<voice_input::WsHub> voice_client_hub(const AppHandle& app);
// The same view over a bus the caller keeps alive (tests, benchmarks).
[[nodiscard]] std::shared_ptr<voice_input::WsHub> voice_client_hub_for(EventBus& bus);

}  // namespace app_lib::transport
