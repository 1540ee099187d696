// The choice of desktop backends at start and their start-up entries.
#include "app_lib/desktop_backends.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "app_lib/run.h"
#include "app_lib/startup_service.h"
#include "murmex_desktop/desktop_focus.h"
#include "murmex_desktop/system_input.h"
#include "platform/accessibility.h"
#include "platform/displays.h"
#include "platform/portal/remote_desktop.h"
#include "platform/portal/screenshot.h"
#include "platform/unavailable_services.h"

namespace app_lib {

namespace {

namespace si = shortcut::system_input;
using startup_service::StartupServiceStatus;

constexpr std::string_view kEntryId = "global_shortcuts";
constexpr std::string_view kEntryLabel = "Global Shortcuts";
constexpr std::string_view kServicesEntryId = "desktop_services";
constexpr std::string_view kFocusedElementFamily = "focused element";
constexpr std::string_view kServicesEntryLabel = "Desktop Services";
constexpr std::string_view kCaptureFamily = "screen capture";
constexpr std::string_view kPortalSource = "desktop portal GlobalShortcuts";

base::Result<platform::x11::HotkeyChord> parse_hotkey(std::string_view text) {
  auto parsed = si::parse_system_shortcut(text);
  if (!parsed) return std::unexpected(parsed.error());
  platform::x11::HotkeyChord chord;
  for (auto m : parsed->modifiers) chord.modifiers.push_back(si::modifier_keycode(m));
  if (parsed->key) chord.key = si::keycode_of(*parsed->key);
  return chord;
}

// Registrations that fail with `reason` word for word (a portal that cannot bind names
// its own cause).
class RefusedShortcuts final : public platform::GlobalShortcuts {
 public:
  explicit RefusedShortcuts(std::string reason) : reason_(std::move(reason)) {}
  base::Status register_shortcut(std::string_view, platform::ShortcutHandler) override { return base::fail(reason_); }
  base::Status unregister_shortcut(std::string_view shortcut) override {
    return base::fail("shortcut " + std::string(shortcut) + " is not registered");
  }
  bool is_registered(std::string_view) const override { return false; }
  std::vector<std::string> registered() const override { return {}; }

 private:
  std::string reason_;
};

}  // namespace

// The "global_shortcuts" entry: the shortcuts' source and, on the portal, each bound
// shortcut with its trigger or its failure. Thread-safe; nothing is marked before the
// application is attached or after it is detached.
class GlobalShortcutsEntry {
 public:
  GlobalShortcutsEntry(bool ready, std::string source, bool portal)
      : ready_(ready), source_(std::move(source)), portal_(portal) {}

  void attach(const AppHandle& app) {
    std::lock_guard lock(mu_);
    app_ = app;
    mark_locked();
  }
  void detach() {
    std::lock_guard lock(mu_);
    app_.reset();
  }

  // A refused registration: on X11 the entry turns failed with the refusal and stays so.
  void refused(std::string_view shortcut, const std::string& error) {
    std::lock_guard lock(mu_);
    if (portal_) {
      shortcuts_[std::string(shortcut)] = Bound{false, error};
    } else {
      ready_ = false;
      source_ = error;
    }
    mark_locked();
  }
  void removed(std::string_view shortcut) {
    std::lock_guard lock(mu_);
    if (shortcuts_.erase(std::string(shortcut)) > 0) mark_locked();
  }
  void notice(const platform::portal::ShortcutNotice& notice) {
    using Kind = platform::portal::ShortcutNotice::Kind;
    std::lock_guard lock(mu_);
    if (notice.kind == Kind::closed) {
      // A session closed with its unregistration says nothing about the shortcuts left.
      if (!shortcuts_.contains(notice.shortcut)) return;
      shortcuts_[notice.shortcut] =
          Bound{false, notice.detail + "; it is bound again at the next change of the shortcuts or the next start"};
    } else {
      shortcuts_[notice.shortcut] = Bound{true, notice.detail};
    }
    mark_locked();
  }
  // A registration the portal bound, should its notice not have come yet.
  void bound(std::string_view shortcut, std::optional<std::string> trigger) {
    std::lock_guard lock(mu_);
    auto& entry = shortcuts_[std::string(shortcut)];
    if (!entry.ok || entry.detail.empty()) entry = Bound{true, trigger.value_or("")};
    mark_locked();
  }

