// The loopback window host: a window registry whose windows are pages connected over the
// loopback API. A window exists once the application creates it; a page (a browser tab,
// an editor extension, a script) that connects under its label becomes its page and from
// then on receives its events and its window changes as JSON text frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/displays.h"
#include "platform/windows.h"

namespace app_lib::window_host {

// One frame to a page: a text message, a binary message right after its text header
// (nothing goes between the two), or the end of the connection with a close reason.
struct PageFrame {
  enum class Kind { text, binary, close };
  Kind kind = Kind::text;
  std::string data;
  std::string header;  // binary: the text message sent just before
  // The event a text frame carries when that event supersedes itself (the newest level
  // says all), so that a page that falls behind may lose the older ones; empty otherwise.
  std::string supersedes{};
};

// Whether the newest of an event says all its older ones said ("voice-input-level").
[[nodiscard]] bool is_superseding_event(std::string_view event) noexcept;

// The sending side of one page's connection. send() never blocks and may be called from
// any thread; frames go out in the order they were sent.
class PageLink {
 public:
  virtual ~PageLink() = default;
  virtual void send(PageFrame frame) = 0;
};

inline constexpr std::string_view kReplacedReason = "replaced by a newer page";

// "window <label> has no page connected".
[[nodiscard]] std::string no_page_connected(std::string_view label);

// The registry. Thread-safe; no call waits for a page. Visibility and focus are what the
// application last set; positions and sizes are kept per label. Monitors and the cursor
// come from `displays` (null: their failures).
class PageWindows final : public platform::Windows {
 public:
  explicit PageWindows(std::shared_ptr<platform::Displays> displays);
  ~PageWindows() override;

  [[nodiscard]] base::Status create(std::string_view label, const platform::WindowOptions& options) override;
  [[nodiscard]] bool exists(std::string_view label) const override;
  [[nodiscard]] std::vector<std::string> labels() const override;
  [[nodiscard]] base::Status show(std::string_view label) override;
  [[nodiscard]] base::Status hide(std::string_view label) override;
  [[nodiscard]] base::Status focus(std::string_view label) override;
  [[nodiscard]] base::Status destroy(std::string_view label) override;
  [[nodiscard]] base::Result<bool> is_visible(std::string_view label) const override;
  [[nodiscard]] base::Result<bool> is_focused(std::string_view label) const override;
  [[nodiscard]] base::Result<platform::PhysicalPosition> position(std::string_view label) const override;
  [[nodiscard]] base::Status set_position(std::string_view label, platform::PhysicalPosition position) override;
  [[nodiscard]] base::Result<platform::PhysicalSize> size(std::string_view label) const override;
  [[nodiscard]] base::Status set_size(std::string_view label, platform::PhysicalSize size) override;
  [[nodiscard]] base::Status set_logical_size(std::string_view label, platform::LogicalSize size) override;
  [[nodiscard]] base::Status center(std::string_view label) override;
  [[nodiscard]] base::Result<double> scale_factor(std::string_view label) const override;
  // The frame in points with the origin at the bottom-left of the primary display (its
  // height from the displays; 0 without them).
  [[nodiscard]] base::Result<platform::NativeFrame> native_frame(std::string_view label) const override;
  [[nodiscard]] base::Status set_native_frame(std::string_view label, platform::NativeFrame frame, bool display,
                                              bool animate) override;
  [[nodiscard]] base::Status order_front(std::string_view label) override;
  [[nodiscard]] base::Status set_panel_properties(std::string_view label,
                                                  const platform::PanelProperties& properties) override;
  [[nodiscard]] base::Status set_ignore_cursor_events(std::string_view label, bool ignore) override;
  void set_close_handler(platform::CloseHandler handler) override;
  [[nodiscard]] base::Result<std::vector<platform::Monitor>> available_monitors() const override;
  [[nodiscard]] base::Result<std::optional<platform::Monitor>> primary_monitor() const override;
  [[nodiscard]] base::Result<platform::PhysicalPosition> cursor_position() const override;
  // To a window without a page: "window <label> has no page connected".
  [[nodiscard]] base::Status emit_to(std::string_view label, std::string_view event,
                                     std::string_view payload) override;
  // Reaches the windows that have a page; the others are skipped.
  [[nodiscard]] base::Status emit_all(std::string_view event, std::string_view payload) override;

  // Makes `page` the page of `label` and sends it the window's state; an earlier page of
  // the label is sent its close with "replaced by a newer page". The id names this page
  // for detach_page. Fails with "window not found: <label>".
  [[nodiscard]] base::Result<std::uint64_t> attach_page(std::string_view label, std::shared_ptr<PageLink> page);
  // Forgets the page `id` of `label` (nothing when another page took over since).
  void detach_page(std::string_view label, std::uint64_t id);
  [[nodiscard]] bool has_page(std::string_view label) const;
  // The page `id` is still the one attached to `label`.
  [[nodiscard]] bool has_page(std::string_view label, std::uint64_t id) const;
  // A page has connected for `label` since the window was created (it may have left).
  [[nodiscard]] bool had_page(std::string_view label) const;
  // Shown, as the application last set it, with a page connected: someone can see it.
  [[nodiscard]] bool is_viewed(std::string_view label) const;
  // Called outside the registry's lock after a window's shown state or its page changed
  // (also on destroy), with its label. Listeners stay installed.
  void on_view_change(std::function<void(std::string_view label)> listener);
  // The user asked to close the window: the close handler decides (none: destroyed).
  [[nodiscard]] base::Status request_close(std::string_view label);

  // Command calls made by pages and not yet answered, over all pages.
  void call_started() noexcept { pending_calls_.fetch_add(1); }
  void call_ended() noexcept { pending_calls_.fetch_sub(1); }
  [[nodiscard]] std::size_t pending_calls() const noexcept { return pending_calls_.load(); }

 private:
  struct Window;
  Window* find(std::string_view label) const;
  // Applies `change` to the window under the lock and sends the page what it returns;
  // then tells the view listeners when `view` is set.
  base::Status apply(std::string_view label, const std::function<std::string(Window&)>& change, bool view = false);
  void notify(std::string_view label);

  std::shared_ptr<platform::Displays> displays_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Window>> windows_;  // creation order
  platform::CloseHandler close_handler_;
  std::vector<std::shared_ptr<std::function<void(std::string_view)>>> listeners_;
  std::uint64_t next_page_id_ = 1;
  std::atomic<std::size_t> pending_calls_{0};
};

}  // namespace app_lib::window_host
