// Keyboard and mouse input synthesis: key presses with modifier flags, Unicode typing,
// mouse clicks with click counts and line-based wheel scrolls, posted to the frontmost
// application.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace platform {

enum class MouseButton { Left, Right, Middle };

// One instance of the synthesis layer. Every call posts at once and blocks briefly;
// errors are the layer's own text. Calls from one thread at a time.
class InputSynthesisSession {
 public:
  virtual ~InputSynthesisSession() = default;
  // A key press or release of a virtual key code carrying `flags` as its modifier flags.
  [[nodiscard]] virtual base::Status key(std::uint16_t code, bool down, std::uint64_t flags) = 0;
  // Types the text as Unicode key events.
  [[nodiscard]] virtual base::Status text(std::string_view text) = 0;
  // `count` clicks (press and release each, the click count rising from 1).
  [[nodiscard]] virtual base::Status click(MouseButton button, std::uint32_t count, std::uint64_t flags) = 0;
  // A wheel scroll in lines (positive: down and right).
  [[nodiscard]] virtual base::Status scroll_lines(std::int32_t vertical, std::int32_t horizontal,
                                                 std::uint64_t flags) = 0;
};

// Makes instances. Creating one checks that this program is trusted for Accessibility
// (through the Permissions service), asks the system to show its prompt when it is not,
// and then fails. Thread-safe.
class InputSynthesis {
 public:
  virtual ~InputSynthesis() = default;
  [[nodiscard]] virtual base::Result<std::unique_ptr<InputSynthesisSession>> open() = 0;
};

// This machine's synthesis layer: Linux has none here ("Input synthesis is unsupported on
// Linux").
[[nodiscard]] std::shared_ptr<InputSynthesis> system_input_synthesis();

}  // namespace platform
