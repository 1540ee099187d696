// Typing a text into whatever application has keyboard focus: a simulator over the
// input-synthesis layer, made anew for each text on the blocking pool. Result delivery,
// the voice session and keyflows type through it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"

namespace platform {
class InputSynthesis;
}  // namespace platform

namespace app_lib::voice_input {

// Types a Unicode text into whatever application has keyboard focus. One per call.
class KeyboardInputSimulator {
 public:
  virtual ~KeyboardInputSimulator() = default;
  [[nodiscard]] virtual base::Status type_text(std::string_view text) = 0;
};
// Creates a simulator with its default settings, or the cause it cannot. Called on a
// blocking worker.
using KeyboardInputSimulatorFactory = std::function<base::Result<std::unique_ptr<KeyboardInputSimulator>>()>;
// Managed state: how simulators are made.
struct KeyboardInputSimulation {
  KeyboardInputSimulatorFactory create;
};
// Simulators over the input-synthesis layer: creation opens an instance (its error when
// the layer refuses, for example without the Accessibility trust).
[[nodiscard]] KeyboardInputSimulatorFactory input_synthesis_keyboard_simulator(
    std::shared_ptr<platform::InputSynthesis> synthesis);

// Types `text` on the blocking pool with a new simulator (the managed simulation's, else
// one over this machine's input synthesis). Errors "input simulation unavailable:
// <cause>", "type text via input simulation: <cause>", or the worker's failure.
[[nodiscard]] boost::asio::awaitable<base::Status> type_text_via_simulated_input(AppHandle app, std::string text);
// The same from the calling thread (a blocking worker).
[[nodiscard]] base::Status type_text_via_simulated_input_blocking(const AppHandle& app, std::string text);

}  // namespace app_lib::voice_input