 private:
  struct Bound {
    bool ok = true;
    std::string detail;  // the trigger, or the failure
  };

  void mark_locked() const {
    if (!app_) return;
    bool ok = ready_;
    std::string message = source_;
    std::string sep = ": ";
    for (const auto& [text, bound] : shortcuts_) {
      ok = ok && bound.ok;
      message += sep + text + (bound.ok ? (bound.detail.empty() ? "" : " as " + bound.detail) : ": " + bound.detail);
      sep = "; ";
    }
    startup_service::mark(*app_, kEntryId, kEntryLabel, ok ? StartupServiceStatus::ready : StartupServiceStatus::failed,
                          message);
  }

  mutable std::mutex mu_;
  std::optional<AppHandle> app_;
  bool ready_;
  std::string source_;
  bool portal_;
  std::map<std::string, Bound, std::less<>> shortcuts_;
};

// The "desktop_services" entry of a Wayland session: each family with what serves it,
// "ready" only when every one is served, "pending" while one still starts. Thread-safe.
class DesktopServicesEntry {
 public:
  explicit DesktopServicesEntry(std::vector<DesktopFamily> families) : families_(std::move(families)) {}
  void attach(const AppHandle& app) {
    std::lock_guard lock(mu_);
    app_ = app;
    mark_locked();
  }
  void detach() {
    std::lock_guard lock(mu_);
    app_.reset();
  }
  void update(DesktopFamily family, bool pending = false) {
    std::lock_guard lock(mu_);
    for (auto& f : families_) {
      if (f.name == family.name) f = std::move(family);
    }
    pending_ = pending;
    mark_locked();
  }
  [[nodiscard]] std::vector<DesktopFamily> families() const {
    std::lock_guard lock(mu_);
    return families_;
  }

 private:
  void mark_locked() const {
    if (!app_) return;
    bool all = true;
    std::string message;
    for (const auto& family : families_) {
      all = all && (family.served || !family.required);
      message += (message.empty() ? "" : "; ") + family.text;
    }
    const auto status = pending_ ? StartupServiceStatus::pending
                        : all    ? StartupServiceStatus::ready
                                 : StartupServiceStatus::failed;
    startup_service::mark(*app_, kServicesEntryId, kServicesEntryLabel, status, message);
  }

  mutable std::mutex mu_;
  std::optional<AppHandle> app_;
  std::vector<DesktopFamily> families_;
  bool pending_ = false;
};

namespace {

// Registrations pass through and report to the entry. On the portal, a new registration
// first binds again what a closed session let go (an unregistration binds nothing: it
// must not wait on the desktop's dialog).
class ReportingShortcuts final : public platform::GlobalShortcuts {
 public:
  ReportingShortcuts(std::shared_ptr<platform::GlobalShortcuts> inner,
                     std::shared_ptr<platform::portal::PortalGlobalShortcuts> portal,
                     std::shared_ptr<GlobalShortcutsEntry> entry)
      : inner_(std::move(inner)), portal_(std::move(portal)), entry_(std::move(entry)) {}

  base::Status register_shortcut(std::string_view shortcut, platform::ShortcutHandler handler) override {
    rebind_closed();
    auto registered = inner_->register_shortcut(shortcut, std::move(handler));
    if (!registered) {
      entry_->refused(shortcut, registered.error());
    } else if (portal_) {
      entry_->bound(shortcut, portal_->trigger(shortcut));
    }
    return registered;
  }
  base::Status unregister_shortcut(std::string_view shortcut) override {
    auto unregistered = inner_->unregister_shortcut(shortcut);
    if (unregistered) entry_->removed(shortcut);
    return unregistered;
  }
  bool is_registered(std::string_view shortcut) const override { return inner_->is_registered(shortcut); }
  std::vector<std::string> registered() const override { return inner_->registered(); }
  bool registration_waits_on_user() const override { return inner_->registration_waits_on_user(); }
  bool holds_keyboard() const override { return inner_->holds_keyboard(); }

