// Key posting and typing through the compositor's virtual keyboard. The keyboard speaks a
// keymap of our own: a fixed key for every macOS virtual key code the interfaces post
// (letters, digits, punctuation, function, navigation and modifier keys), and a block of
// keys that each type one character of the text at hand, rebuilt when a text needs other
// characters. Any key this code pressed and did not mean to keep is released before a
// call returns, and every key still held is released when the keyboard goes.
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "base/text.h"
#include "virtual-keyboard-unstable-v1-client.h"
#include "wayland/families.h"
#include "x11/keys.h"

namespace platform::wayland::detail {
namespace {

using x11::detail::keysym_for;
using x11::detail::keysym_of;

constexpr std::string_view kManagerInterface = "zwp_virtual_keyboard_manager_v1";
constexpr std::string_view kProtocol = "virtual-keyboard-unstable-v1";
// The keymap's keycodes: XKB codes are evdev codes plus 8. The fixed keys start at 9 (evdev
// 1); the typing keys fill the rest up to 255, the highest code X11 clients of XWayland
// and older toolkits take.
constexpr std::uint32_t kFirstFixed = 9;
constexpr std::uint32_t kFirstTyping = 120;
constexpr std::uint32_t kLastCode = 255;
constexpr std::size_t kTypingKeys = kLastCode - kFirstTyping + 1;
// Keys sent between two round trips while typing: the compositor has taken them before
// more go out, so a long text never overfills the socket.
constexpr std::size_t kKeysPerRoundtrip = 64;

// The fixed keys: each macOS code that has a keysym, at kFirstFixed + its index.
struct FixedKey {
  std::uint16_t macos = 0;
  std::uint32_t keysym = 0;
};
const std::vector<FixedKey>& fixed_keys() {
  static const std::vector<FixedKey> keys = [] {
    std::vector<FixedKey> out;
    for (std::uint16_t code = 0; code < 0x80; ++code) {
      if (auto sym = keysym_of(code)) out.push_back({code, *sym});
    }
    return out;
  }();
  return keys;
}

std::optional<std::uint32_t> fixed_code_of(std::uint16_t macos) {
  const auto& keys = fixed_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].macos == macos) return kFirstFixed + static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

// The fixed key that types `sym` as it stands (no Shift): Return, Tab, Space and the
// lower-case letters, digits and punctuation.
std::optional<std::uint32_t> fixed_code_typing(std::uint32_t sym) {
  const auto& keys = fixed_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].keysym == sym && (sym < 0xfe00 || sym == x11::detail::kReturn || sym == x11::detail::kTab)) {
      return kFirstFixed + static_cast<std::uint32_t>(i);
    }
  }
  return std::nullopt;
}

std::string keysym_name(std::uint32_t sym) {
  char name[64];
  if (xkb_keysym_get_name(sym, name, sizeof name) < 0) std::snprintf(name, sizeof name, "0x%08x", sym);
  return name;
}

// The real modifier a modifier keysym sets, and whether it locks (Caps Lock).
std::optional<std::pair<std::string_view, bool>> modifier_of(std::uint32_t sym) {
  switch (sym) {
    case x11::detail::kShiftL:
    case x11::detail::kShiftR: return std::pair{"Shift", false};
    case x11::detail::kControlL:
    case x11::detail::kControlR: return std::pair{"Control", false};
    case x11::detail::kAltL:
    case x11::detail::kAltR: return std::pair{"Mod1", false};
    case x11::detail::kSuperL:
    case x11::detail::kSuperR: return std::pair{"Mod4", false};
    case 0xffe5: return std::pair{"Lock", true};  // Caps_Lock
    default: return std::nullopt;
  }
}

