// Posting of synthetic hotkeys, key events and mouse events.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "app_lib/app_handle.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/shortcut_core/system_input.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "murmex_desktop/services.h"

namespace app_lib::shortcut::system_input {
namespace {

constexpr base::log::Target kPostingLog{"app_lib::shortcut::system_input"};

using Clock = base::rt::Clock;

// The keys pressed by send_system_key_event and not yet released, shared by every
// caller of the process; the lock is held for the whole of one event so that two
// posters interleave whole events on the same state.
struct HeldKeys {
  std::mutex mu;
  std::vector<SynthesisKey> keys;

  [[nodiscard]] std::uint64_t flags_locked() const {
    std::uint64_t flags = 0;
    for (const auto& key : keys) {
      if (const auto* m = std::get_if<SystemModifier>(&key)) flags |= modifier_flags(*m);
    }
    return flags;
  }
  void release_locked(std::uint16_t code) {
    std::erase_if(keys, [code](const SynthesisKey& k) { return keycode_of(k) == code; });
  }
};

HeldKeys& held_keys() {
  static HeldKeys held;
  return held;
}

std::uint64_t own_flags(const SynthesisKey& key) {
  const auto* m = std::get_if<SystemModifier>(&key);
  return m ? modifier_flags(*m) : 0;
}

std::chrono::milliseconds to_millis(std::uint64_t ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 4000000);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMax)));
}

base::Result<std::unique_ptr<platform::InputSynthesisSession>> open_layer(const SystemInputServices& services) {
  auto session = services.synthesis->open();
  if (!session) return base::fail("input simulation unavailable", session.error());
  return session;
}

// The modifiers (and key) one instance of the layer holds during a hotkey; whatever is
// still down when the hotkey ends is released.
class ChordPresser {
 public:
  explicit ChordPresser(platform::InputSynthesisSession& layer) : layer_(layer) {}
  ChordPresser(const ChordPresser&) = delete;
  ChordPresser& operator=(const ChordPresser&) = delete;
  ~ChordPresser() {
    while (!pressed_.empty()) release_last();
  }

  // A modifier whose key is down already is not pressed again: on Linux Command is
  // Control, so "Cmd+Ctrl+V" holds one Control.
  base::Status press_modifier(SystemModifier modifier) {
    const auto code = modifier_keycode(modifier);
    if (std::ranges::any_of(pressed_, [code](const Pressed& p) { return p.code == code; })) return {};
    flags_ |= modifier_flags(modifier);
    if (auto down = layer_.key(modifier_keycode(modifier), true, flags_); !down) {
      flags_ &= ~modifier_flags(modifier);
      return down;
    }
    pressed_.push_back({modifier_keycode(modifier), modifier_flags(modifier)});
    return {};
  }
  base::Status click(std::uint16_t code) {
    if (auto down = layer_.key(code, true, flags_); !down) return down;
    pressed_.push_back({code, 0});
    if (auto up = layer_.key(code, false, flags_); !up) return up;
    pressed_.pop_back();
    return {};
  }
  // Releases the modifiers in reverse order; failures are ignored (what stays down is
  // released once more at the end).
  void release_modifiers() {
    std::vector<Pressed> failed;
    while (!pressed_.empty()) {
      const Pressed p = pressed_.back();
      pressed_.pop_back();
      flags_ &= ~p.flags;
      if (!layer_.key(p.code, false, flags_)) failed.insert(failed.begin(), p);
    }
    pressed_ = std::move(failed);
  }

 private:
  struct Pressed {
    std::uint16_t code;
    std::uint64_t flags;
  };
  void release_last() {
    const Pressed p = pressed_.back();
    pressed_.pop_back();
    flags_ &= ~p.flags;
    (void)layer_.key(p.code, false, flags_);
  }

  platform::InputSynthesisSession& layer_;
  std::vector<Pressed> pressed_;
  std::uint64_t flags_ = 0;
};

class PostingHotkeyService final : public SystemHotkeyService {
 public:
  explicit PostingHotkeyService(SystemInputServices services) : services_(std::move(services)) {}
  boost::asio::awaitable<base::Status> send_system_hotkey(const AppHandle& app, SystemHotkeyRequest request) override {
    co_return co_await system_input::send_system_hotkey(app.runtime(), services_, std::move(request.shortcut),
                                                        request.behavior, request.wait_for_trigger_release,
                                                        request.debounce_ms, request.timeout_ms);
  }

 private:
  const SystemInputServices services_;
};

}  // namespace