 private:
  void rebind_closed() {
    if (!portal_) return;
    const auto texts = portal_->registered();
    if (std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return portal_->trigger(t).has_value(); })) {
      return;
    }
    const auto bound = portal_->rebind_closed();
    for (const auto& text : texts) {
      if (auto trigger = portal_->trigger(text)) {
        entry_->bound(text, std::move(trigger));
      } else if (!bound) {
        entry_->refused(text, bound.error());
      }
    }
  }

  std::shared_ptr<platform::GlobalShortcuts> inner_;
  std::shared_ptr<platform::portal::PortalGlobalShortcuts> portal_;
  std::shared_ptr<GlobalShortcutsEntry> entry_;
};

// The X11 session as before: its grabs, or the failure backends with the reason.
// `wayland_error`: why the compositor WAYLAND_DISPLAY names did not answer.
DesktopBackends choose_x11(const char* display, const char* wayland_display, const std::string& wayland_error = {}) {
  auto desktop = display && *display
                     ? platform::x11::open_desktop(
                           {.display = display, .parse_hotkey = parse_hotkey, .own_app_ids = murmex_desktop::own_app_ids()})
                     : base::Result<platform::x11::Desktop>(base::fail("no X display named (DISPLAY is not set)"));
  if (desktop) {
    auto message = "X11 display " + desktop->display_name;
    DesktopBackends out{desktop->shortcuts, desktop->key_state, true, false, message, std::move(*desktop)};
    out.entry = std::make_shared<GlobalShortcutsEntry>(true, std::move(message), false);
    return out;
  }
  auto reason = platform::x11::unavailable_reason(desktop.error(), wayland_display);
  if (!wayland_error.empty()) reason += "; " + wayland_error;
  auto shortcuts = std::make_shared<platform::UnavailableGlobalShortcuts>(reason);
  DesktopBackends out{shortcuts, std::make_shared<platform::UnavailableKeyState>(reason), false, false,
                      shortcuts->message()};
  out.entry = std::make_shared<GlobalShortcutsEntry>(false, out.message, false);
  return out;
}

// The RemoteDesktop portal's keyboard for a compositor without a virtual keyboard,
// started on a thread of its own at start: the desktop may show its consent dialog then
// (not in the middle of a paste), and the start does not wait for the user. Calls wait
// for the session's start (bounded by the portal's consent bound).
// The session X server's displays on a Wayland session: its monitors, but no pointer.
// XWayland sees the pointer only over X11 surfaces and reports a stale position
// elsewhere, so the pointer counts as unknown and follow-cursor takes the primary monitor.
class PointerlessDisplays final : public platform::Displays {
 public:
  explicit PointerlessDisplays(std::shared_ptr<platform::Displays> inner) : inner_(std::move(inner)) {}
  base::Result<std::vector<platform::Monitor>> monitors() const override { return inner_->monitors(); }
  base::Result<std::optional<platform::Monitor>> primary() const override { return inner_->primary(); }
  base::Result<platform::PhysicalPosition> cursor() const override {
    return base::fail("cursor position", "a Wayland session tells no client where the pointer is");
  }

 private:
  std::shared_ptr<platform::Displays> inner_;
};

class RemoteDesktopStart {
 public:
  using Done = std::function<void(const base::Result<platform::portal::RemoteDesktopKeyboard>&)>;
  static std::shared_ptr<RemoteDesktopStart> begin(platform::portal::RemoteDesktopOptions options, Done done) {
    auto start = std::make_shared<RemoteDesktopStart>();
    // Detached: a consent the user never answers must not hold up the program's exit.
    std::thread([start, options = std::move(options), done = std::move(done)] {
      auto opened = platform::portal::open_remote_desktop(options);
      if (done) done(opened);
      std::lock_guard lock(start->mu_);
      start->result_ = std::move(opened);
      start->cv_.notify_all();
    }).detach();
    return start;
  }
  const base::Result<platform::portal::RemoteDesktopKeyboard>& get() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Result<platform::portal::RemoteDesktopKeyboard>> result_;
};

