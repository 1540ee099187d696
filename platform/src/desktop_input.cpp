// This machine's desktop input families: Linux offers no accessibility focus, clipboard
// backend or HID event tap here; the URL opener runs xdg-open.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/process/command.h"
#include "base/process/run.h"
#include "base/text.h"
#include "platform/clipboard.h"
#include "platform/desktop_focus.h"
#include "platform/key_events.h"
#include "platform/url_opener.h"
#include "wayland/installed.h"
#include "x11/installed.h"

namespace platform {

FocusError unsupported_focus_error(std::string_view platform_name) {
  return FocusError{true, "Desktop app focus is unsupported on " + std::string(platform_name)};
}

std::string DesktopAppIdentity::label() const {
  auto first = [](const std::vector<std::string>& list) -> std::optional<std::string> {
    if (list.empty() || base::text::is_blank(list.front())) return std::nullopt;
    return std::string(base::text::trim(list.front()));
  };
  if (!base::text::is_blank(display_name)) return std::string(base::text::trim(display_name));
  for (const auto* list : {&macos_bundle_ids, &macos_app_names, &windows_exes, &windows_app_user_model_ids}) {
    if (auto v = first(*list)) return *v;
  }
  return "Target app";
}

std::optional<std::string> ClipboardContent::text() const {
  for (const auto& item : items) {
    if (item.type == kClipboardTextType) return item.data;
  }
  return std::nullopt;
}

ClipboardContent ClipboardContent::of_text(std::string_view text) {
  return ClipboardContent{{ClipboardItem{std::string(kClipboardTextType), std::string(text)}}};
}

namespace {

constexpr std::string_view kPlatformName = "Linux";

class LinuxDesktopFocus final : public DesktopFocus {
 public:
  FocusResult<FocusedApp> current_app() override { return std::unexpected(unsupported_focus_error(kPlatformName)); }
  FocusResult<FocusedApp> current_app_excluding_current_process() override {
    return std::unexpected(unsupported_focus_error(kPlatformName));
  }
  FocusResult<TextInputFocusSnapshot> current_text_input_focus() override {
    return std::unexpected(unsupported_focus_error(kPlatformName));
  }
  FocusResult<TextInputFocusSnapshot> current_text_input_focus_with_value() override {
    return std::unexpected(unsupported_focus_error(kPlatformName));
  }
  FocusResult<TextSelectionSnapshot> current_text_selection() override {
    return std::unexpected(unsupported_focus_error(kPlatformName));
  }
  FocusResult<FocusOutcome> activate_app(const DesktopAppIdentity&) override {
    return std::unexpected(unsupported_focus_error(kPlatformName));
  }
  FocusResult<FocusOutcome> frontmost_matches(const DesktopAppIdentity&) override {
    return std::unexpected(unsupported_focus_error(kPlatformName));
  }
  std::uint32_t current_process_id() const override { return static_cast<std::uint32_t>(::getpid()); }
};

// Without a backend; a Wayland session's reason names the protocol its compositor lacks.
class LinuxClipboard final : public Clipboard {
 public:
  explicit LinuxClipboard(std::optional<std::string> reason)
      : message_(reason ? std::move(*reason) : "Clipboard is unsupported on Linux") {}
  base::Result<ClipboardContent> read() override { return base::fail(message_); }
  base::Status write_text(std::string_view) override { return base::fail(message_); }
  base::Status restore(const ClipboardContent&) override { return base::fail(message_); }

 private:
  std::string message_;
};

class LinuxKeyEventPoster final : public KeyEventPoster {
 public:
  std::optional<std::size_t> post_each(std::span<const KeyEvent>) override { return 0; }
  std::optional<std::size_t> post_all_or_none(std::span<const KeyEvent>) override { return 0; }
  std::string failure_cause() const override { return "this desktop offers no way to post keys"; }
};

// Longer than any session: the opener's child is waited for, never timed out.
constexpr std::chrono::milliseconds kReapWithoutLimit = std::chrono::hours(24 * 365 * 100);

class XdgUrlOpener final : public UrlOpener {
 public:
  base::Status open_url(std::string_view url) override {
    auto env = base::process::Environment::inherit();
    const char* path = std::getenv("PATH");
    auto program = base::process::find_executable("xdg-open", path ? path : "");
    if (!program) return base::fail("open url", "xdg-open is not available");
    base::process::Command command{.program = program->string(), .args = {std::string(url)}, .working_dir = {},
                                   .env = env, .input = {}};
    // Left to run and never killed: xdg-open's generic path waits on the browser it
    // starts, so a time limit would kill what it opened. Its exit is reaped here, however
    // long it takes.
    std::thread([command = std::move(command)] {
      (void)base::process::run(command, {.timeout = kReapWithoutLimit});
    }).detach();
    return {};
  }
};

}  // namespace

// The Wayland services the start chose (platform/wayland/desktop.h), then the X11 ones
// (platform/x11/desktop.h), else the failures. The frontmost window never comes from the
// X server of a Wayland session: it knows only its own X11 windows, so it would name one
// of them while a Wayland window has the focus.
std::shared_ptr<DesktopFocus> system_desktop_focus() {
  if (const auto* wayland = wayland::detail::installed_wayland_desktop()) {
    return wayland->focus ? wayland->focus : std::make_shared<LinuxDesktopFocus>();
  }
  if (const auto* x11 = x11::detail::installed_x11_desktop()) return x11->focus;
  return std::make_shared<LinuxDesktopFocus>();
}
std::shared_ptr<Clipboard> system_clipboard() {
  if (const auto* wayland = wayland::detail::installed_wayland_desktop(); wayland && wayland->clipboard) {
    return wayland->clipboard;
  }
  if (const auto* x11 = x11::detail::installed_x11_desktop()) return x11->clipboard;
  return std::make_shared<LinuxClipboard>(wayland::detail::wayland_unavailable(wayland::kClipboardFamily));
}
std::shared_ptr<KeyEventPoster> system_key_event_poster() {
  if (const auto* wayland = wayland::detail::installed_wayland_desktop(); wayland && wayland->keys) return wayland->keys;
  if (const auto* x11 = x11::detail::installed_x11_desktop()) return x11->keys;
  return std::make_shared<LinuxKeyEventPoster>();
}
std::shared_ptr<UrlOpener> system_url_opener() { return std::make_shared<XdgUrlOpener>(); }

}  // namespace platform