std::string_view debug_name(SystemKeyEvent event) noexcept {
  switch (event) {
    case SystemKeyEvent::Tap: return "Tap";
    case SystemKeyEvent::Down: return "Down";
    case SystemKeyEvent::Up: return "Up";
  }
  return "Tap";
}

SystemInputServices system_input_services() {
  return SystemInputServices{platform::system_input_synthesis(), platform::system_key_event_poster()};
}

base::Status post_macos_modifier_event(platform::KeyEventPoster& keys, SystemModifier modifier, bool down) {
  const platform::KeyEvent event{modifier_keycode(modifier), down, down ? modifier_flags(modifier) : 0};
  if (keys.post_each({&event, 1})) return base::fail("create macOS modifier event failed");
  return {};
}

base::Status send_system_hotkey_blocking(const SystemInputServices& services, Clock& clock, std::string_view shortcut,
                                         SystemHotkeyBehavior behavior) {
  auto parsed = parse_system_shortcut(shortcut);
  if (!parsed) return std::unexpected(parsed.error());
  kPostingLog.info("[SystemHotkey] sending behavior={} shortcut={} modifier_count={} has_key={}", debug_name(behavior),
            shortcut, parsed->modifiers.size(), parsed->key.has_value());
  const int presses = behavior == SystemHotkeyBehavior::DoublePress ? 2 : 1;

  if (parsed->modifiers.size() == 1 && !parsed->key) {
    const SystemModifier modifier = parsed->modifiers.front();
    kPostingLog.info("[SystemHotkey] macos modifier-only cg_event modifier={} keycode={} shortcut={}", modifier_name(modifier),
              modifier_keycode(modifier), shortcut);
    for (int n = 1; n <= presses; ++n) {
      if (n > 1) murmex_desktop::block_for(clock, kRepeatPause);
      kPostingLog.info("[SystemHotkey] repeat {}/{} shortcut={}", n, presses, shortcut);
      if (auto down = post_macos_modifier_event(*services.keys, modifier, true); !down) return down;
      murmex_desktop::block_for(clock, kHoldPause);
      if (auto up = post_macos_modifier_event(*services.keys, modifier, false); !up) {
        // A modifier left down would change every key the user types next: one more try.
        if (!post_macos_modifier_event(*services.keys, modifier, false)) {
          kPostingLog.error("[SystemHotkey] modifier {} may be left down: {}", modifier_name(modifier), up.error());
        }
        return up;
      }
    }
    return {};
  }

  auto layer = open_layer(services);
  if (!layer) return std::unexpected(layer.error());
  ChordPresser chord(**layer);
  for (int n = 1; n <= presses; ++n) {
    if (n > 1) murmex_desktop::block_for(clock, kRepeatPause);
    kPostingLog.info("[SystemHotkey] repeat {}/{} shortcut={}", n, presses, shortcut);
    for (const SystemModifier modifier : parsed->modifiers) {
      if (auto pressed = chord.press_modifier(modifier); !pressed) {
        return base::fail("press shortcut modifier", pressed.error());
      }
    }
    base::Status clicked;
    if (parsed->key) {
      clicked = chord.click(keycode_of(*parsed->key));
    } else {
      murmex_desktop::block_for(clock, kHoldPause);
    }
    chord.release_modifiers();
    if (!clicked) return base::fail("click shortcut key", clicked.error());
  }
  return {};
}

base::Status send_system_key_event_blocking(const SystemInputServices& services, std::string_view key_text,
                                            SystemKeyEvent event) {
  auto key = parse_system_key(key_text);
  if (!key) return std::unexpected(key.error());
  auto layer = open_layer(services);
  if (!layer) return std::unexpected(layer.error());
  const std::uint16_t code = keycode_of(*key);
  auto& held = held_keys();
  std::lock_guard lock(held.mu);
  const std::uint64_t before = held.flags_locked();
  auto send = [&](bool down, std::uint64_t flags) -> base::Status {
    if (auto sent = (*layer)->key(code, down, flags); !sent) return base::fail("send key event", sent.error());
    return {};
  };
  switch (event) {
    case SystemKeyEvent::Tap: {
      // A modifier tapped carries its own flag while it is down, like a real press.
      if (auto down = send(true, before | own_flags(*key)); !down) return down;
      // A key whose up failed is down: it stays among the held keys, so a later up (a
      // keyflow's release of what it holds) finds it.
      if (auto up = send(false, before); !up) {
        held.keys.push_back(*key);
        return up;
      }
      return {};
    }
    case SystemKeyEvent::Down: {
      if (auto down = send(true, before | own_flags(*key)); !down) return down;
      held.keys.push_back(*key);
      return {};
    }
    case SystemKeyEvent::Up: {
      // Posted whether or not the key is held.
      held.release_locked(code);
      return send(false, held.flags_locked());
    }
  }
  return {};
}

