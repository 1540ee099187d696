// Typing through the input-synthesis layer, one simulator a text.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/delivery/simulated_typing.h"

#include <utility>

#include "app_lib/app_handle.h"
#include "base/runtime/runtime.h"
#include "platform/input_synthesis.h"

namespace app_lib::voice_input {

namespace {

// Types through one instance of the input-synthesis layer.
class SynthesisKeyboardInput final : public KeyboardInputSimulator {
 public:
  explicit SynthesisKeyboardInput(std::unique_ptr<platform::InputSynthesisSession> layer) : layer_(std::move(layer)) {}
  base::Status type_text(std::string_view text) override { return layer_->text(text); }

 private:
  std::unique_ptr<platform::InputSynthesisSession> layer_;
};

std::function<base::Status()> typing_job(KeyboardInputSimulatorFactory create, std::string text) {
  return [create = std::move(create), text = std::move(text)]() -> base::Status {
    auto simulator = create ? create() : base::Result<std::unique_ptr<KeyboardInputSimulator>>(
                                             std::unexpected(std::string("no keyboard input simulator")));
    if (!simulator) return base::fail("input simulation unavailable", simulator.error());
    auto typed = (*simulator)->type_text(text);
    if (!typed) return base::fail("type text via input simulation", typed.error());
    return {};
  };
}

}  // namespace

KeyboardInputSimulatorFactory input_synthesis_keyboard_simulator(std::shared_ptr<platform::InputSynthesis> synthesis) {
  return [synthesis = std::move(synthesis)]() -> base::Result<std::unique_ptr<KeyboardInputSimulator>> {
    auto layer = synthesis->open();
    if (!layer) return std::unexpected(layer.error());
    return std::unique_ptr<KeyboardInputSimulator>(std::make_unique<SynthesisKeyboardInput>(std::move(*layer)));
  };
}

namespace {
KeyboardInputSimulatorFactory simulator_factory(const AppHandle& app) {
  if (auto managed = app.try_state<KeyboardInputSimulation>(); managed && managed->create) return managed->create;
  return input_synthesis_keyboard_simulator(platform::system_input_synthesis());
}
}  // namespace

base::Status type_text_via_simulated_input_blocking(const AppHandle& app, std::string text) {
  return typing_job(simulator_factory(app), std::move(text))();
}

boost::asio::awaitable<base::Status> type_text_via_simulated_input(AppHandle app, std::string text) {
  auto job = typing_job(simulator_factory(app), std::move(text));
  auto result = co_await app.runtime().spawn_blocking(std::move(job));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::move(*result);
}

}  // namespace app_lib::voice_input
