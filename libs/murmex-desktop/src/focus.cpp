// The focus operations over the window list, the workspace, accessibility, the clipboard
// and key posting.
#include "murmex_desktop/focus.h"

#include <array>
#include <cstdint>
#include <string>

#include "base/runtime/clock.h"
#include "base/text.h"
#include "murmex_desktop/system_input.h"
#include "platform/accessibility.h"
#include "platform/key_events.h"
#include "platform/window_list.h"
#include "platform/workspace.h"

namespace murmex_desktop::focus {

namespace errors {
namespace {
FocusError make(std::string message) { return FocusError{false, std::move(message)}; }
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}
}  // namespace

FocusError unsupported(std::string_view platform_name) { return platform::unsupported_focus_error(platform_name); }
FocusError unsupported_target(std::string_view target) {
  return make(cat({"Unsupported desktop app target: ", target}));
}
FocusError missing_identity(std::string_view platform_name, std::string_view target) {
  return make(cat({"Desktop app target ", target, " has no ", platform_name, " identity"}));
}
FocusError not_installed(std::string_view target, std::string_view identifier) {
  return make(cat({target, " is not installed (", identifier, ")"}));
}
FocusError not_running(std::string_view target, std::string_view identifier) {
  return make(cat({target, " is not running (", identifier, ")"}));
}
FocusError no_activatable_window(std::string_view target) { return make(cat({"No activatable window for ", target})); }
FocusError activation_failed(std::string_view target, std::string_view reason) {
  return make(cat({"Failed to activate ", target, ": ", reason}));
}
FocusError frontmost_mismatch(std::string_view expected, std::string_view actual) {
  return make(cat({"Frontmost app mismatch: expected ", expected, ", got ", actual}));
}
FocusError frontmost_unavailable() { return make("Current frontmost app is unavailable"); }
FocusError selection_unavailable(std::string_view reason) {
  return make(cat({"Selected text is unavailable: ", reason}));
}
FocusError no_selected_text() { return make("No selected text was captured"); }
}  // namespace errors

namespace {

constexpr std::string_view kFocusPlatform = "macOS";
constexpr std::array<std::string_view, 4> kTextRoles = {"AXTextArea", "AXComboBox", "AXSearchField", "AXTextField"};
constexpr std::string_view kSecureSubrole = "AXSecureTextField";
// The copy chord's modifier as the key grammar posts Command (Control on Linux); "C" is 8.
const std::uint16_t kCommandKey = app_lib::shortcut::system_input::modifier_keycode(app_lib::shortcut::system_input::SystemModifier::Cmd);
constexpr std::uint16_t kCKey = 8;
const std::uint64_t kCommandFlags = app_lib::shortcut::system_input::modifier_flags(app_lib::shortcut::system_input::SystemModifier::Cmd);

std::unexpected<FocusError> focus_failure(FocusError error) { return std::unexpected(std::move(error)); }

std::optional<std::uint32_t> positive_pid(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}


// The owner of the first layer-0 window front to back, skipping `skip`.
std::optional<std::int32_t> frontmost_window_process_id_excluding(const DesktopServices& s,
                                                                  std::optional<std::int32_t> skip) {
  auto windows = s.windows->on_screen_windows();
  if (!windows) return std::nullopt;
  for (const auto& entry : *windows) {
    if (!entry.is_description) continue;
    if (entry.layer && *entry.layer != 0) continue;
    if (!entry.owner_pid || *entry.owner_pid == 0 || entry.owner_pid == skip) continue;
    return *entry.owner_pid;
  }
  return std::nullopt;
}

FocusResult<FocusedApp> app_of_window_owner(const DesktopServices& s, std::int32_t pid) {
  auto app = s.workspace->running_application(pid);
  if (app && *app) return from_running_application(**app);
  // A window whose process has no running-application object: only what is known.
  return FocusedApp{.platform_name = std::string(kFocusPlatform), .process_id = positive_pid(pid)};
}

FocusResult<TextInputFocusSnapshot> text_input_focus(const DesktopServices& s, bool with_value) {
  auto app = current_app(s);
  if (!app) return focus_failure(app.error());
  return text_input_focus_of(std::move(*app), *s.accessibility, with_value);
}

std::string selection_sentinel(const DesktopServices& s) {
  const auto since_epoch = s.clock->system_now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return "__murmex_selected_text_sentinel_" + std::to_string(s.workspace->current_process_id()) + "_" +
         std::to_string(nanos < 0 ? 0 : nanos) + "__";
}

}  // namespace

FocusedApp from_running_application(const platform::RunningApplication& app) {
  return FocusedApp{.platform_name = std::string(kFocusPlatform),
                    .bundle_id = app.bundle_id,
                    .executable_path = std::nullopt,
                    .display_name = app.localized_name.value_or(""),
                    .process_id = positive_pid(app.process_id)};
}

FocusResult<FocusedApp> current_app(const DesktopServices& s) {
  if (auto owner = frontmost_window_process_id_excluding(s, std::nullopt)) return app_of_window_owner(s, *owner);
  auto front = s.workspace->frontmost_application();
  if (!front || !*front) return focus_failure(errors::frontmost_unavailable());
  return from_running_application(**front);
}