class RemoteDesktopKeys final : public platform::KeyEventPoster {
 public:
  explicit RemoteDesktopKeys(std::shared_ptr<RemoteDesktopStart> start) : start_(std::move(start)) {}
  std::optional<std::size_t> post_each(std::span<const platform::KeyEvent> events) override {
    const auto& keyboard = start_->get();
    if (!keyboard) return events.empty() ? std::nullopt : std::optional<std::size_t>(0);
    return keyboard->keys->post_each(events);
  }
  std::optional<std::size_t> post_all_or_none(std::span<const platform::KeyEvent> events) override {
    const auto& keyboard = start_->get();
    if (!keyboard) return events.empty() ? std::nullopt : std::optional<std::size_t>(0);
    return keyboard->keys->post_all_or_none(events);
  }
  // Consent refused or the portal missing: its own words.
  std::string failure_cause() const override {
    const auto& keyboard = start_->get();
    return keyboard ? keyboard->keys->failure_cause() : keyboard.error();
  }

 private:
  std::shared_ptr<RemoteDesktopStart> start_;
};

// Every call fails with why the desktop serves no clipboard.
class FailingClipboard final : public platform::Clipboard {
 public:
  explicit FailingClipboard(std::string reason) : reason_(std::move(reason)) {}
  base::Result<platform::ClipboardContent> read() override { return base::fail(reason_); }
  base::Status write_text(std::string_view) override { return base::fail(reason_); }
  base::Status restore(const platform::ClipboardContent&) override { return base::fail(reason_); }

 private:
  std::string reason_;
};

// The session's clipboard through the Clipboard portal once the start gave one, else what
// served the clipboard before (the session's X server, or the failure).
class RemoteDesktopClipboard final : public platform::Clipboard {
 public:
  RemoteDesktopClipboard(std::shared_ptr<RemoteDesktopStart> start, std::shared_ptr<platform::Clipboard> fallback)
      : start_(std::move(start)), fallback_(std::move(fallback)) {}
  base::Result<platform::ClipboardContent> read() override { return inner().read(); }
  base::Result<std::optional<std::string>> read_text() override { return inner().read_text(); }
  base::Status write_text(std::string_view text) override { return inner().write_text(text); }
  base::Status restore(const platform::ClipboardContent& content) override { return inner().restore(content); }
  std::shared_ptr<platform::Clipboard> primary_selection() override { return inner().primary_selection(); }
  std::optional<bool> content_requested() override { return inner().content_requested(); }
  void paste_keys_going_out() override { inner().paste_keys_going_out(); }

 private:
  platform::Clipboard& inner() {
    const auto& session = start_->get();
    return session && session->clipboard ? *session->clipboard : *fallback_;
  }
  std::shared_ptr<RemoteDesktopStart> start_;
  std::shared_ptr<platform::Clipboard> fallback_;
};

class RemoteDesktopSynthesis final : public platform::InputSynthesis {
 public:
  explicit RemoteDesktopSynthesis(std::shared_ptr<RemoteDesktopStart> start) : start_(std::move(start)) {}
  base::Result<std::unique_ptr<platform::InputSynthesisSession>> open() override {
    const auto& keyboard = start_->get();
    if (!keyboard) return std::unexpected(keyboard.error());
    return keyboard->synthesis->open();
  }

 private:
  std::shared_ptr<RemoteDesktopStart> start_;
};

