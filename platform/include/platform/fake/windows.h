// An in-memory window registry for tests: it keeps every window's
// state, records every emitted event, and lets tests act as the user and the displays.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows.h"

namespace platform::fake {

// One emitted event as the fake saw it. `target` is the label for `emit_to`, none for
// `emit_all`; `delivered_to` lists the windows that received it.
struct EmittedEvent {
  std::optional<std::string> target;
  std::string event;
  std::string payload;
  std::vector<std::string> delivered_to;
  friend bool operator==(const EmittedEvent&, const EmittedEvent&) = default;
};

// The state the fake keeps per window.
struct WindowState {
  std::string label;
  WindowOptions options;
  bool visible = false;
  bool focused = false;
  PhysicalPosition position;
  PhysicalSize size;
  std::optional<PanelProperties> panel;  // set once made a panel
  int order_front_calls = 0;
  bool ignores_cursor_events = false;
  int frame_sets = 0;  // set_native_frame, set_position, set_size and set_logical_size calls
};

// A working window registry without a window system. New windows sit on the display
// holding their position (else the primary display; one 1920x1080 display at scale 1 by
// default). Thread-safe; the close handler and nothing else runs on the caller's thread,
// outside the registry lock.
class FakeWindows final : public Windows {
 public:
  FakeWindows();

  [[nodiscard]] base::Status create(std::string_view label, const WindowOptions& options) override;
  [[nodiscard]] bool exists(std::string_view label) const override;
  [[nodiscard]] std::vector<std::string> labels() const override;
  [[nodiscard]] base::Status show(std::string_view label) override;
  [[nodiscard]] base::Status hide(std::string_view label) override;
  [[nodiscard]] base::Status focus(std::string_view label) override;
  [[nodiscard]] base::Status destroy(std::string_view label) override;
  [[nodiscard]] base::Result<bool> is_visible(std::string_view label) const override;
  [[nodiscard]] base::Result<bool> is_focused(std::string_view label) const override;
  [[nodiscard]] base::Result<PhysicalPosition> position(std::string_view label) const override;
  [[nodiscard]] base::Status set_position(std::string_view label, PhysicalPosition position) override;
  [[nodiscard]] base::Result<PhysicalSize> size(std::string_view label) const override;
  [[nodiscard]] base::Status set_size(std::string_view label, PhysicalSize size) override;
  [[nodiscard]] base::Status set_logical_size(std::string_view label, LogicalSize size) override;
  [[nodiscard]] base::Status center(std::string_view label) override;
  [[nodiscard]] base::Result<double> scale_factor(std::string_view label) const override;
  // The native frame follows the window's physical geometry on the display it sits on:
  // points are pixels / that display's scale, y measured up from the bottom of the primary
  // display.
  [[nodiscard]] base::Result<NativeFrame> native_frame(std::string_view label) const override;
  [[nodiscard]] base::Status set_native_frame(std::string_view label, NativeFrame frame, bool display,
                                              bool animate) override;
  [[nodiscard]] base::Status order_front(std::string_view label) override;
  [[nodiscard]] base::Status set_panel_properties(std::string_view label, const PanelProperties& properties) override;
  // Works without native windows too (a plain web-view window can pass clicks through).
  [[nodiscard]] base::Status set_ignore_cursor_events(std::string_view label, bool ignore) override;
  void set_close_handler(CloseHandler handler) override;
  [[nodiscard]] base::Result<std::vector<Monitor>> available_monitors() const override;
  [[nodiscard]] base::Result<std::optional<Monitor>> primary_monitor() const override;
  [[nodiscard]] base::Result<PhysicalPosition> cursor_position() const override;
  [[nodiscard]] base::Status emit_to(std::string_view label, std::string_view event,
                                     std::string_view payload) override;
  [[nodiscard]] base::Status emit_all(std::string_view event, std::string_view payload) override;

  // Acts as the user clicking the close button: asks the close handler and hides or
  // destroys the window. Returns what was done.
  [[nodiscard]] base::Result<CloseAction> user_close(std::string_view label);

  // Scripts the displays (the first is the primary one; empty: no display) and the pointer.
  void set_monitors(std::vector<Monitor> monitors);
  void set_cursor_position(PhysicalPosition position);
  // Makes the display queries fail with `error` (none: answer again).
  void fail_monitor_queries(std::optional<std::string> error);
  // How often the pointer was asked for (cursor_position calls).
  [[nodiscard]] std::size_t cursor_queries() const;
  // Without native windows the four native operations answer "unsupported", as a
  // backend with plain windows does (on by default).
  void set_native_windows(bool available);
  // Makes window creation fail with `error` (none: succeed again).
  void fail_creates(std::optional<std::string> error);
  // Makes every later emit fail with `error` (none: succeed again); failed emits are not recorded.
  void fail_emits(std::optional<std::string> error);

  // Every successful emit so far, in order; `take_emitted` also clears the record.
  [[nodiscard]] std::vector<EmittedEvent> emitted() const;
  [[nodiscard]] std::vector<EmittedEvent> take_emitted();
  // The state of one window, none when it does not exist.
  [[nodiscard]] std::optional<WindowState> state(std::string_view label) const;

 private:
  WindowState* find(std::string_view label);
  const WindowState* find(std::string_view label) const;
  double scale_at(PhysicalPosition position) const;
  Monitor monitor_at(PhysicalPosition position) const;

  mutable std::mutex mutex_;
  std::vector<WindowState> windows_;
  std::vector<Monitor> monitors_;
  PhysicalPosition cursor_;
  mutable std::size_t cursor_queries_ = 0;
  std::optional<std::string> monitor_error_;
  std::optional<std::string> emit_error_;
  std::optional<std::string> create_error_;
  bool native_ = true;
  std::vector<EmittedEvent> emitted_;
  CloseHandler close_handler_;
};

}  // namespace platform::fake