FocusResult<FocusedApp> current_app_excluding_current_process(const DesktopServices& s) {
  const std::int32_t own = s.workspace->current_process_id();
  if (auto owner = frontmost_window_process_id_excluding(s, own)) return app_of_window_owner(s, *owner);
  auto app = current_app(s);
  if (!app) return app;
  if (app->process_id && own > 0 && *app->process_id == static_cast<std::uint32_t>(own)) {
    return focus_failure(errors::frontmost_unavailable());
  }
  return app;
}

FocusResult<TextInputFocusSnapshot> current_text_input_focus(const DesktopServices& s) {
  return text_input_focus(s, false);
}

FocusResult<TextInputFocusSnapshot> current_text_input_focus_with_value(const DesktopServices& s) {
  return text_input_focus(s, true);
}

FocusResult<TextInputFocusSnapshot> text_input_focus_of(FocusedApp app, platform::Accessibility& accessibility,
                                                        bool with_value) {
  auto copied = accessibility.copy_focused_element();
  if (!copied) return focus_failure(errors::selection_unavailable(copied.error()));
  if (!copied->system_wide_created) return focus_failure(errors::selection_unavailable("access system accessibility element"));
  if (copied->error != 0 || !copied->element) {
    return focus_failure(errors::selection_unavailable("read focused accessibility element: AXError " +
                                              std::to_string(copied->error)));
  }
  auto& element = *copied->element;
  const auto element_pid = element.process_id();
  if (with_value) {
    const bool same = element_pid && *element_pid > 0 && app.process_id &&
                      static_cast<std::uint32_t>(*element_pid) == *app.process_id;
    if (!same) return focus_failure(errors::frontmost_unavailable());
  }
  TextInputFocusSnapshot snapshot;
  snapshot.role = element.string_attribute("AXRole");
  snapshot.subrole = element.string_attribute("AXSubrole");
  // A secure text field (a password) is not where dictated text goes, and its value is
  // never read.
  const bool secure = snapshot.subrole == std::optional<std::string>(kSecureSubrole);
  if (with_value && !secure) snapshot.value = element.string_attribute("AXValue");
  auto is_text_role = [](const std::optional<std::string>& v) {
    return v && std::find(kTextRoles.begin(), kTextRoles.end(), *v) != kTextRoles.end();
  };
  snapshot.focused = !secure && (element.is_attribute_settable("AXValue").value_or(false) ||
                                 is_text_role(snapshot.role) || is_text_role(snapshot.subrole));
  snapshot.process_id = app.process_id;  // the frontmost application's, as the app field
  snapshot.app = std::move(app);
  return snapshot;
}

FocusResult<TextSelectionSnapshot> current_text_selection(const DesktopServices& s) {
  auto app = current_app(s);
  if (!app) return focus_failure(app.error());
  const std::array<platform::KeyEvent, 4> copy = {{{kCommandKey, true, kCommandFlags},
                                                   {kCKey, true, kCommandFlags},
                                                   {kCKey, false, kCommandFlags},
                                                   {kCommandKey, false, 0}}};
  return copy_selection(s, std::move(*app), copy);
}

FocusResult<TextSelectionSnapshot> copy_selection(const DesktopServices& s, FocusedApp app,
                                                  std::span<const platform::KeyEvent> copy) {
  if (copy.empty()) return focus_failure(errors::no_selected_text());
  // The whole content is kept, not only its text: a copied image survives the capture.
  auto saved = s.clipboard->read();
  if (!saved) return focus_failure(errors::selection_unavailable(saved.error()));
  const std::string sentinel = selection_sentinel(s);
  if (auto written = s.clipboard->write_text(sentinel); !written) {
    // A failed write may already have emptied the clipboard: put the content back.
    if (auto restored = s.clipboard->restore(*saved); !restored) {
      return focus_failure(errors::selection_unavailable(restored.error()));
    }
    return focus_failure(errors::selection_unavailable(written.error()));
  }
  base::Result<platform::ClipboardContent> read = base::fail("create macOS copy selected text key event failed");
  if (!s.keys->post_each(copy)) {
    block_for(*s.clock, kCopySettle);
    read = s.clipboard->read();
  }
  if (auto restored = s.clipboard->restore(*saved); !restored) {
    return focus_failure(errors::selection_unavailable(restored.error()));
  }
  if (!read) return focus_failure(errors::selection_unavailable(read.error()));
  std::string text = read->text().value_or("");
  if (text == sentinel || base::text::is_blank(text)) return focus_failure(errors::no_selected_text());
  return TextSelectionSnapshot{std::move(text), std::move(app)};
}

FocusResult<std::optional<std::string>> clipboard_text(const DesktopServices& s) {
  auto content = s.clipboard->read();
  if (!content) return focus_failure(errors::selection_unavailable(content.error()));
  return content->text();
}

FocusResult<void> set_clipboard_text(const DesktopServices& s, std::string_view text) {
  if (auto written = s.clipboard->write_text(text); !written) {
    return focus_failure(errors::selection_unavailable(written.error()));
  }
  return {};
}

FocusResult<void> restore_clipboard_text(const DesktopServices& s, const std::optional<std::string>& saved) {
  if (saved) return set_clipboard_text(s, *saved);
  if (auto cleared = s.clipboard->restore(platform::ClipboardContent{}); !cleared) {
    return focus_failure(errors::selection_unavailable(cleared.error()));
  }
  return {};
}

}  // namespace murmex_desktop::focus
