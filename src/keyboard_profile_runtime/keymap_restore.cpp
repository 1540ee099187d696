// The start-up task that writes the classic keys' bindings back to the selected keyboard.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <array>
#include <chrono>
#include <functional>
#include <optional>

#include "app_lib/keyboard_profile_runtime/profile.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "base/text.h"

namespace app_lib::keyboard_profile_runtime {
namespace {

constexpr base::log::Target kKeymapRestoreLog{"app_lib::keyboard_profile_runtime"};
// The waits before attempts 2 and 3: a keyboard still enumerating at start gets about two
// seconds.
constexpr std::array<std::chrono::milliseconds, 2> kRetryWaits = {std::chrono::milliseconds(500),
                                                                  std::chrono::milliseconds(1500)};
constexpr int kAttempts = 3;

// Whether the list holds a classic key's managed action on another key than its slot's.
bool has_stale_classic_shortcut(const std::vector<shortcut::ShortcutAction>& actions) {
  for (const auto& action : actions) {
    for (const auto& slot : kClassicSlots) {
      if (action.id == slot.action_id && action.shortcut != slot.shortcut) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<murmex_devices::MurmexKeyboardProfileKeymapWriteRequest> keyboard_profile_device_keymap_restore_request(
    const murmex_devices::model::MurmexDeviceConfig& config) {
  if (!config.enabled || config.key_mode != murmex_devices::model::MurmexKeyMode::Keymap) return std::nullopt;
  if (!config.selected_device_id) return std::nullopt;
  const auto id = base::text::trim(*config.selected_device_id);
  if (id.empty()) return std::nullopt;
  std::vector<murmex_devices::model::MurmexKeyBinding> bindings;
  for (const auto& b : config.key_bindings) {
    if (b.key_index < 3) bindings.push_back(b);
  }
  if (bindings.size() != 3) return std::nullopt;
  return murmex_devices::MurmexKeyboardProfileKeymapWriteRequest{std::string(id), 0, std::move(bindings)};
}

boost::asio::awaitable<void> restore_saved_keyboard_profile_device_keymap(AppHandle app) {
  const AppHandle handle = app;
  // Reading the settings may write them back (a normalised form is saved): that file
  // I/O runs on the blocking pool, not on a runtime worker.
  std::function<std::optional<murmex_devices::model::MurmexDeviceConfig>()> read = [handle] {
    // A list saved with the classic keys elsewhere moves them to their keys now, before
    // the keyboard's keymap is written with these.
    if (auto list = handle.try_state<shortcut::ShortcutActionsState>(); list && has_stale_classic_shortcut(list->snapshot())) {
      auto refreshed = refresh_keyboard_profile_runtime_shortcuts(handle);
      if (refreshed) {
        kKeymapRestoreLog.info("[KeyboardProfileRuntime] moved the classic keys' shortcuts to {}, {}, {}",
                               kClassicSlots[0].shortcut, kClassicSlots[1].shortcut, kClassicSlots[2].shortcut);
      } else {
        kKeymapRestoreLog.warn("[KeyboardProfileRuntime] moving the classic keys' shortcuts failed: {}", refreshed.error());
      }
    }
    if (!load_normalized_saved_config(handle)) return std::optional<murmex_devices::model::MurmexDeviceConfig>{};
    return std::optional(murmex_devices::get_murmex_device_config(handle));
  };
  auto job = handle.runtime().spawn_blocking_handle(std::move(read));
  auto outcome = co_await job.join();
  if (!outcome || !*outcome) co_return;
  const auto device = std::move(**outcome);
  const auto request = keyboard_profile_device_keymap_restore_request(device);
  if (!request) co_return;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) co_await base::rt::sleep(handle.runtime().clock(), kRetryWaits[attempt - 2]);
    auto written = co_await murmex_devices::write_keyboard_profile_keymap_bindings(handle, *request);
    if (written) {
      kKeymapRestoreLog.info("[KeyboardProfileRuntime] restored device keymap device_id={} layer={} bindings={} attempt={}",
                written->device_id, written->layer, written->key_bindings.size(), attempt);
      co_return;
    }
    if (attempt < kAttempts) {
      kKeymapRestoreLog.warn("[KeyboardProfileRuntime] device keymap restore retry attempt={} error={}", attempt, written.error());
    } else {
      kKeymapRestoreLog.warn("[KeyboardProfileRuntime] device keymap restore failed attempts={} error={}", kAttempts,
                written.error());
    }
  }
}

}  // namespace app_lib::keyboard_profile_runtime
