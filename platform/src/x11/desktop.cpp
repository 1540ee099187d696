// Opening the X11 desktop, the shortcut grabs, the physical key state and key posting
// through XTest.
#include "platform/x11/desktop.h"

#include <xcb/randr.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "x11/installed.h"
#include "x11/monitors.h"
#include "x11/keys.h"
#include "x11/services.h"

namespace platform::x11 {
namespace detail {

// The keycodes that give `keysym`; for F13 to F20 where none does, the key that has the
// kernel's code for it, whatever the map gives it.
std::vector<xcb_keycode_t> keycodes_of(Connection& conn, std::uint32_t keysym);

namespace {

constexpr std::uint16_t kModifierBits = 0xff;  // Shift, Lock, Control, Mod1..Mod5

std::string keysym_text(xcb_keysym_t sym) {
  if (sym >= 0x21 && sym <= 0x7e) return std::string(1, static_cast<char>(sym));
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", sym);
  return buf;
}

// The lock-key variants a grab needs so that Caps Lock or Num Lock do not defeat it.
std::vector<std::uint16_t> lock_variants(const Connection& conn) {
  std::vector<std::uint16_t> out{0, XCB_MOD_MASK_LOCK};
  if (const auto num = conn.num_lock_mask(); num != 0 && num != XCB_MOD_MASK_LOCK) {
    out.push_back(num);
    out.push_back(static_cast<std::uint16_t>(num | XCB_MOD_MASK_LOCK));
  }
  return out;
}

// The keycode and modifier mask of a chord on the current map, or why it has none. A
// chord of modifiers only is grabbed on its last modifier, held with the others.
base::Result<std::pair<xcb_keycode_t, std::uint16_t>> resolve(Connection& conn, const HotkeyChord& chord) {
  std::vector<std::uint16_t> modifiers = chord.modifiers;
  std::optional<std::uint16_t> key = chord.key;
  if (!key) {
    if (modifiers.empty()) return base::fail("the hotkey has no key");
    key = modifiers.back();
    modifiers.pop_back();
  }
  auto code = keycode_of(conn, *key);
  if (!code) {
    const auto sym = keysym_of(*key);
    return base::fail(sym ? "no key of this keyboard gives " + keysym_text(*sym)
                          : "key code " + std::to_string(*key) + " has no X11 key");
  }
  std::uint16_t mods = 0;
  for (auto m : modifiers) {
    const auto sym = keysym_of(m);
    const std::uint16_t mask = sym ? conn.mask_of(*sym) : 0;
    if (mask == 0) return base::fail("modifier key code " + std::to_string(m) + " is not a modifier of this keyboard");
    mods |= mask;
  }
  return std::pair{*code, mods};
}

void ungrab(Connection& conn, const Grab& g) {
  for (auto v : lock_variants(conn)) {
    xcb_ungrab_key(conn.xcb(), g.keycode, conn.root(), static_cast<std::uint16_t>(g.mods | v));
  }
}

// Grabs every lock variant; on any refusal the variants taken are let go again.
base::Status grab(Connection& conn, const Grab& g) {
  std::vector<xcb_void_cookie_t> cookies;
  for (auto v : lock_variants(conn)) {
    cookies.push_back(xcb_grab_key_checked(conn.xcb(), 1, conn.root(), static_cast<std::uint16_t>(g.mods | v),
                                           g.keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  }
  bool refused = false;
  std::uint8_t code = 0;
  for (auto cookie : cookies) {
    if (xcb_generic_error_t* error = xcb_request_check(conn.xcb(), cookie)) {
      refused = true;
      code = error->error_code;
      std::free(error);
    }
  }
  if (!refused) return {};
  ungrab(conn, g);
  // BadAccess (10): another client holds a grab on the same key and modifiers.
  if (code == 10) return base::fail("another application has grabbed this key combination");
  return base::fail("the X server refused the grab (error " + std::to_string(code) + ")");
}

class X11Shortcuts final : public GlobalShortcuts {
 public:
  explicit X11Shortcuts(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // The ungrab is followed by a round trip: the server has handled it when the call returns.
  bool unregistration_done_on_return() const override { return true; }

  // From a grabbed key's press to its release the server sends every key event to us,
  // XTest's too, whether or not the grab is still registered. The server's key map has
  // the last word: a key it reports up holds nothing (a release we never saw is no grab).
  bool holds_keyboard() const override {
    const xcb_keycode_t code = core_->grabbing_key.load();
    if (code == 0) return false;
    bool down = false;
    auto job = [&] {
      auto& conn = *core_->conn;
      Reply<xcb_query_keymap_reply_t> map(xcb_query_keymap_reply(conn.xcb(), xcb_query_keymap(conn.xcb()), nullptr));
      down = map && ((map->keys[code / 8] >> (code % 8)) & 1);
    };
    if (!core_->conn->run(job)) return false;
    if (!down) {
      xcb_keycode_t held = code;
      (void)core_->grabbing_key.compare_exchange_strong(held, 0);
    }
    return down;
  }

  base::Status register_shortcut(std::string_view shortcut, ShortcutHandler handler) override {
    const std::string text(shortcut);
    const std::string step = "register shortcut " + text;
    if (!core_->options.parse_hotkey) return base::fail(step, "no hotkey parser");
    auto chord = core_->options.parse_hotkey(text);
    if (!chord) return base::fail(step, chord.error());
    base::Status result = base::fail(step, "the X connection is gone");
    auto job = [&] {
      for (const auto& g : core_->grabs) {
        if (g.text == text) {
          result = base::fail(step, "already registered");
          return;
        }
      }
      auto resolved = resolve(*core_->conn, *chord);
      if (!resolved) {
        result = base::fail(step, resolved.error());
        return;
      }
      Grab g{text, *chord, std::move(handler), resolved->first, resolved->second, false, false};
      if (auto grabbed = grab(*core_->conn, g); !grabbed) {
        result = base::fail(step, grabbed.error());
        return;
      }
      g.grabbed = true;
      core_->grabs.push_back(std::move(g));
      std::lock_guard lock(core_->texts_mu);
      core_->texts.push_back(text);
      result = {};
    };
    (void)core_->conn->run(job);
    return result;
  }

  base::Status unregister_shortcut(std::string_view shortcut) override {
    const std::string text(shortcut);
    bool found = false;
    auto job = [&] {
      auto it = std::find_if(core_->grabs.begin(), core_->grabs.end(), [&](const Grab& g) { return g.text == text; });
      if (it == core_->grabs.end()) return;
      found = true;
      if (it->grabbed) {
        ungrab(*core_->conn, *it);
        (void)core_->conn->sync();
      }
      core_->grabs.erase(it);
    };
    if (!core_->conn->run(job)) {
      // The connection is gone and so are its grabs: only the record remains.
      std::lock_guard lock(core_->texts_mu);
      found = std::erase(core_->texts, text) > 0;
      if (!found) return base::fail("unregister shortcut " + text + ": not registered");
      return {};
    }
    if (!found) return base::fail("unregister shortcut " + text + ": not registered");
    core_->handlers.forget(text);
    std::lock_guard lock(core_->texts_mu);
    std::erase(core_->texts, text);
    return {};
  }

  bool is_registered(std::string_view shortcut) const override {
    std::lock_guard lock(core_->texts_mu);
    return std::find(core_->texts.begin(), core_->texts.end(), shortcut) != core_->texts.end();
  }

  std::vector<std::string> registered() const override {
    std::lock_guard lock(core_->texts_mu);
    return core_->texts;
  }

 private:
  std::shared_ptr<Core> core_;
};

class X11KeyState final : public PhysicalKeyState {
 public:
  explicit X11KeyState(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  base::Result<bool> is_key_down(std::uint16_t keycode) const override {
    const auto sym = keysym_of(keycode);
    if (!sym) return base::fail("physical key state", "key code " + std::to_string(keycode) + " has no X11 key");
    base::Result<bool> result = base::fail("physical key state", "the X connection is gone");
    auto job = [&] {
      auto& conn = *core_->conn;
      Reply<xcb_query_keymap_reply_t> map(xcb_query_keymap_reply(conn.xcb(), xcb_query_keymap(conn.xcb()), nullptr));
      if (!map) return;
      bool down = false;
      for (auto code : keycodes_of(conn, *sym)) down = down || ((map->keys[code / 8] >> (code % 8)) & 1);
      result = down;
    };
    (void)core_->conn->run(job);
    return result;
  }

 private:
  std::shared_ptr<Core> core_;
};

// Posts key events through XTest on the connection's thread, then waits for the server
// to have processed them. Stopping early releases every key this call pressed.
class KeyPosting {
 public:
  explicit KeyPosting(Connection& conn) : conn_(conn) {}
  ~KeyPosting() {
    for (auto code : pressed_) fake(code, false);
    (void)conn_.sync();
  }
  bool post(std::uint16_t macos_code, bool down) {
    auto code = keycode_of(conn_, macos_code);
    if (!code) return false;
    fake(*code, down);
    if (down) {
      if (std::find(pressed_.begin(), pressed_.end(), *code) == pressed_.end()) pressed_.push_back(*code);
    } else {
      std::erase(pressed_, *code);
    }
    return true;
  }
  // Keeps what stays pressed pressed (a key posted down on purpose).
  void keep() { pressed_.clear(); }

 private:
  void fake(xcb_keycode_t code, bool down) {
    xcb_test_fake_input(conn_.xcb(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                        0);
  }
  Connection& conn_;
  std::vector<xcb_keycode_t> pressed_;
};

class X11KeyPoster final : public KeyEventPoster {
 public:
  explicit X11KeyPoster(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  std::optional<std::size_t> post_each(std::span<const KeyEvent> events) override {
    std::optional<std::size_t> failed = 0;
    auto job = [&] {
      KeyPosting posting(*core_->conn);
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (!posting.post(events[i].code, events[i].down)) {
          failed = i;
          return;  // the keys pressed so far are released
        }
      }
      posting.keep();
      failed.reset();
    };
    (void)core_->conn->run(job);
    return failed;
  }

  std::optional<std::size_t> post_all_or_none(std::span<const KeyEvent> events) override {
    std::optional<std::size_t> failed = 0;
    auto job = [&] {
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (!keycode_of(*core_->conn, events[i].code)) {
          failed = i;
          return;
        }
      }
      KeyPosting posting(*core_->conn);
      for (const auto& e : events) (void)posting.post(e.code, e.down);
      posting.keep();
      failed.reset();
    };
    (void)core_->conn->run(job);
    return failed;
  }

 private:
  std::shared_ptr<Core> core_;
};

class X11SynthesisSession final : public InputSynthesisSession {
 public:
  explicit X11SynthesisSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  base::Status key(std::uint16_t code, bool down, std::uint64_t) override {
    base::Status result = base::fail("the X connection is gone");
    auto job = [&] {
      KeyPosting posting(*core_->conn);
      if (!posting.post(code, down)) {
        result = base::fail("key code " + std::to_string(code) + " has no X11 key");
        return;
      }
      posting.keep();
      result = {};
    };
    (void)core_->conn->run(job);
    return result;
  }
  base::Status text(std::string_view text) override { return type_text(*core_, text); }
  base::Status click(MouseButton button, std::uint32_t count, std::uint64_t) override {
    return click_button(*core_, button, count);
  }
  base::Status scroll_lines(std::int32_t vertical, std::int32_t horizontal, std::uint64_t) override {
    return scroll_wheel(*core_, vertical, horizontal);
  }

 private:
  std::shared_ptr<Core> core_;
};

class X11Synthesis final : public InputSynthesis {
 public:
  explicit X11Synthesis(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  base::Result<std::unique_ptr<InputSynthesisSession>> open() override {
    if (core_->conn->broken()) return base::fail("the X connection is gone");
    return std::unique_ptr<InputSynthesisSession>(std::make_unique<X11SynthesisSession>(core_));
  }

 private:
  std::shared_ptr<Core> core_;
};

std::mutex installed_mu;
std::optional<Desktop> installed;

}  // namespace

HandlerQueue::HandlerQueue() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !items_.empty(); });
      if (items_.empty()) return;
      Item item = std::move(items_.front());
      items_.pop_front();
      delivering_ = item.text;
      lock.unlock();
      item.handler(item.text, item.state);
      item = Item{};
      lock.lock();
      delivering_.reset();
      cv_.notify_all();
    }
  });
}

void HandlerQueue::forget(const std::string& text) {
  std::unique_lock lock(mu_);
  std::erase_if(items_, [&](const Item& i) { return i.text == text; });
  if (std::this_thread::get_id() == thread_.get_id()) return;
  cv_.wait(lock, [&] { return delivering_ != text; });
}

HandlerQueue::~HandlerQueue() {
  {
    // Nobody is registered any more: what is still queued is not delivered.
    std::lock_guard lock(mu_);
    items_.clear();
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void HandlerQueue::push(ShortcutHandler handler, std::string text, ShortcutState state) {
  {
    std::lock_guard lock(mu_);
    items_.push_back({std::move(handler), std::move(text), state});
  }
  cv_.notify_all();
}

std::vector<xcb_keycode_t> keycodes_of(Connection& conn, std::uint32_t keysym) {
  auto codes = conn.keycodes_for(keysym);
  // F13 to F20 are rarely on a Linux keymap: xkeyboard-config's default gives the keys
  // XF86Tools, XF86Launch5 to XF86Launch9, XF86AudioMicMute and so on. The keys are still
  // there, with the kernel's codes (KEY_F13 is 183; X key codes are the kernel's plus 8).
  constexpr std::uint32_t kF13 = 0xffca;
  constexpr std::uint32_t kF20 = 0xffd1;
  constexpr unsigned kF13Code = 183 + 8;
  if (codes.empty() && keysym >= kF13 && keysym <= kF20) {
    const unsigned code = kF13Code + (keysym - kF13);
    const xcb_setup_t* setup = xcb_get_setup(conn.xcb());
    if (code >= setup->min_keycode && code <= setup->max_keycode) codes.push_back(static_cast<xcb_keycode_t>(code));
  }
  return codes;
}

std::optional<xcb_keycode_t> keycode_of(Connection& conn, std::uint16_t macos_code) {
  const auto sym = keysym_of(macos_code);
  if (!sym) return std::nullopt;
  const auto codes = keycodes_of(conn, *sym);
  if (codes.empty()) return std::nullopt;
  for (auto code : codes) {
    if (conn.keysym_at(code, 0) == *sym) return code;
  }
  return codes.front();
}

void handle_shortcut_event(Core& core, const xcb_generic_event_t& event) {
  const auto type = event.response_type & 0x7f;
  if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
  const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(event);
  if (type == XCB_KEY_PRESS) {
    const auto locks = static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | core.conn->num_lock_mask());
    const auto mods = static_cast<std::uint16_t>(key.state & kModifierBits & ~locks);
    // While a chord is held its grab sends every key here, with the chord's modifiers
    // still down: a key grabbed on its own (Escape during a held dictation) counts too.
    std::uint16_t held = 0;
    for (const auto& g : core.grabs) {
      if (g.down) held = static_cast<std::uint16_t>(held | g.mods);
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (auto& g : core.grabs) {
        if (!g.grabbed || g.keycode != key.detail) continue;
        const bool match = pass == 0 ? g.mods == mods : held != 0 && (g.mods | held) == mods;
        if (!match) continue;
        if (g.down) return;  // auto-repeat
        g.down = true;
        xcb_keycode_t none = 0;
        (void)core.grabbing_key.compare_exchange_strong(none, key.detail);
        core.handlers.push(g.handler, g.text, ShortcutState::pressed);
        return;
      }
    }
    return;
  }
  // The grab's key is up: the server has ended the active grab (this release is its last
  // event to us), also for a grab unregistered while the key was down.
  if (core.grabbing_key.load() == key.detail) core.grabbing_key.store(0);
  for (auto& g : core.grabs) {
    if (g.keycode != key.detail || !g.down) continue;
    g.down = false;
    core.handlers.push(g.handler, g.text, ShortcutState::released);
  }
}

void regrab_all(Core& core) {
  auto& conn = *core.conn;
  for (auto& g : core.grabs) {
    if (g.grabbed) ungrab(conn, g);
    g.grabbed = false;
    g.down = false;
  }
  for (auto& g : core.grabs) {
    auto resolved = resolve(conn, g.chord);
    if (!resolved) continue;  // the new map has no such key: it stays registered, ungrabbed
    g.keycode = resolved->first;
    g.mods = resolved->second;
    g.grabbed = grab(conn, g).has_value();
  }
}

void Core::install_handlers() {
  // The monitors change with RandR's notifications and with these root properties; the
  // root's property changes and RandR's events are selected for that.
  xcb_connection_t* c = conn->xcb();
  int randr_base = -1;
  if (const auto* randr = xcb_get_extension_data(c, &xcb_randr_id); randr && randr->present) {
    randr_base = randr->first_event;
    xcb_randr_select_input(c, conn->root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  }
  const std::uint32_t root_mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, conn->root(), XCB_CW_EVENT_MASK, &root_mask);
  std::vector<xcb_atom_t> display_atoms;
  for (const char* name : {"_NET_WORKAREA", "_NET_CURRENT_DESKTOP", "_NET_CLIENT_LIST", "RESOURCE_MANAGER"}) {
    display_atoms.push_back(conn->atom(name));
  }
  // _GTK_WORKAREAS_D<n>, one per desktop: the first 16 desktops.
  for (int desktop = 0; desktop < 16; ++desktop) {
    display_atoms.push_back(conn->atom("_GTK_WORKAREAS_D" + std::to_string(desktop)));
  }
  xcb_flush(c);
  conn->on_event([this, randr_base, display_atoms, &connection = *conn](const xcb_generic_event_t& e) {
    handle_shortcut_event(*this, e);
    handle_selection_event(*this, e);
    const int type = e.response_type & 0x7f;
    if (randr_base >= 0 && (type == randr_base + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randr_base + XCB_RANDR_NOTIFY)) {
      display_changes.fetch_add(1);
    } else if (type == XCB_PROPERTY_NOTIFY) {
      const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
      if (p.window != connection.root()) return;
      if (std::find(display_atoms.begin(), display_atoms.end(), p.atom) != display_atoms.end()) {
        display_changes.fetch_add(1);
      }
    }
  });
  conn->on_keyboard_change([this] { regrab_all(*this); });
}

std::shared_ptr<GlobalShortcuts> make_shortcuts(std::shared_ptr<Core> core) {
  return std::make_shared<X11Shortcuts>(std::move(core));
}
std::shared_ptr<PhysicalKeyState> make_key_state(std::shared_ptr<Core> core) {
  return std::make_shared<X11KeyState>(std::move(core));
}
std::shared_ptr<KeyEventPoster> make_key_poster(std::shared_ptr<Core> core) {
  return std::make_shared<X11KeyPoster>(std::move(core));
}
std::shared_ptr<InputSynthesis> make_synthesis(std::shared_ptr<Core> core) {
  return std::make_shared<X11Synthesis>(std::move(core));
}

const Desktop* installed_x11_desktop() {
  std::lock_guard lock(installed_mu);
  return installed ? &*installed : nullptr;
}

}  // namespace detail

base::Result<Desktop> open_desktop(DesktopOptions options) {
  auto conn = detail::Connection::open(options.display);
  if (!conn) return std::unexpected(conn.error());
  auto core = std::make_shared<detail::Core>(std::move(options));
  core->conn = std::move(*conn);
  core->install_handlers();
  core->conn->start();
  return Desktop{.shortcuts = detail::make_shortcuts(core),
                 .key_state = detail::make_key_state(core),
                 .focus = detail::make_focus(core),
                 .clipboard = detail::make_clipboard(core),
                 .keys = detail::make_key_poster(core),
                 .synthesis = detail::make_synthesis(core),
                 .displays = detail::make_displays(core),
                 .windows = detail::make_window_list(core),
                 .workspace = detail::make_workspace(core),
                 .capture = detail::make_capture_images(core),
                 .display_name = core->conn->display_name()};
}

std::string unavailable_reason(std::string_view open_error, const char* wayland_display) {
  if (wayland_display && *wayland_display) {
    return "global shortcuts need an X11 session (this is a Wayland session without X: " + std::string(open_error) +
           ")";
  }
  return std::string(open_error);
}

}  // namespace platform::x11

namespace platform {

void install_system_x11_desktop(const x11::Desktop& desktop) {
  std::lock_guard lock(x11::detail::installed_mu);
  x11::detail::installed = desktop;
}

}  // namespace platform
