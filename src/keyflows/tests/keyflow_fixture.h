// The keyflow test bench: the delivery bench (manual clock, real main loop, recording
// desktop fakes, a temporary home with a real settings.json) with the keyflow services
// over those fakes, the fake input sources, a fixed zone (UTC+08:00), and the product's
// preparation steps over the fake desktop focus and the fake synthesis.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../delivery/tests/delivery_fixture.h"
#include "app_lib/keyflows/executor.h"
#include "app_lib/keyflows/platform.h"
#include "app_lib/settings_store.h"
#include "app_lib/shortcut_core/pre_actions.h"
#include "app_lib/shortcut_core/system_input.h"
#include "app_lib/voice_session/neighbours.h"
#include "base/log.h"
#include "base/log/testing/capture_sink.h"
#include "murmex_text_injection/host.h"
#include "platform/fake/input_sources.h"

namespace app_lib::keyflows::test {

using namespace std::chrono_literals;
using SynthEvent = ::platform::fake::FakeInputSynthesis::Event;

class KeyflowTest : public delivery::test::DeliveryTest {
 protected:
  KeyflowTest() {
    base::log::set_level(base::log::Level::debug);
    KeyflowServices parts;
    parts.clipboard = clipboard;
    parts.input_sources = input_sources;
    parts.urls = urls;
    parts.input = {synthesis, keys};
    parts.local_zone = [](std::chrono::system_clock::time_point) { return std::chrono::minutes(8 * 60); };
    parts.capture_current_screen_to_clipboard = [this] { return capture(); };
    app.manage(std::make_shared<KeyflowServices>(std::move(parts)));
    auto preparation = std::make_shared<shortcut::PreparationServices>();
    preparation->desktop = shortcut::make_injection_preparation_desktop(
        murmex_text_injection::with_desktop_focus(murmex_text_injection::default_host(), focus));
    preparation->hotkeys = shortcut::system_input::make_system_hotkey_service({synthesis, keys});
    app.manage(std::move(preparation));
    app.manage(std::make_shared<voice_input::KeyboardInputSimulation>(
        voice_input::KeyboardInputSimulation{voice_input::input_synthesis_keyboard_simulator(synthesis)}));
  }
  ~KeyflowTest() override { base::log::set_level(base::log::Level::info); }

  base::Status run(std::string id, KeyflowRunContext context = KeyflowRunContext::Direct) {
    return drive_paced(run_keyflow_by_id_with_context(app, std::move(id), context));
  }
  // Runs `task` to its end, moving the clock 1 ms whenever a timer waits, paced so that a
  // blocking job in flight (raced against its time limit) finishes before the limit.
  template <class T>
  T drive_paced(boost::asio::awaitable<T> task) {
    auto handle = rt.spawn(std::move(task));
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!handle.is_finished() && std::chrono::steady_clock::now() < give_up) {
      if (clock->pending() > 0) {
        std::this_thread::sleep_for(100us);  // pacing the blocking pool, not a time rule
        clock->advance(1ms);
      } else {
        std::this_thread::yield();
      }
    }
    EXPECT_TRUE(handle.is_finished()) << "the run did not finish";
    auto outcome = handle.blocking_join();
    if (!outcome) base::panic("keyflow task failed: " + outcome.error().message);
    return std::move(*outcome);
  }
  // Writes `json` (a JSON text) under the settings key "keyflows".
  void store(std::string_view json) {
    auto value = base::json::parse(json);
    ASSERT_TRUE(value) << value.error();
    ASSERT_TRUE(settings_store::save_config_json(app, "keyflows", *value));
  }
  [[nodiscard]] std::filesystem::path settings_file() const { return home.config_dir() / "settings.json"; }
  // The messages of the log lines tagged "[Keyflow]", in order.
  [[nodiscard]] std::vector<std::string> keyflow_logs() const {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      if (line.message.starts_with("[Keyflow]")) out.push_back(line.message);
    }
    return out;
  }
  // The synthesized key events as "code down|up @ms".
  [[nodiscard]] std::vector<std::string> key_events() const {
    std::vector<std::string> out;
    for (const auto& e : synthesis->events()) {
      if (e.kind != SynthEvent::Kind::Key) continue;
      out.push_back(std::to_string(e.code) + (e.down ? " down @" : " up @") + std::to_string(ms(e.at).count()));
    }
    return out;
  }

  std::function<base::Status()> capture = [] { return base::Status{}; };
  std::shared_ptr<::platform::fake::FakeInputSources> input_sources = std::make_shared<::platform::fake::FakeInputSources>();
  base::log::testing::CaptureSink logs;
};

}  // namespace app_lib::keyflows::test
