// The GlobalShortcuts portal: a session per registration (CreateSession, then
// BindShortcuts with its one shortcut), Activated and Deactivated as press and release,
// ShortcutsChanged as the trigger the user chose, and a closed session as the end of
// the registration with its held shortcut released.
#include "platform/portal/global_shortcuts.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "portal/client.h"
#include "x11/keys.h"
#include "x11/services.h"

namespace platform::portal {
namespace detail {
namespace {

constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

// macOS modifier key codes: each side, its twin on the other side, and the portal's word.
struct ModifierKey {
  std::uint16_t code;
  std::uint16_t twin;
  std::string_view word;
};
constexpr std::array<ModifierKey, 8> kModifierKeys{{
    {59, 62, "CTRL"}, {62, 59, "CTRL"}, {58, 61, "ALT"}, {61, 58, "ALT"},
    {56, 60, "SHIFT"}, {60, 56, "SHIFT"}, {55, 54, "LOGO"}, {54, 55, "LOGO"},
}};
constexpr std::array<std::string_view, 4> kModifierOrder{"CTRL", "ALT", "SHIFT", "LOGO"};

const ModifierKey* modifier_key(std::uint16_t code) {
  for (const auto& m : kModifierKeys) {
    if (m.code == code) return &m;
  }
  return nullptr;
}

// The session's keymap as xkbcommon compiles it from the keyboard names of the
// environment (XKB_DEFAULT_RULES, _MODEL, _LAYOUT, _VARIANT, _OPTIONS) or the system's
// defaults; null when it cannot be compiled. Compiled once.
xkb_keymap* session_keymap() {
  static xkb_keymap* const keymap = []() -> xkb_keymap* {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (context == nullptr) return nullptr;
    xkb_keymap* compiled = xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(context);
    return compiled;
  }();
  return keymap;
}

// The first keysym of a key's first level in the keymap's first layout.
std::optional<xkb_keysym_t> first_keysym(xkb_keymap* keymap, xkb_keycode_t code) {
  const xkb_keysym_t* syms = nullptr;
  if (xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms) <= 0 || syms[0] == XKB_KEY_NoSymbol) {
    return std::nullopt;
  }
  return syms[0];
}

// The keysym the desktop sees for a key: its own where the keymap has it on some key.
// F13 to F20 are rarely on a Linux keymap: xkeyboard-config's default gives their keys
// (the kernel's KEY_F13 to KEY_F20, 183 onwards; XKB codes are the kernel's plus 8)
// XF86Tools, XF86Launch5 to XF86Launch9, XF86AudioMicMute and so on, and the desktop
// binds the names its keymap gives. None when the keymap gives such a key nothing
// (F19's with the stock keymap): the desktop never sees it pressed.
std::optional<xkb_keysym_t> keymap_keysym(xkb_keysym_t sym) {
  constexpr xkb_keysym_t kF13 = XKB_KEY_F13;
  constexpr xkb_keysym_t kF20 = XKB_KEY_F20;
  constexpr xkb_keycode_t kF13Code = 183 + 8;
  if (sym < kF13 || sym > kF20) return sym;
  xkb_keymap* keymap = session_keymap();
  if (keymap == nullptr) return sym;
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
    if (first_keysym(keymap, code) == sym) return sym;
  }
  return first_keysym(keymap, kF13Code + (sym - kF13));
}

std::string keysym_text(xkb_keysym_t sym) {
  char name[64];
  if (xkb_keysym_get_name(sym, name, sizeof name) <= 0) return {};
  return name;
}

base::Result<std::string> keysym_name(std::uint16_t code) {
  const auto sym = x11::detail::keysym_of(code);
  if (!sym) return base::fail("key code " + std::to_string(code) + " has no keysym");
  const auto seen = keymap_keysym(*sym);
  if (!seen) {
    const std::string key = keysym_text(*sym);
    return base::fail(key + " cannot be bound on this desktop: its keyboard map gives the key no name, so the desktop "
                      "never sees it pressed; give the key a name in the desktop's keyboard settings, or put the "
                      "action on another key");
  }
  std::string name = keysym_text(*seen);
  if (name.empty()) return base::fail("keysym has no name");
  return name;
}

// A trigger on the key the desktop's own microphone mute listens to.
constexpr std::string_view kMicMuteKeysym = "XF86AudioMicMute";
constexpr std::string_view kMicMuteCaveat = " (the desktop may also mute the microphone on this key)";

bool on_mic_mute_key(std::string_view trigger) {
  const auto at = trigger.rfind('+');
  return trigger.substr(at == std::string_view::npos ? 0 : at + 1) == kMicMuteKeysym;
}

// One registration and its portal session.
struct Registration {
  std::string text{};
  std::vector<std::uint16_t> codes{};  // the chord's keys, each modifier with its twin
  ShortcutHandler handler{};
  std::string wanted_trigger{};
  std::string session{};  // empty while not bound
  std::optional<std::string> trigger{};
  bool active = false;
  bool binding = false;
};

class PortalShortcuts final : public PortalGlobalShortcuts {
 public:
  explicit PortalShortcuts(GlobalShortcutsOptions options) : options_(std::move(options)) {}
  ~PortalShortcuts() override {
    std::vector<std::string> sessions;
    {
      std::lock_guard lock(mu_);
      for (const auto& r : regs_) {
        if (!r.session.empty()) sessions.push_back(r.session);
      }
    }
    for (const auto& s : sessions) client_->close_session(s);
    client_.reset();
  }

