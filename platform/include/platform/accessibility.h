// The accessibility services: the system-wide focused element and its attributes.
#pragma once

#include <chrono>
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
  // The text selected in the element as the service tells it: empty when the element
  // holds text and none of it is selected (a password field's selection is never told);
  // none when the service tells of no selection there (the element holds no text, or it
  // did not answer).
  [[nodiscard]] virtual std::optional<std::string> selected_text() { return std::nullopt; }
  // The name of the application the element belongs to, as the service tells it (on the
  // Linux accessibility bus the accessible name of the application's root, the program's
  // name as its toolkit gives it); none when the service does not tell.
  [[nodiscard]] virtual std::optional<std::string> application_name() { return std::nullopt; }
};

// The focused-element copy of the system-wide element.
struct FocusedElementCopy {
  bool system_wide_created = true;          // false: the system-wide element could not be made
  std::int32_t error = 0;                   // the accessibility error code of the copy (0: success)
  std::shared_ptr<AccessibilityElement> element{};  // null: no element was handed back
};

// The application whose window is active, as the accessibility service knows it.
struct AccessibleApplication {
  std::int32_t process_id = 0;
  std::string name;                          // the application's accessible name
  std::optional<std::string> window_title{};  // the active window's accessible name
};

// Synchronous, thread-safe. Without the Accessibility permission the copy fails with the
// system's error code (AXError -25211, "API disabled").
class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Copies "AXFocusedUIElement" of the system-wide element. An error on a machine without
  // the service ("Accessibility is unsupported on Linux"), and on Linux where no
  // accessibility bus answers within the bound. An element with the role "AXWindow" is an
  // active window in which nothing has the focus.
  [[nodiscard]] virtual base::Result<FocusedElementCopy> copy_focused_element() = 0;
  // The application whose window is active, where the service names one (the Linux
  // accessibility bus); none when no application on it has an active window. An error
  // where the service has no such answer or did not answer.
  [[nodiscard]] virtual base::Result<std::optional<AccessibleApplication>> frontmost_application() {
    return base::fail("The frontmost application is unknown to accessibility");
  }
  // Whether the service answers now, and what it is (for the start-up report): the text
  // says what serves the focused element, or why nothing does.
  [[nodiscard]] virtual base::Result<std::string> availability() { return std::string("accessibility"); }
};

[[nodiscard]] std::shared_ptr<Accessibility> system_accessibility();

// The session's accessibility bus (AT-SPI 2, found through "org.a11y.Bus" on the session
// bus at the first question, and again after a failed attempt once `retry_after` has
// passed; the making of the connection has `bound` too). Every question answers within
// `bound`; after a question that timed out, the bus is taken as wedged and questions fail
// at once for `retry_after`.
struct AccessibilityBusOptions {
  std::chrono::milliseconds bound{300};
  std::chrono::milliseconds retry_after{2000};
};
[[nodiscard]] std::shared_ptr<Accessibility> open_accessibility_bus(AccessibilityBusOptions options = {});

}  // namespace platform
