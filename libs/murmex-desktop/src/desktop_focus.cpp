// The product's focus layer: the focus and activation operations over the families.
#include "murmex_desktop/desktop_focus.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "murmex_desktop/activation.h"
#include "base/text.h"
#include "murmex_desktop/focus.h"
#include "platform/accessibility.h"
#include "platform/desktop_entries.h"
#include "platform/workspace.h"
#include "platform/x11/terminals.h"

namespace murmex_desktop {
namespace {

class FamiliesDesktopFocus final : public platform::DesktopFocus {
 public:
  explicit FamiliesDesktopFocus(DesktopServices services) : s_(std::move(services)) {}

  platform::FocusResult<platform::FocusedApp> current_app() override { return focus::current_app(s_); }
  platform::FocusResult<platform::FocusedApp> current_app_excluding_current_process() override {
    return focus::current_app_excluding_current_process(s_);
  }
  platform::FocusResult<platform::TextInputFocusSnapshot> current_text_input_focus() override {
    return focus::current_text_input_focus(s_);
  }
  platform::FocusResult<platform::TextInputFocusSnapshot> current_text_input_focus_with_value() override {
    return focus::current_text_input_focus_with_value(s_);
  }
  platform::FocusResult<platform::TextSelectionSnapshot> current_text_selection() override {
    return focus::current_text_selection(s_);
  }
  platform::FocusResult<platform::FocusOutcome> activate_app(const platform::DesktopAppIdentity& identity) override {
    return activation::activate_app(s_, identity);
  }
  platform::FocusResult<platform::FocusOutcome> frontmost_matches(
      const platform::DesktopAppIdentity& identity) override {
    return activation::frontmost_matches(s_, identity);
  }
  std::uint32_t current_process_id() const override {
    return static_cast<std::uint32_t>(s_.workspace->current_process_id());
  }

 private:
  const DesktopServices s_;
};

// An accessibility that hands out one copy already made.
class CopiedAccessibility final : public platform::Accessibility {
 public:
  explicit CopiedAccessibility(platform::FocusedElementCopy copy) : copy_(std::move(copy)) {}
  base::Result<platform::FocusedElementCopy> copy_focused_element() override { return copy_; }

 private:
  platform::FocusedElementCopy copy_;
};

bool same_name(std::string_view a, std::string_view b) {
  a = base::text::trim(a);
  b = base::text::trim(b);
  return !a.empty() && base::text::equals_ignore_ascii_case(a, b);
}

// The desktop entry a process was started from, where its launcher said so
// (GIO_LAUNCHED_DESKTOP_FILE in its environment): its id.
std::optional<std::string> launched_desktop_id(std::uint32_t pid) {
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  constexpr std::string_view kVariable = "GIO_LAUNCHED_DESKTOP_FILE=";
  std::string entry;
  while (std::getline(environ, entry, '\0')) {
    if (!entry.starts_with(kVariable)) continue;
    auto id = std::filesystem::path(entry.substr(kVariable.size())).filename().string();
    if (id.ends_with(".desktop")) id.resize(id.size() - std::string_view(".desktop").size());
    if (id.empty()) return std::nullopt;
    return id;
  }
  return std::nullopt;
}

// Whether one of the names the platform gives the front application (the toplevel's app
// id, the X11 window's class) names the accessible application of process `pid`: its
// name on the bus, its executable's file name or the desktop entry it was started from,
// or (an app id is the name of the application's desktop entry: "org.gnome.gedit" for
// gedit) the program or the window class of the desktop entry by the front's name.
bool names_application(const platform::FocusedApp& app, platform::AccessibilityElement& element, std::uint32_t pid) {
  std::vector<std::string> fronts;
  for (const auto* name : {app.bundle_id ? &*app.bundle_id : nullptr, &app.display_name}) {
    if (name && !base::text::is_blank(*name)) fronts.emplace_back(base::text::trim(*name));
  }
  if (fronts.empty()) return false;
  std::vector<std::string> names;
  if (auto name = element.application_name()) names.push_back(std::move(*name));
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (!ec) names.push_back(exe.filename().string());
  if (auto launched = launched_desktop_id(pid)) names.push_back(std::move(*launched));
  const auto named = [&](std::string_view candidate) {
    return std::ranges::any_of(names, [&](const std::string& n) { return same_name(candidate, n); });
  };
  if (std::ranges::any_of(fronts, named)) return true;
  const auto folders = platform::desktop_entry_folders();
  for (const auto& front : fronts) {
    const auto file = platform::find_desktop_entry(folders, front);
    if (!file) continue;
    const auto entry = platform::read_desktop_entry(*file);
    if (!entry) continue;
    if (entry->startup_wm_class && named(*entry->startup_wm_class)) return true;
    if (!entry->exec) continue;
    const auto words = platform::exec_arguments(*entry->exec);
    if (words && !words->empty() && named(std::filesystem::path(words->front()).filename().string())) return true;
  }
  return false;
}

// The platform's own focus (Linux: the X11 session's or the compositor's) with the
// focused element from accessibility (Linux: the accessibility bus) and the selected
// text read here, without a key sent anywhere: the selection of the frontmost
// application's focused element where accessibility tells it (an empty one is no
// selection), else the frontmost application's own selection where the platform keeps
// one (PRIMARY). Where the platform names no frontmost application (GNOME or KDE on
// Wayland), accessibility's active window does. Where accessibility does not answer, or
// the focused element is not the frontmost application's (an application that is not on
// the bus has the focus), the focused-input answers are the platform's own.
class PlatformDesktopFocus final : public platform::DesktopFocus {
 public:
  PlatformDesktopFocus(std::shared_ptr<platform::DesktopFocus> platform, DesktopServices services)
      : p_(std::move(platform)), s_(std::move(services)) {}