// Where the delivery's families come from on a Wayland session: the compositor's
// protocols (or a portal filled in), else the failure naming what is missing, with the
// session's X server named where it stands in (it reaches X11 windows only, so the
// family still counts as failed).
std::vector<DesktopFamily> wayland_families(const platform::wayland::Desktop& wayland,
                                            const platform::x11::Desktop* x11) {
  auto family = [&](std::string_view name, bool served, std::string_view what, bool x11_stands_in = true) {
    if (served) {
      return DesktopFamily{std::string(name), true,
                           std::string(name) + ": Wayland display " + wayland.display_name + " (" + std::string(what) +
                               ")"};
    }
    const auto it = wayland.unavailable.find(name);
    std::string why = it != wayland.unavailable.end() ? it->second : std::string(name) + ": not served";
    if (x11 && x11_stands_in) why += "; X11 display " + x11->display_name + " stands in for X11 windows only";
    return DesktopFamily{std::string(name), false, std::move(why)};
  };
  // The accessibility bus names the focused element, and the frontmost window where the
  // compositor lists no toplevels (GNOME).
  auto bus = platform::system_accessibility()->availability();
  std::vector<DesktopFamily> out{family(platform::wayland::kKeysFamily, wayland.keys != nullptr, "virtual keyboard"),
                                 family(platform::wayland::kClipboardFamily, wayland.clipboard != nullptr, "data control")};
  if (wayland.focus == nullptr && bus) {
    const std::string name(platform::wayland::kFocusFamily);
    out.push_back(DesktopFamily{name, true, name + ": " + *bus + " (its active window)"});
  } else {
    out.push_back(family(platform::wayland::kFocusFamily, wayland.focus != nullptr, "foreign toplevels", false));
  }
  out.push_back(DesktopFamily{std::string(kFocusedElementFamily), bus.has_value(),
                              std::string(kFocusedElementFamily) + ": " + (bus ? *bus : bus.error()), false});
  return out;
}

DesktopFamily portal_family(std::string_view name, std::string_view interface) {
  return DesktopFamily{std::string(name), true, std::string(name) + ": desktop portal " + std::string(interface)};
}

// The families no compositor protocol served that a portal may: screen capture through
// Screenshot, and key posting and typing through RemoteDesktop where the compositor
// offers no virtual keyboard (started in the background, the entry pending meanwhile).
void add_portal_families(DesktopBackends& out, const DesktopChoice& choice) {
  auto& wayland = *out.wayland_desktop;
  const auto* x11 = out.desktop ? &*out.desktop : nullptr;
  out.families = wayland_families(wayland, x11);
  if (auto shots = platform::portal::open_screenshots({})) {
    wayland.capture = *shots;
    out.families.push_back(portal_family(kCaptureFamily, "Screenshot"));
  } else {
    std::string why = shots.error();
    if (x11) why += "; X11 display " + x11->display_name + " stands in for X11 windows only";
    out.families.push_back(DesktopFamily{std::string(kCaptureFamily), false, std::move(why)});
  }
  out.services = std::make_shared<DesktopServicesEntry>(out.families);
  if (wayland.keys) return;
  const bool data_control = wayland.clipboard != nullptr;
  const std::string clipboard_missing =
      data_control ? std::string()
                   : (wayland.unavailable.contains(platform::wayland::kClipboardFamily)
                          ? wayland.unavailable.find(platform::wayland::kClipboardFamily)->second
                          : std::string(platform::wayland::kClipboardFamily));

  const std::string missing = wayland.unavailable.contains(platform::wayland::kKeysFamily)
                                  ? wayland.unavailable.find(platform::wayland::kKeysFamily)->second
                                  : std::string(platform::wayland::kKeysFamily);
  const std::string name(platform::wayland::kKeysFamily);
  out.services->update(DesktopFamily{name, false, name + ": desktop portal RemoteDesktop (starting; the desktop may "
                                                         "ask for consent once)"},
                       true);
  std::weak_ptr<DesktopServicesEntry> services = out.services;
  platform::portal::RemoteDesktopOptions options;
  if (!choice.state_dir.empty()) options.restore_token_file = choice.state_dir / "remote-desktop.token";
  const std::string clipboard_name(platform::wayland::kClipboardFamily);
  auto start = RemoteDesktopStart::begin(
      std::move(options), [services, name, missing, data_control, clipboard_name, clipboard_missing](
                              const base::Result<platform::portal::RemoteDesktopKeyboard>& opened) {
        auto entry = services.lock();
        if (!entry) return;
        if (!data_control) {
          // Without data control the clipboard comes with the session, where the portal has it.
          if (opened && opened->clipboard) {
            entry->update(DesktopFamily{clipboard_name, true,
                                        clipboard_name + ": desktop portal Clipboard (remote desktop session)"});
          } else {
            entry->update(DesktopFamily{clipboard_name, false,
                                        clipboard_missing + "; " +
                                            (opened ? opened->clipboard_unavailable : opened.error())});
          }
        }
        entry->update(opened ? portal_family(name, "RemoteDesktop")
                             : DesktopFamily{name, false, missing + "; " + opened.error()});
      });
  // The session's keys from now on, XWayland's never: they would reach X11 windows only.
  wayland.keys = std::make_shared<RemoteDesktopKeys>(start);
  if (data_control) {
    wayland.keys = platform::wayland::announcing_key_presses(wayland.keys, wayland.clipboard);
  } else {
    std::shared_ptr<platform::Clipboard> before =
        x11 && x11->clipboard ? x11->clipboard
                              : std::make_shared<FailingClipboard>(clipboard_missing);
    wayland.clipboard = std::make_shared<RemoteDesktopClipboard>(start, std::move(before));
  }
  wayland.synthesis = std::make_shared<RemoteDesktopSynthesis>(start);
  out.families = out.services->families();
}

}  // namespace

