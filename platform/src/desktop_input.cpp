// This machine's desktop input families: Linux offers no accessibility focus, clipboard
// backend or HID event tap here; the URL opener runs xdg-open.
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <thread>

#include "base/process/child.h"

#include "base/process/command.h"
#include "base/process/run.h"
#include "base/text.h"
#include "platform/clipboard.h"
#include "platform/desktop_focus.h"
#include "platform/key_events.h"
#include "platform/url_opener.h"
#include "wayland/installed.h"
#include "x11/installed.h"

extern "C" char** environ;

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

// A snapshot of this process's environment taken on the calling thread: the children
// start from it, so nothing reads the process's variables on another thread.
base::process::Environment environment_snapshot() {
  auto env = base::process::Environment::clean();
  for (const auto& entry : base::process::Environment::inherit().resolve(environ)) {
    const auto eq = entry.find('=');
    env.set(std::string_view(entry).substr(0, eq), std::string_view(entry).substr(eq + 1));
  }
  return env;
}

// The scheme of `url` in lower case ("codex" of "codex://..."), empty without one.
std::string url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (const char c : url.substr(0, colon)) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
    if (!ok) return {};
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return std::isalpha(static_cast<unsigned char>(scheme.front())) != 0 ? scheme : std::string{};
}

// xdg-open falls back to a browser ($BROWSER, x-www-browser, ...) or the file's type for
// these, so an unset scheme handler does not mean nothing opens them.
bool has_fallback_handler(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "file";
}

// Whether the desktop names no handler for `scheme`: true only when xdg-mime answered
// and its answer was empty. Without xdg-mime, or when it fails, xdg-open is left to tell.
bool desktop_names_no_handler(const std::string& scheme, const base::process::Environment& env,
                              std::string_view path) {
  const auto xdg_mime = base::process::find_executable("xdg-mime", path);
  if (!xdg_mime) return false;
  const base::process::Command query{.program = xdg_mime->string(),
                                     .args = {"query", "default", "x-scheme-handler/" + scheme},
                                     .working_dir = {}, .env = env, .input = {}};
  auto answer = base::process::run(query, {.timeout = kUrlOpenBound, .stdout_cap = 4096, .stderr_cap = 4096});
  if (!answer || !answer->status.success()) return false;
  return base::text::is_blank(answer->stdout_data);
}

// Waits for a child left running past the bound, however long it takes, reading what
// it writes so it never blocks on a full pipe. Its group is never killed: it may be the
// browser xdg-open started.
void reap_in_background(base::process::Child child) {
  std::thread([child = std::move(child)]() mutable {
    for (;;) {
      if (child.wait(std::chrono::seconds(1)) || child.exit_status()) return;
      while (true) {
        auto chunk = child.read_chunk(std::chrono::milliseconds(0));
        if (!chunk || !*chunk) break;
      }
    }
  }).detach();
}

class XdgUrlOpener final : public UrlOpener {
 public:
  base::Status open_url(std::string_view url) override {
    auto env = environment_snapshot();
    const std::string path = env.get("PATH", nullptr).value_or("");
    const std::string scheme = url_scheme(url);
    if (scheme.empty()) return base::fail("open url", "the URL has no scheme");
    if (!has_fallback_handler(scheme) && desktop_names_no_handler(scheme, env, path)) {
      return base::fail("open url", "no application handles " + scheme + ": links on this desktop");
    }
    auto program = base::process::find_executable("xdg-open", path);
    if (!program) return base::fail("open url", "xdg-open is not available");
    const base::process::Command command{.program = program->string(), .args = {std::string(url)},
                                         .working_dir = {}, .env = std::move(env), .input = {}};
    auto child = base::process::Child::start(command);
    if (!child) return base::fail("open url", child.error());
    child->close_stdin();
    // xdg-open's generic path waits on the browser it starts: past the bound the open
    // counts as done and the child is left to run.
    auto status = child->wait(kUrlOpenBound);
    if (!status && child->exit_status()) status = *child->exit_status();
    if (!status) {
      reap_in_background(std::move(*child));
      return {};
    }
    // An unknown status (another part of the program reaped it) cannot tell a failure.
    const bool known = status->code || status->signal;
    if (known && !status->success()) return base::fail("open url", "xdg-open failed (" + status->describe() + ")");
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