  platform::FocusResult<platform::FocusedApp> current_app() override {
    auto app = p_->current_app();
    if (app) return app;
    if (auto front = accessible_front()) return std::move(*front);
    return app;
  }
  // An application on the bus is this program's when it runs in this process or carries
  // one of this program's names (a helper process's window).
  platform::FocusResult<platform::FocusedApp> current_app_excluding_current_process() override {
    auto app = p_->current_app_excluding_current_process();
    if (app || p_->current_app()) return app;
    auto front = accessible_front();
    if (front && front->process_id != p_->current_process_id() && !is_own_app_id(front->display_name)) {
      return std::move(*front);
    }
    return app;
  }
  platform::FocusResult<platform::TextInputFocusSnapshot> current_text_input_focus() override {
    return text_input_focus(false);
  }
  platform::FocusResult<platform::TextInputFocusSnapshot> current_text_input_focus_with_value() override {
    return text_input_focus(true);
  }
  // No copy keys: in a terminal (an editor's integrated one, or any the chord table does
  // not know) a copy chord reaches the program running there as an interrupt, and with
  // nothing selected an editor copies its current line.
  platform::FocusResult<platform::TextSelectionSnapshot> current_text_selection() override {
    auto app = current_app();
    if (!app) return std::unexpected(app.error());
    // The focused text's own selection decides where the bus tells it: a browser keeps
    // owning PRIMARY after its highlight is gone.
    if (auto told = accessible_selection(*app)) {
      if (base::text::is_blank(*told)) return std::unexpected(focus::errors::no_selected_text());
      return platform::TextSelectionSnapshot{std::move(*told), std::move(*app)};
    }
    auto own = p_->frontmost_selection_text();
    if (!own) return std::unexpected(own.error());
    if (*own && !base::text::is_blank(**own)) return platform::TextSelectionSnapshot{std::move(**own), std::move(*app)};
    return std::unexpected(focus::errors::no_selected_text());
  }
  platform::FocusResult<platform::FocusOutcome> activate_app(const platform::DesktopAppIdentity& identity) override {
    return p_->activate_app(identity);
  }
  platform::FocusResult<platform::FocusOutcome> frontmost_matches(
      const platform::DesktopAppIdentity& identity) override {
    return p_->frontmost_matches(identity);
  }
  std::uint32_t current_process_id() const override { return p_->current_process_id(); }
  platform::FocusResult<platform::FocusOutcome> activate_terminal_window(std::optional<std::uint32_t> process_id,
                                                                         const std::optional<std::string>& tty) override {
    return p_->activate_terminal_window(process_id, tty);
  }

 private:
  platform::FocusResult<platform::TextInputFocusSnapshot> platform_text_input(bool with_value) {
    return with_value ? p_->current_text_input_focus_with_value() : p_->current_text_input_focus();
  }

  platform::FocusResult<platform::TextInputFocusSnapshot> text_input_focus(bool with_value) {
    if (!s_.accessibility) return platform_text_input(with_value);
    auto app = current_app();
    if (!app) return platform_text_input(with_value);
    // A field of this program's helper window in front is none of the user's inputs.
    if (own_front(*app)) return platform_text_input(with_value);
    auto copied = s_.accessibility->copy_focused_element();
    if (!copied || copied->error != 0 || !copied->element) return platform_text_input(with_value);
    const auto element_pid = copied->element->process_id();
    if (!element_pid || *element_pid <= 0) return platform_text_input(with_value);
    const auto pid = static_cast<std::uint32_t>(*element_pid);
    if (!is_front_element(*app, *copied->element, pid)) return platform_text_input(with_value);
    if (!app->process_id) app->process_id = pid;
    CopiedAccessibility once(std::move(*copied));
    return focus::text_input_focus_of(std::move(*app), once, with_value);
  }