  base::Status connect() {
    auto client = Client::open("portal-keys", nullptr);
    if (!client) return base::fail("global shortcuts", "connect to the session bus: " + client.error());
    client_ = std::move(*client);
    auto version = client_->interface_version(kShortcutsInterface, options_.call_bound);
    if (!version) {
      if (version.error() == "no such interface") {
        return base::fail("global shortcuts: the desktop portal offers no GlobalShortcuts interface on this desktop");
      }
      return base::fail("global shortcuts", "no desktop portal answers on the session bus: " + version.error());
    }
    client_->bus().add_match("type='signal',sender='" + std::string(kPortalName) + "',path='" + kPortalPath +
                                 "',interface='" + kShortcutsInterface + "'",
                             [this](sd_bus_message* m) { on_signal(m); });
    return {};
  }

  base::Status register_shortcut(std::string_view shortcut, ShortcutHandler handler) override {
    const std::string text(shortcut);
    const std::string step = "register shortcut " + text;
    if (!options_.parse_hotkey) return base::fail(step, "no hotkey parser");
    auto chord = options_.parse_hotkey(text);
    if (!chord) return base::fail(step, chord.error());
    auto trigger = shortcut_trigger(*chord);
    if (!trigger) return base::fail(step, trigger.error());
    Registration r{.text = text, .handler = std::move(handler), .wanted_trigger = std::move(*trigger)};
    auto add_code = [&](std::uint16_t code) {
      if (std::find(r.codes.begin(), r.codes.end(), code) == r.codes.end()) r.codes.push_back(code);
    };
    for (auto m : chord->modifiers) {
      add_code(m);
      if (const auto* key = modifier_key(m)) add_code(key->twin);
    }
    if (chord->key) add_code(*chord->key);
    r.binding = true;
    {
      std::lock_guard lock(mu_);
      if (find(text) != nullptr) return base::fail(step, "already registered");
      regs_.push_back(std::move(r));
    }
    auto bound = bind(text);
    std::lock_guard lock(mu_);
    Registration* reg = find(text);
    if (!bound) {
      if (reg != nullptr) regs_.erase(regs_.begin() + (reg - regs_.data()));
      return base::fail(step, bound.error());
    }
    if (reg != nullptr) reg->binding = false;
    return {};
  }

  base::Status unregister_shortcut(std::string_view shortcut) override {
    const std::string text(shortcut);
    std::string session;
    {
      std::lock_guard lock(mu_);
      Registration* reg = find(text);
      if (reg == nullptr) return base::fail("unregister shortcut " + text + ": not registered");
      session = reg->session;
      regs_.erase(regs_.begin() + (reg - regs_.data()));
    }
    if (!session.empty()) client_->close_session(session);
    handlers_.forget(text);
    return {};
  }

  // BindShortcuts may show the desktop's dialog and wait for the user's answer.
  bool registration_waits_on_user() const override { return true; }

  bool is_registered(std::string_view shortcut) const override {
    std::lock_guard lock(mu_);
    return std::any_of(regs_.begin(), regs_.end(), [&](const Registration& r) { return r.text == shortcut; });
  }