// The keymap text: the fixed keys, then one single-level key for each of `typing`.
std::string keymap_text(const std::vector<std::uint32_t>& typing) {
  std::string codes = "xkb_keycodes \"murmex\" {\n  minimum = 8;\n  maximum = 255;\n";
  std::string symbols = "xkb_symbols \"murmex\" {\n";
  std::string compat = "xkb_compatibility \"murmex\" {\n";
  std::map<std::string_view, std::string> modmap;
  const auto add_key = [&](std::uint32_t code, std::string_view body) {
    codes += "  <K" + std::to_string(code) + "> = " + std::to_string(code) + ";\n";
    symbols += "  key <K" + std::to_string(code) + "> { " + std::string(body) + " };\n";
  };
  const auto& fixed = fixed_keys();
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    const auto code = kFirstFixed + static_cast<std::uint32_t>(i);
    const std::uint32_t sym = fixed[i].keysym;
    const std::string name = keysym_name(sym);
    if (sym >= 'a' && sym <= 'z') {
      add_key(code, "type = \"ALPHABETIC\", [ " + name + ", " + keysym_name(sym - 0x20) + " ]");
    } else {
      add_key(code, "[ " + name + " ]");
    }
    if (const auto mod = modifier_of(sym)) {
      auto& list = modmap[mod->first];
      list += (list.empty() ? "" : ", ") + std::string("<K") + std::to_string(code) + ">";
      compat += "  interpret " + name + " { action = " + (mod->second ? "LockMods" : "SetMods") +
                "(modifiers = " + std::string(mod->first) + "); };\n";
    }
  }
  for (std::size_t i = 0; i < typing.size(); ++i) {
    add_key(kFirstTyping + static_cast<std::uint32_t>(i), "[ " + keysym_name(typing[i]) + " ]");
  }
  for (const auto& [mod, keys] : modmap) symbols += "  modifier_map " + std::string(mod) + " { " + keys + " };\n";
  return "xkb_keymap {\n" + codes + "};\n" +
         "xkb_types \"murmex\" {\n"
         "  type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
         "  type \"ALPHABETIC\" { modifiers = Shift + Lock; map[Shift] = Level2; map[Lock] = Level2;\n"
         "    level_name[Level1] = \"Base\"; level_name[Level2] = \"Caps\"; };\n"
         "};\n" +
         compat + "};\n" + symbols + "};\n};\n";
}

std::uint32_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The virtual keyboard and its keymap; every member is used on the connection's thread
// only (inside jobs and the connection's callbacks).
class VirtualKeyboard final : public KeyEventPoster {
 public:
  explicit VirtualKeyboard(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~VirtualKeyboard() override {
    conn_->forget(removal_);
    conn_->release([&] { close(); });
  }
  VirtualKeyboard(const VirtualKeyboard&) = delete;
  VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

  // On the connection's thread: binds the manager, makes the keyboard on the seat and
  // uploads the first keymap.
  base::Status open() {
    if (!conn_->seat()) return base::fail(std::string(kKeysFamily), "the compositor offers no seat");
    manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(conn_->bind(zwp_virtual_keyboard_manager_v1_interface, 1));
    if (!manager_) return base::fail(missing_protocol(kKeysFamily, kManagerInterface, kProtocol));
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, conn_->seat());
    // The keymap is all ours: no include paths, nothing from the environment.
    const auto flags = static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    xkb_ = xkb_context_new(flags);
    if (!xkb_) return base::fail(std::string(kKeysFamily), "no XKB context");
    if (auto uploaded = upload({}); !uploaded) return uploaded;
    // A compositor that refuses the keyboard (not allowed for this client) says so here.
    if (!conn_->roundtrip()) return base::fail(failure_on_thread());
    // The keyboard object outlives its global: held keys are released on it, then it goes.
    removal_ = conn_->on_global_removed(std::string(kManagerInterface), [this] {
      failure_ = withdrawn_protocol(kKeysFamily, kManagerInterface);
      close();
    });
    return {};
  }

  std::optional<std::size_t> post_each(std::span<const KeyEvent> events) override { return post(events, false); }
  std::optional<std::size_t> post_all_or_none(std::span<const KeyEvent> events) override { return post(events, true); }

  // One key down or up, kept as posted.
  base::Status key(std::uint16_t macos, bool down) {
    return on_thread([&]() -> base::Status {
      const auto code = fixed_code_of(macos);
      if (!code) return base::fail("key code " + std::to_string(macos) + " has no key on the virtual keyboard");
      send(*code, down);
      return conn_->roundtrip() ? base::Status{} : base::fail(failure_on_thread());
    });
  }