  // The selection of the focused element as the bus tells it, where that element is the
  // frontmost application's (`app` takes the element's process where the platform names
  // none); none where the bus tells nothing of it.
  std::optional<std::string> accessible_selection(platform::FocusedApp& app) {
    if (!s_.accessibility || own_front(app)) return std::nullopt;
    auto copied = s_.accessibility->copy_focused_element();
    if (!copied || copied->error != 0 || !copied->element) return std::nullopt;
    const auto element_pid = copied->element->process_id();
    if (!element_pid || *element_pid <= 0) return std::nullopt;
    const auto pid = static_cast<std::uint32_t>(*element_pid);
    if (!is_front_element(app, *copied->element, pid)) return std::nullopt;
    auto selected = copied->element->selected_text();
    if (selected && !app.process_id) app.process_id = pid;
    return selected;
  }

  // Whether the bus's focused element (of process `pid`) belongs to the application in
  // front. The bus names the element that reported the focus last, in whichever
  // application: with one that is not on the bus in front (a terminal), that is an element
  // of a window behind it. Where the platform names the front's process, it is the
  // element's; where it names none (a compositor's toplevel, an X11 window without its
  // process), one of the front's names (the toplevel's app id, the window's class) names
  // the element's application.
  static bool is_front_element(const platform::FocusedApp& app, platform::AccessibilityElement& element,
                               std::uint32_t pid) {
    if (app.process_id) return *app.process_id == pid;
    return names_application(app, element, pid);
  }

  // Whether the frontmost application is one of this program's helpers: the platform
  // leaves it out of the frontmost application other than this program, or (where the
  // bus names the front) it carries one of this program's names.
  bool own_front(const platform::FocusedApp& app) {
    if (app.process_id && *app.process_id == p_->current_process_id()) return false;
    if (is_own_app_id(app.display_name) || (app.bundle_id && is_own_app_id(*app.bundle_id))) return true;
    return !p_->current_app_excluding_current_process() && p_->current_app();
  }

  // The application whose window is active on the accessibility bus, as a Linux
  // application: its executable from /proc, its paste chord by its name.
  std::optional<platform::FocusedApp> accessible_front() {
    if (!s_.accessibility) return std::nullopt;
    auto front = s_.accessibility->frontmost_application();
    if (!front || !*front || (*front)->process_id <= 0) return std::nullopt;
    platform::FocusedApp app{.platform_name = "Linux",
                             .display_name = (*front)->name,
                             .process_id = static_cast<std::uint32_t>((*front)->process_id),
                             .window_title = (*front)->window_title};
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string((*front)->process_id) + "/exe", ec);
    if (!ec) app.executable_path = exe.string();
    auto chords = platform::x11::chords_for_app_id((*front)->name);
    app.paste_chord = platform::PasteChord{std::move(chords.paste), chords.paste_takes_primary};
    return app;
  }

  const std::shared_ptr<platform::DesktopFocus> p_;
  const DesktopServices s_;
};

#if defined(__linux__)
constexpr bool kFamiliesServeFocus = false;
#else
constexpr bool kFamiliesServeFocus = true;
#endif

}  // namespace

const std::vector<std::string>& own_app_ids() {
  static const std::vector<std::string> ids{"murmex", "com.murmex.app"};
  return ids;
}

bool is_own_app_id(std::string_view name) {
  const auto trimmed = base::text::trim(name);
  for (const auto& id : own_app_ids()) {
    if (base::text::equals_ignore_ascii_case(trimmed, id)) return true;
  }
  return false;
}

std::shared_ptr<platform::DesktopFocus> make_platform_desktop_focus(std::shared_ptr<platform::DesktopFocus> platform,
                                                                    DesktopServices services) {
  return std::make_shared<PlatformDesktopFocus>(std::move(platform), std::move(services));
}

std::shared_ptr<platform::DesktopFocus> make_desktop_focus(DesktopServices services) {
  return std::make_shared<FamiliesDesktopFocus>(std::move(services));
}

std::shared_ptr<platform::DesktopFocus> system_desktop_focus() {
  // Linux: the focus answer is the platform's with the focused element and the selection
  // from the accessibility bus, and PRIMARY where the bus tells no selection.
  if constexpr (!kFamiliesServeFocus) {
    return make_platform_desktop_focus(platform::system_desktop_focus(), system_desktop_services());
  }
  return make_desktop_focus(system_desktop_services());
}

}  // namespace murmex_desktop