  std::vector<std::string> registered() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : regs_) out.push_back(r.text);
    return out;
  }

  std::optional<std::string> trigger(std::string_view shortcut) const override {
    std::lock_guard lock(mu_);
    for (const auto& r : regs_) {
      if (r.text == shortcut) return r.trigger;
    }
    return std::nullopt;
  }

  base::Status rebind_closed() override {
    std::vector<std::string> texts;
    {
      std::lock_guard lock(mu_);
      for (auto& r : regs_) {
        if (r.session.empty() && !r.binding) {
          r.binding = true;
          texts.push_back(r.text);
        }
      }
    }
    base::Status first;
    for (const auto& text : texts) {
      auto bound = bind(text);
      {
        std::lock_guard lock(mu_);
        if (Registration* reg = find(text)) reg->binding = false;
      }
      if (!bound && first) first = base::fail("register shortcut " + text, bound.error());
    }
    return first;
  }

  base::Result<bool> is_key_down(std::uint16_t keycode) const override {
    std::lock_guard lock(mu_);
    bool known = false;
    for (const auto& r : regs_) {
      if (std::find(r.codes.begin(), r.codes.end(), keycode) == r.codes.end()) continue;
      known = true;
      if (r.active) return true;
    }
    if (!known) {
      return base::fail("physical key state",
                        "key code " + std::to_string(keycode) + " is in no shortcut bound through the desktop portal");
    }
    return false;
  }

 private:
  // Registration order is kept; callers hold mu_.
  Registration* find(std::string_view text) {
    for (auto& r : regs_) {
      if (r.text == text) return &r;
    }
    return nullptr;
  }
  Registration* find_bound(std::string_view session, std::string_view id) {
    for (auto& r : regs_) {
      if (r.session == session && r.text == id) return &r;
    }
    return nullptr;
  }

  // A new session for the registration with its one shortcut bound. Not under mu_.
  base::Status bind(const std::string& text) {
    std::string wanted;
    {
      std::lock_guard lock(mu_);
      const Registration* reg = find(text);
      if (reg == nullptr) return base::fail("unregistered while binding");
      wanted = reg->wanted_trigger;
    }
    const std::string token = client_->new_token();
    std::string session = client_->session_path(token);
    client_->watch_session(session, [this, session] { on_closed(session, "the desktop portal closed the session"); });
    std::string given;
    auto created = client_->request_sync(
        {.interface = kShortcutsInterface,
         .member = "CreateSession",
         .options = [token](sd_bus_message* m) { return append_option_string(m, "session_handle_token", token); },
         .bound = options_.call_bound},
        [&given](sd_bus_message* results) -> base::Status {
          (void)dbus::read_properties(results, [&](std::string_view name) {
            return name == "session_handle" && dbus::read_variant_string(results, given);
          });
          return {};
        });
    if (!created) {
      client_->close_session(session);
      return base::fail("create a desktop portal session", created.error());
    }
    if (!given.empty() && given != session) {
      client_->close_session(session);
      session = given;
      client_->watch_session(session, [this, session] { on_closed(session, "the desktop portal closed the session"); });
    }
    {
      std::lock_guard lock(mu_);
      Registration* reg = find(text);
      if (reg == nullptr) {
        client_->close_session(session);
        return base::fail("unregistered while binding");
      }
      reg->session = session;
    }
    const std::string description = options_.describe ? options_.describe(text) : text;
    std::optional<std::string> chosen;
    auto bound = client_->request_sync(
        {.interface = kShortcutsInterface,
         .member = "BindShortcuts",
         .append =
             [&](sd_bus_message* m) {
               int r = sd_bus_message_append(m, "o", session.c_str());
               if (r < 0) return r;
               r = sd_bus_message_append(m, "a(sa{sv})", 1, text.c_str(), 2, "description", "s", description.c_str(),
                                         "preferred_trigger", "s", wanted.c_str());
               if (r < 0) return r;
               return sd_bus_message_append(m, "s", "");
             },
         .bound = options_.bind_bound},
        [&](sd_bus_message* results) -> base::Status {
          int r = dbus::read_properties(results, [&](std::string_view name) {
            if (name != "shortcuts") return false;
            if (sd_bus_message_enter_container(results, SD_BUS_TYPE_VARIANT, "a(sa{sv})") < 0) return false;
            (void)read_shortcuts(results, [&](const std::string& id, std::optional<std::string> t) {
              if (id == text) chosen = t ? std::move(t) : std::optional<std::string>("");
            });
            (void)sd_bus_message_exit_container(results);
            return true;
          });
          if (r < 0) return base::fail("the desktop portal sent malformed results");
          return {};
        });
    if (bound && !chosen) bound = base::fail("the desktop did not bind it");
    if (!bound) {
      {
        std::lock_guard lock(mu_);
        if (Registration* reg = find(text); reg != nullptr && reg->session == session) reg->session.clear();
      }
      client_->close_session(session);
      return base::fail("bind it through the desktop portal", bound.error());
    }
    {
      std::lock_guard lock(mu_);
      Registration* reg = find(text);
      if (reg == nullptr || reg->session != session) return base::fail("the desktop portal closed the session");
      reg->trigger = *chosen;
    }
    notify({ShortcutNotice::Kind::bound, text, on_mic_mute_key(wanted) ? *chosen + std::string(kMicMuteCaveat) : *chosen});
    return {};
  }

  // Walks an "a(sa{sv})" of shortcuts: each id with its trigger_description, if any.
  static int read_shortcuts(sd_bus_message* m,
                            const std::function<void(const std::string&, std::optional<std::string>)>& each) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(sa{sv})");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "sa{sv}")) > 0) {
      const char* id = nullptr;
      if ((r = sd_bus_message_read_basic(m, 's', &id)) < 0) return r;
      std::optional<std::string> trigger;
      r = dbus::read_properties(m, [&](std::string_view name) {
        if (name != "trigger_description") return false;
        std::string t;
        if (dbus::read_variant_string(m, t)) trigger = std::move(t);
        return true;
      });
      if (r < 0) return r;
      each(id, std::move(trigger));
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
  }

  void notify(const ShortcutNotice& notice) const {
    if (options_.observer) options_.observer(notice);
  }

  // Bus thread.
  void on_signal(sd_bus_message* m) {
    const char* member = sd_bus_message_get_member(m);
    if (member == nullptr) return;
    const std::string_view which(member);
    const char* session = nullptr;
    if (sd_bus_message_read_basic(m, 'o', &session) <= 0) return;
    if (which == "ShortcutsChanged") {
      std::vector<ShortcutNotice> notices;
      {
        std::lock_guard lock(mu_);
        (void)read_shortcuts(m, [&](const std::string& id, std::optional<std::string> t) {
          Registration* reg = find_bound(session, id);
          if (reg == nullptr || !t || reg->trigger == t) return;
          reg->trigger = t;
          notices.push_back({ShortcutNotice::Kind::trigger_changed, reg->text, *t});
        });
      }
      for (const auto& n : notices) notify(n);
      return;
    }
    const bool pressed = which == "Activated";
    if (!pressed && which != "Deactivated") return;
    const char* id = nullptr;
    if (sd_bus_message_read_basic(m, 's', &id) <= 0) return;
    std::lock_guard lock(mu_);
    Registration* reg = find_bound(session, id);
    // A repeated Activated while held, or a Deactivated without a press, is dropped.
    if (reg == nullptr || reg->active == pressed) return;
    reg->active = pressed;
    handlers_.push(reg->handler, reg->text, pressed ? ShortcutState::pressed : ShortcutState::released);
  }

  // Bus thread: the registration stays, unbound, and lets go of a held shortcut.
  void on_closed(const std::string& session, const std::string& why) {
    std::optional<ShortcutNotice> notice;
    {
      std::lock_guard lock(mu_);
      for (auto& r : regs_) {
        if (r.session != session) continue;
        r.session.clear();
        r.trigger.reset();
        if (r.active) {
          r.active = false;
          handlers_.push(r.handler, r.text, ShortcutState::released);
        }
        notice = ShortcutNotice{ShortcutNotice::Kind::closed, r.text, why};
      }
    }
    if (notice) notify(*notice);
  }

  GlobalShortcutsOptions options_;
  mutable std::mutex mu_;
  std::vector<Registration> regs_;
  x11::detail::HandlerQueue handlers_;
  std::unique_ptr<Client> client_;  // last: its thread stops before the rest goes
};

}  // namespace
}  // namespace detail