DesktopBackends choose_desktop_backends(const DesktopChoice& choice) {
  if (!choice.wayland_display || !*choice.wayland_display) return choose_x11(choice.display, nullptr);
  auto wayland = platform::wayland::open_desktop(
      {.display = choice.wayland_display, .own_app_ids = murmex_desktop::own_app_ids()});
  if (!wayland) return choose_x11(choice.display, choice.wayland_display, wayland.error());

  DesktopBackends out;
  out.wayland = true;
  out.wayland_desktop = std::move(*wayland);
  // The session's X server (XWayland) serves what the Wayland side lacks; its key grabs
  // reach only X11 windows, so the shortcuts never come from it.
  if (choice.display && *choice.display) {
    if (auto x11 = platform::x11::open_desktop(
            {.display = choice.display, .parse_hotkey = parse_hotkey, .own_app_ids = murmex_desktop::own_app_ids()})) {
      out.desktop = std::move(*x11);
      if (out.desktop->displays) out.desktop->displays = std::make_shared<PointerlessDisplays>(out.desktop->displays);
    }
  }

  // The entry hears of the portal's notices from the start; it marks once attached.
  auto entry = std::make_shared<GlobalShortcutsEntry>(true, std::string(kPortalSource), true);
  std::weak_ptr<GlobalShortcutsEntry> weak = entry;
  auto portal = platform::portal::open_global_shortcuts(
      {.parse_hotkey = parse_hotkey,
       .describe = [](std::string_view shortcut) { return "Murmex: " + std::string(shortcut); },
       .observer = [weak](const platform::portal::ShortcutNotice& notice) {
         if (auto e = weak.lock()) e->notice(notice);
       }});
  if (portal) {
    out.portal = *portal;
    out.shortcuts = *portal;
    out.key_state = *portal;
    out.message = std::string(kPortalSource);
    out.entry = std::move(entry);
  } else {
    out.shortcuts = std::make_shared<RefusedShortcuts>(portal.error());
    out.key_state = std::make_shared<platform::UnavailableKeyState>(portal.error());
    out.message = portal.error();
    out.entry = std::make_shared<GlobalShortcutsEntry>(false, out.message, false);
  }
  add_portal_families(out, choice);
  return out;
}

DesktopBackends choose_desktop_backends(const char* display, const char* wayland_display) {
  return choose_desktop_backends(DesktopChoice{.display = display, .wayland_display = wayland_display});
}

void install_desktop_backends(const DesktopBackends& backends) {
  if (backends.desktop) platform::install_system_x11_desktop(*backends.desktop);
  if (backends.wayland_desktop) platform::install_system_wayland_desktop(*backends.wayland_desktop);
}

void register_global_shortcuts_entry(AppOptions& options, DesktopBackends& backends) {
  if (!backends.entry) backends.entry = std::make_shared<GlobalShortcutsEntry>(backends.x11, backends.message, false);
  auto entry = backends.entry;
  backends.shortcuts = std::make_shared<ReportingShortcuts>(backends.shortcuts, backends.portal, entry);
  options.modules.emplace_back([entry, services = backends.services](const AppHandle& handle) {
    entry->attach(handle);
    if (services) services->attach(handle);
    handle.state<ExitHooks>().add("global_shortcuts_entry", [entry, services](const AppHandle&) {
      entry->detach();
      if (services) services->detach();
    });
  });
}

}  // namespace app_lib