  base::Status type(std::string_view text) {
    if (!base::text::is_valid_utf8(text)) return base::fail("the text is not valid UTF-8");
    // Every character is checked before the first key goes out.
    const auto points = x11::detail::code_points(text);
    std::vector<std::uint32_t> syms;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const char32_t cp = points[i].value;
      if (cp == U'\r' && i + 1 < points.size() && points[i + 1].value == U'\n') continue;  // one Return for CR LF
      const auto sym = keysym_for(cp);
      if (!sym) return base::fail("no key types " + x11::detail::describe(cp, points[i].utf8));
      syms.push_back(*sym);
    }
    return on_thread([&] { return type_on_thread(syms); });
  }

  // Whether the keyboard works now; its failure when not.
  [[nodiscard]] base::Status usable() {
    return on_thread([] { return base::Status{}; });
  }

 private:
  std::optional<std::size_t> post(std::span<const KeyEvent> events, bool all_or_none) {
    std::optional<std::size_t> failed = 0;
    (void)conn_->run([&] {
      if (!keyboard_) return;
      if (all_or_none) {
        for (std::size_t i = 0; i < events.size(); ++i) {
          if (!fixed_code_of(events[i].code)) {
            failed = i;
            return;
          }
        }
      }
      // The keys this call pressed; released again when it stops early.
      std::vector<std::uint32_t> pressed;
      for (std::size_t i = 0; i < events.size(); ++i) {
        const auto code = fixed_code_of(events[i].code);
        if (!code) {
          for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) send(*it, false);
          (void)conn_->roundtrip();
          failed = i;
          return;
        }
        send(*code, events[i].down);
        if (events[i].down) {
          if (std::find(pressed.begin(), pressed.end(), *code) == pressed.end()) pressed.push_back(*code);
        } else {
          std::erase(pressed, *code);
        }
      }
      // A key posted down on purpose stays down (it is released when the keyboard goes).
      if (conn_->roundtrip()) failed.reset();
    });
    return failed;
  }

  // Runs `work` on the connection's thread while the keyboard is open; the keyboard's
  // failure otherwise.
  template <class Work>
  base::Status on_thread(Work&& work) {
    base::Status result = base::fail(std::string(kKeysFamily) + ": " + conn_->error());
    (void)conn_->run([&] { result = keyboard_ ? work() : base::fail(failure_on_thread()); });
    return result;
  }

  base::Status type_on_thread(const std::vector<std::uint32_t>& syms) {
    std::size_t at = 0;
    std::size_t since_roundtrip = 0;
    while (at < syms.size()) {
      // The longest run from `at` whose characters fit the typing keys, with the keymap
      // changed only when the run needs characters the present one lacks.
      std::set<std::uint32_t> wanted;
      std::size_t end = at;
      for (; end < syms.size(); ++end) {
        if (fixed_code_typing(syms[end])) continue;
        if (!wanted.count(syms[end]) && wanted.size() == kTypingKeys) break;
        wanted.insert(syms[end]);
      }
      const bool present = std::all_of(wanted.begin(), wanted.end(), [&](std::uint32_t s) {
        return std::find(typing_.begin(), typing_.end(), s) != typing_.end();
      });
      if (!present) {
        if (auto uploaded = upload(std::vector<std::uint32_t>(wanted.begin(), wanted.end())); !uploaded) return uploaded;
      }
      for (; at < end; ++at) {
        std::uint32_t code = 0;
        if (const auto fixed = fixed_code_typing(syms[at])) {
          code = *fixed;
        } else {
          const auto slot = std::find(typing_.begin(), typing_.end(), syms[at]);
          code = kFirstTyping + static_cast<std::uint32_t>(slot - typing_.begin());
        }
        send(code, true);
        send(code, false);
        if (++since_roundtrip == kKeysPerRoundtrip) {
          since_roundtrip = 0;
          if (!conn_->roundtrip()) return base::fail(failure_on_thread());
        }
      }
    }
    if (!conn_->roundtrip()) return base::fail(failure_on_thread());
    return {};
  }

  std::string failure_on_thread() const {
    if (conn_->broken()) return std::string(kKeysFamily) + ": " + conn_->error();
    if (!failure_.empty()) return failure_;
    if (!keyboard_) return std::string(kKeysFamily) + ": the virtual keyboard is closed";
    return std::string(kKeysFamily) + ": the compositor did not confirm the keys within 2 s";
  }

  // Compiles the keymap (so a fault shows here, named) and hands the compositor the
  // compiled form, which needs no XKB data files of its own.
  base::Status upload(std::vector<std::uint32_t> typing) {
    const std::string text = keymap_text(typing);
    xkb_keymap* keymap = xkb_keymap_new_from_string(xkb_, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return base::fail(std::string(kKeysFamily), "the virtual keyboard's keymap did not compile");
    char* compiled = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (state_) xkb_state_unref(state_);
    state_ = xkb_state_new(keymap);
    xkb_keymap_unref(keymap);
    if (!compiled || !state_) {
      std::free(compiled);
      return base::fail(std::string(kKeysFamily), "the virtual keyboard's keymap did not compile");
    }
    const std::size_t size = std::strlen(compiled) + 1;
    const int fd = ::memfd_create("murmex-keymap", MFD_CLOEXEC);
    bool written = fd >= 0;
    for (std::size_t done = 0; written && done < size;) {
      const auto n = ::write(fd, compiled + done, size - done);
      if (n <= 0) written = false;
      else done += static_cast<std::size_t>(n);
    }
    std::free(compiled);
    if (!written) {
      if (fd >= 0) ::close(fd);
      return base::fail(std::string(kKeysFamily), "cannot hold the keymap in memory");
    }
    // The request takes a copy of the descriptor as it is sent.
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(size));
    ::close(fd);
    typing_ = std::move(typing);
    // The fixed keys keep their codes in every keymap: a key held on purpose stays held,
    // and the new state knows it.
    for (const auto code : held_) xkb_state_update_key(state_, code, XKB_KEY_DOWN);
    return {};
  }

  // Sends a key and the modifier state it leaves, and keeps the held keys' list.
  void send(std::uint32_t code, bool down) {
    zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), code - 8,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (down) {
      if (std::find(held_.begin(), held_.end(), code) == held_.end()) held_.push_back(code);
    } else {
      std::erase(held_, code);
    }
    xkb_state_update_key(state_, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    const Mods now{xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                   xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                   xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                   xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE)};
    if (now != mods_) {
      mods_ = now;
      zwp_virtual_keyboard_v1_modifiers(keyboard_, now.depressed, now.latched, now.locked, now.group);
    }
  }

  void release_held() {
    if (!keyboard_) return;
    const auto held = held_;
    for (auto it = held.rbegin(); it != held.rend(); ++it) send(*it, false);
  }

  void close() {
    if (keyboard_) {
      release_held();
      zwp_virtual_keyboard_v1_destroy(keyboard_);
      keyboard_ = nullptr;
      (void)conn_->roundtrip();
    }
    if (manager_) {
      zwp_virtual_keyboard_manager_v1_destroy(manager_);
      manager_ = nullptr;
    }
    if (state_) {
      xkb_state_unref(state_);
      state_ = nullptr;
    }
    if (xkb_) {
      xkb_context_unref(xkb_);
      xkb_ = nullptr;
    }
  }

  struct Mods {
    std::uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
    friend bool operator==(const Mods&, const Mods&) = default;
  };

  std::shared_ptr<Connection> conn_;
  zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  xkb_context* xkb_ = nullptr;
  xkb_state* state_ = nullptr;
  std::vector<std::uint32_t> typing_;
  std::vector<std::uint32_t> held_;
  Mods mods_;
  std::string failure_;
  int removal_ = 0;
};

