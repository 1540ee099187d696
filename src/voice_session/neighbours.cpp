// The voice session manager's neighbours: notifications, the delivery module's
// operations, the keyboard input simulator over input synthesis and the session clock.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_session/neighbours.h"

#include <utility>

#include "base/runtime/runtime.h"
#include "platform/input_synthesis.h"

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

namespace {

// Types through one instance of the input-synthesis layer.
class SynthesisKeyboardInput final : public KeyboardInputSimulator {
 public:
  explicit SynthesisKeyboardInput(std::unique_ptr<platform::InputSynthesisSession> layer) : layer_(std::move(layer)) {}
  base::Status type_text(std::string_view text) override { return layer_->text(text); }

 private:
  std::unique_ptr<platform::InputSynthesisSession> layer_;
};

}  // namespace

KeyboardInputSimulatorFactory input_synthesis_keyboard_simulator(std::shared_ptr<platform::InputSynthesis> synthesis) {
  return [synthesis = std::move(synthesis)]() -> base::Result<std::unique_ptr<KeyboardInputSimulator>> {
    auto layer = synthesis->open();
    if (!layer) return std::unexpected(layer.error());
    return std::unique_ptr<KeyboardInputSimulator>(std::make_unique<SynthesisKeyboardInput>(std::move(*layer)));
  };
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