base::Result<std::string> shortcut_trigger(const x11::HotkeyChord& chord) {
  std::vector<std::uint16_t> modifiers = chord.modifiers;
  std::optional<std::uint16_t> key = chord.key;
  if (!key) {
    if (modifiers.empty()) return base::fail("the hotkey has no key");
    key = modifiers.back();
    modifiers.pop_back();
  }
  std::vector<std::string_view> words;
  for (auto m : modifiers) {
    const auto* known = detail::modifier_key(m);
    if (known == nullptr) return base::fail("modifier key code " + std::to_string(m) + " has no desktop portal name");
    words.push_back(known->word);
  }
  std::string out;
  for (auto word : detail::kModifierOrder) {
    if (std::find(words.begin(), words.end(), word) != words.end()) out.append(word).append("+");
  }
  auto name = detail::keysym_name(*key);
  if (!name) return std::unexpected(name.error());
  return out + *name;
}

base::Result<std::shared_ptr<PortalGlobalShortcuts>> open_global_shortcuts(GlobalShortcutsOptions options) {
  auto shortcuts = std::make_shared<detail::PortalShortcuts>(std::move(options));
  if (auto connected = shortcuts->connect(); !connected) return std::unexpected(connected.error());
  return std::shared_ptr<PortalGlobalShortcuts>(std::move(shortcuts));
}

}  // namespace platform::portal