base::Status click_mouse_blocking(const SystemInputServices& services, platform::MouseButton button,
                                  std::uint32_t count) {
  auto layer = open_layer(services);
  if (!layer) return std::unexpected(layer.error());
  auto& held = held_keys();
  std::lock_guard lock(held.mu);
  return (*layer)->click(button, count, held.flags_locked());
}

base::Status scroll_lines_blocking(const SystemInputServices& services, std::int32_t vertical,
                                   std::int32_t horizontal) {
  auto layer = open_layer(services);
  if (!layer) return std::unexpected(layer.error());
  auto& held = held_keys();
  std::lock_guard lock(held.mu);
  return (*layer)->scroll_lines(vertical, horizontal, held.flags_locked());
}

std::vector<std::uint16_t> held_system_keys() {
  auto& held = held_keys();
  std::lock_guard lock(held.mu);
  std::vector<std::uint16_t> out;
  for (const auto& key : held.keys) out.push_back(keycode_of(key));
  return out;
}

boost::asio::awaitable<void> wait_for_release(base::rt::Runtime& runtime) {
  while (shortcut_gesture_is_held()) co_await base::rt::sleep(runtime.clock(), kReleasePoll);
}

namespace {
// The shortcut's check and the request's log line, before any wait or key.
base::Status accept_system_hotkey(std::string_view shortcut, SystemHotkeyBehavior behavior,
                                  bool wait_for_trigger_release, std::uint64_t debounce_ms, std::uint64_t timeout_ms) {
  if (auto normal = normalize_system_hotkey(shortcut); !normal) return std::unexpected(normal.error());
  kPostingLog.info(
      "[SystemHotkey] send requested behavior={} shortcut={} wait_for_trigger_release={} debounce_ms={} timeout_ms={}",
      debug_name(behavior), shortcut, wait_for_trigger_release, debounce_ms, timeout_ms);
  return {};
}
}  // namespace

base::Status send_system_hotkey_now(const SystemInputServices& services, base::rt::Clock& clock,
                                    std::string_view shortcut, SystemHotkeyBehavior behavior) {
  if (auto accepted = accept_system_hotkey(shortcut, behavior, false, 0, 0); !accepted) return accepted;
  return send_system_hotkey_blocking(services, clock, shortcut, behavior);
}

boost::asio::awaitable<base::Status> send_system_hotkey(base::rt::Runtime& runtime, SystemInputServices services,
                                                        std::string shortcut, SystemHotkeyBehavior behavior,
                                                        bool wait_for_trigger_release, std::uint64_t debounce_ms,
                                                        std::uint64_t timeout_ms) {
  if (auto accepted = accept_system_hotkey(shortcut, behavior, wait_for_trigger_release, debounce_ms, timeout_ms);
      !accepted) {
    co_return accepted;
  }
  auto& clock = runtime.clock();
  if (wait_for_trigger_release) {
    // The first look is at once, so a released trigger passes even with no time at all.
    const auto deadline = clock.now() + to_millis(timeout_ms);
    while (shortcut_gesture_is_held()) {
      const auto now = clock.now();
      if (now >= deadline) co_return base::fail("Timed out waiting for shortcut trigger release");
      co_await base::rt::sleep(clock, std::min<Clock::Duration>(kReleasePoll, deadline - now));
    }
  }
  if (debounce_ms > 0) co_await base::rt::sleep(clock, to_millis(debounce_ms));
  auto job = [services = std::move(services), shortcut = std::move(shortcut), behavior, &clock]() {
    return send_system_hotkey_blocking(services, clock, shortcut, behavior);
  };
  auto sent = co_await runtime.spawn_blocking(std::move(job));
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::move(*sent);
}

boost::asio::awaitable<base::Status> send_system_key_event(base::rt::Runtime& runtime, SystemInputServices services,
                                                           std::string key, SystemKeyEvent event) {
  if (auto normal = normalize_system_key(key); !normal) co_return std::unexpected(normal.error());
  kPostingLog.info("[SystemKeyEvent] send requested event={} key={}", debug_name(event), key);
  auto job = [services = std::move(services), key = std::move(key), event]() {
    return send_system_key_event_blocking(services, key, event);
  };
  auto sent = co_await runtime.spawn_blocking(std::move(job));
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::move(*sent);
}

std::shared_ptr<SystemHotkeyService> make_system_hotkey_service(SystemInputServices services) {
  return std::make_shared<PostingHotkeyService>(std::move(services));
}

}  // namespace app_lib::shortcut::system_input
