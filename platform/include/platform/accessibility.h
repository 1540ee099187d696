// The accessibility services: the system-wide focused element and its attributes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// One accessibility element; released when the last reference goes. Thread-safe.
class AccessibilityElement {
 public:
  virtual ~AccessibilityElement() = default;
  // The element's process; none when the system cannot tell.
  [[nodiscard]] virtual std::optional<std::int32_t> process_id() = 0;
  // A string attribute ("AXRole", "AXValue" ...); none when the copy failed, gave
  // nothing, or gave a value that is not a string.
  [[nodiscard]] virtual std::optional<std::string> string_attribute(std::string_view name) = 0;
  // Whether the attribute is settable; none when the system call failed.
  [[nodiscard]] virtual std::optional<bool> is_attribute_settable(std::string_view name) = 0;
};

// The focused-element copy of the system-wide element.
struct FocusedElementCopy {
  bool system_wide_created = true;          // false: the system-wide element could not be made
  std::int32_t error = 0;                   // the accessibility error code of the copy (0: success)
  std::shared_ptr<AccessibilityElement> element{};  // null: no element was handed back
};

// Synchronous, thread-safe. Without the Accessibility permission the copy fails with the
// system's error code (AXError -25211, "API disabled").
class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Copies "AXFocusedUIElement" of the system-wide element. An error only on a machine
  // without the service ("Accessibility is unsupported on Linux").
  [[nodiscard]] virtual base::Result<FocusedElementCopy> copy_focused_element() = 0;
};

[[nodiscard]] std::shared_ptr<Accessibility> system_accessibility();

}  // namespace platform
