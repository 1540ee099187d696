// The keyboard event tap: an active tap at the head of the session's event stream that
// sees every key down and key up before applications do and may drop them, plus the
// hardware (HID system) modifier and key state read next to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace platform {

// Event flag bits of the four modifier families (device-independent masks).
inline constexpr std::uint64_t kCommandFlag = 0x100000;
inline constexpr std::uint64_t kShiftFlag = 0x20000;
inline constexpr std::uint64_t kOptionFlag = 0x80000;
inline constexpr std::uint64_t kControlFlag = 0x40000;

// What reaches a tap callback: key downs and ups, the two notices that the system
// disabled the tap, and (never asked for by this tap, but possible) other types.
enum class TapEventType : std::uint8_t { KeyDown, KeyUp, FlagsChanged, DisabledByTimeout, DisabledByUserInput, Other };

// The system's number of an event type (key down 10, key up 11, flags changed 12, the
// disabled notices 0xFFFFFFFE and 0xFFFFFFFF), for log lines.
[[nodiscard]] std::uint32_t tap_event_type_number(TapEventType type) noexcept;

struct TapEvent {
  TapEventType type = TapEventType::KeyDown;
  std::uint16_t key_code = 0;
  bool autorepeat = false;      // the keyboard autorepeat field
  std::uint64_t flags = 0;      // the event's modifier flags
  std::int64_t user_data = 0;   // the source user-data field (field 42)
  friend bool operator==(const TapEvent&, const TapEvent&) = default;
};

// Pass lets the event go on unchanged; Drop removes it from the stream.
enum class TapVerdict : std::uint8_t { Pass, Drop };

// Runs on the thread that runs the tap, for every event, in stream order. It must not
// block: the system disables a tap whose callback is slow.
using TapCallback = std::function<TapVerdict(const TapEvent&)>;

// One created tap, owned by the thread that runs it.
class KeyboardEventTap {
 public:
  virtual ~KeyboardEventTap() = default;
  // Adds the tap's source to the calling thread's run loop. Error: the system's text.
  [[nodiscard]] virtual base::Status attach_to_current_run_loop() = 0;
  // Enables or disables the tap; callable from the callback.
  virtual void set_enabled(bool enabled) = 0;
  // Runs the calling thread's run loop, and so the callback, until stop().
  virtual void run() = 0;
  // Makes run() return; from any thread. A stop before run() makes run() return at once.
  virtual void stop() = 0;
};

// Where taps come from. Thread-safe.
class KeyboardEventTaps {
 public:
  virtual ~KeyboardEventTaps() = default;
  // False where the system has no event tap; create_tap then always fails.
  [[nodiscard]] virtual bool supported() const = 0;
  // An active session tap at the head of the stream for key downs and ups (flags-changed
  // events are not asked for). Error: the system's text (no Accessibility permission).
  [[nodiscard]] virtual base::Result<std::unique_ptr<KeyboardEventTap>> create_tap(TapCallback callback) = 0;
  // The hardware state's modifier flags, and whether one key is physically down.
  [[nodiscard]] virtual std::uint64_t hardware_modifier_flags() = 0;
  [[nodiscard]] virtual bool hardware_key_down(std::uint16_t key_code) = 0;
};

// This machine's taps: Linux has no event tap, so none is supported.
[[nodiscard]] std::shared_ptr<KeyboardEventTaps> system_keyboard_event_taps();

}  // namespace platform