class WaylandSynthesisSession final : public InputSynthesisSession {
 public:
  explicit WaylandSynthesisSession(std::shared_ptr<VirtualKeyboard> keyboard) : keyboard_(std::move(keyboard)) {}
  base::Status key(std::uint16_t code, bool down, std::uint64_t) override { return keyboard_->key(code, down); }
  base::Status text(std::string_view text) override { return keyboard_->type(text); }
  base::Status click(MouseButton, std::uint32_t, std::uint64_t) override {
    return base::fail("click: pointer input is not served on this Wayland desktop");
  }
  base::Status scroll_lines(std::int32_t, std::int32_t, std::uint64_t) override {
    return base::fail("scroll: pointer input is not served on this Wayland desktop");
  }

 private:
  std::shared_ptr<VirtualKeyboard> keyboard_;
};

class WaylandSynthesis final : public InputSynthesis {
 public:
  explicit WaylandSynthesis(std::shared_ptr<VirtualKeyboard> keyboard) : keyboard_(std::move(keyboard)) {}
  base::Result<std::unique_ptr<InputSynthesisSession>> open() override {
    if (auto usable = keyboard_->usable(); !usable) return std::unexpected(usable.error());
    return std::unique_ptr<InputSynthesisSession>(std::make_unique<WaylandSynthesisSession>(keyboard_));
  }

 private:
  std::shared_ptr<VirtualKeyboard> keyboard_;
};

}  // namespace

base::Status open_virtual_keyboard(const std::shared_ptr<Connection>& conn, const DesktopOptions&, Desktop& desktop) {
  auto keyboard = std::make_shared<VirtualKeyboard>(conn);
  base::Status opened = base::fail(std::string(kKeysFamily) + ": " + conn->error());
  (void)conn->run([&] { opened = keyboard->open(); });
  if (!opened) return opened;
  desktop.keys = keyboard;
  desktop.synthesis = std::make_shared<WaylandSynthesis>(keyboard);
  return {};
}

}  // namespace platform::wayland::detail
