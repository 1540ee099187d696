// Typing text and pointer input through XTest. A character the keyboard map lacks is put
// for the moment on a keycode that has no symbols, pressed and released there, and the
// keycode is emptied again before the call returns.
// xkb.h names a member `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "base/text.h"
#include "x11/keys.h"
#include "x11/services.h"

namespace platform::x11::detail {
namespace {

using Clock = std::chrono::steady_clock;

// A temporary keycode is handed to another character, or emptied, only this long after
// its last key: a client reads the keyboard map when it handles the key (Xlib fetches a
// changed map lazily), so a change made sooner could reach the key before the client.
constexpr auto kMappingSettle = std::chrono::milliseconds(250);

// The upper-case keysym the core protocol gives a lower-case letter's second column.
xcb_keysym_t upper_of(xcb_keysym_t sym) {
  if (sym >= 'a' && sym <= 'z') return sym - 0x20;
  if (sym >= 0xe0 && sym <= 0xfe && sym != 0xf7) return sym - 0x20;
  return sym;
}

// Where a key gives a keysym on the current map: its keycode and whether Shift is held.
struct KeyPlace {
  xcb_keycode_t code = 0;
  bool shift = false;
};

// The keyboard map as the server has it now, read at the start of a typing call.
struct KeyMap {
  xcb_keycode_t first = 0;
  std::uint8_t per = 0;
  std::vector<xcb_keysym_t> syms;
  std::map<xcb_keysym_t, KeyPlace> places;
  std::vector<xcb_keycode_t> free_codes;
  xcb_keycode_t shift = 0;  // a Shift key; 0 when the map has none

  // The places are those of the keyboard group in use (0 to 3): its two columns of the
  // core map (XKB gives group 1 the first two, group 2 the next two; a key with one group
  // repeats it there). Groups 3 and 4 have no fixed columns: every character then goes on
  // a temporary keycode, whose one group any active group reaches.
  static std::optional<KeyMap> read(Connection& conn, std::uint8_t group) {
    const xcb_setup_t* setup = xcb_get_setup(conn.xcb());
    KeyMap m;
    m.first = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        conn.xcb(), xcb_get_keyboard_mapping(conn.xcb(), m.first, count), nullptr));
    if (!reply) return std::nullopt;
    m.per = reply->keysyms_per_keycode;
    const auto* data = xcb_get_keyboard_mapping_keysyms(reply.get());
    m.syms.assign(data, data + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    Reply<xcb_get_modifier_mapping_reply_t> mods(
        xcb_get_modifier_mapping_reply(conn.xcb(), xcb_get_modifier_mapping(conn.xcb()), nullptr));
    std::vector<xcb_keycode_t> modifier_codes;
    if (mods) {
      const auto* codes = xcb_get_modifier_mapping_keycodes(mods.get());
      modifier_codes.assign(codes, codes + xcb_get_modifier_mapping_keycodes_length(mods.get()));
    }
    for (std::size_t k = 0; m.per != 0 && k < m.syms.size() / m.per; ++k) {
      const auto code = static_cast<xcb_keycode_t>(m.first + k);
      const xcb_keysym_t* row = m.syms.data() + k * m.per;
      if (std::all_of(row, row + m.per, [](xcb_keysym_t s) { return s == XCB_NO_SYMBOL; })) {
        if (std::find(modifier_codes.begin(), modifier_codes.end(), code) == modifier_codes.end()) {
          m.free_codes.push_back(code);
        }
        continue;
      }
      if (std::find(modifier_codes.begin(), modifier_codes.end(), code) != modifier_codes.end()) {
        if (m.shift == 0 && (row[0] == kShiftL || row[0] == kShiftR)) m.shift = code;
        continue;
      }
      const std::size_t column = group == 0 ? 0 : group == 1 ? 2 : m.per;
      if (column >= m.per) continue;
      const xcb_keysym_t plain = row[column];
      const xcb_keysym_t shifted =
          column + 1 < m.per && row[column + 1] != XCB_NO_SYMBOL ? row[column + 1] : upper_of(plain);
      // A key that gives the symbol without Shift wins over one that needs Shift.
      if (plain != XCB_NO_SYMBOL) {
        auto [at, fresh] = m.places.try_emplace(plain, KeyPlace{code, false});
        if (!fresh && at->second.shift) at->second = KeyPlace{code, false};
      }
      if (shifted != XCB_NO_SYMBOL && shifted != plain) m.places.try_emplace(shifted, KeyPlace{code, true});
    }
    return m;
  }
};

// The temporary mappings of one typing call. Every keycode it filled is emptied again
// when it ends, however it ends; the server has handled that before the call returns.
class TemporaryKeys {
 public:
  TemporaryKeys(Connection& conn, const KeyMap& map) : conn_(conn), per_(map.per), free_(map.free_codes) {}
  ~TemporaryKeys() {
    if (used_.empty()) return;
    const auto last = std::max_element(used_.begin(), used_.end(),
                                       [](const Slot& a, const Slot& b) { return a.last < b.last; });
    std::this_thread::sleep_until(last->last + kMappingSettle);
    const std::vector<xcb_keysym_t> none(per_, XCB_NO_SYMBOL);
    for (const auto& slot : used_) {
      xcb_change_keyboard_mapping(conn_.xcb(), 1, slot.code, per_, none.data());
    }
    (void)conn_.sync();
  }
  TemporaryKeys(const TemporaryKeys&) = delete;
  TemporaryKeys& operator=(const TemporaryKeys&) = delete;

  // The keycode that gives `sym` now: one that gives it already, else a free one, else
  // the one used longest ago (after its settling time).
  xcb_keycode_t place(xcb_keysym_t sym) {
    for (auto& slot : used_) {
      if (slot.sym == sym) return touch(slot);
    }
    Slot* slot = nullptr;
    if (used_.size() < free_.size()) {
      used_.push_back(Slot{free_[used_.size()], sym, {}});
      slot = &used_.back();
    } else {
      slot = &*std::min_element(used_.begin(), used_.end(),
                                [](const Slot& a, const Slot& b) { return a.last < b.last; });
      std::this_thread::sleep_until(slot->last + kMappingSettle);
      slot->sym = sym;
    }
    std::vector<xcb_keysym_t> row(per_, XCB_NO_SYMBOL);
    row[0] = sym;
    if (per_ > 1) row[1] = sym;  // Shift or Caps Lock give the same character
    xcb_change_keyboard_mapping(conn_.xcb(), 1, slot->code, per_, row.data());
    return touch(*slot);
  }

 private:
  struct Slot {
    xcb_keycode_t code;
    xcb_keysym_t sym;
    Clock::time_point last;
  };
  static xcb_keycode_t touch(Slot& slot) {
    slot.last = Clock::now();
    return slot.code;
  }
  Connection& conn_;
  std::uint8_t per_;
  std::vector<xcb_keycode_t> free_;
  std::vector<Slot> used_;
};

// The keyboard group in use (a second layout, us and ru say, is group 1); 0 where the
// server has no XKB.
std::uint8_t active_group(Connection& conn) {
  Reply<xcb_xkb_get_state_reply_t> state(
      xcb_xkb_get_state_reply(conn.xcb(), xcb_xkb_get_state(conn.xcb(), XCB_XKB_ID_USE_CORE_KBD), nullptr));
  return state ? static_cast<std::uint8_t>(state->group & 3) : 0;
}

void fake_key(Connection& conn, xcb_keycode_t code, bool down) {
  xcb_test_fake_input(conn.xcb(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void fake_button(Connection& conn, std::uint8_t button) {
  xcb_test_fake_input(conn.xcb(), XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(conn.xcb(), XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

base::Status type_on_thread(Connection& conn, std::string_view text) {
  if (!base::text::is_valid_utf8(text)) return base::fail("the text is not valid UTF-8");
  const auto points = code_points(text);
  auto map = KeyMap::read(conn, active_group(conn));
  if (!map) return base::fail("the keyboard map could not be read");
  const auto shift = map->shift;
  // Every character is checked before the first key goes out.
  std::vector<xcb_keysym_t> syms;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const char32_t cp = points[i].value;
    if (cp == U'\r' && i + 1 < points.size() && points[i + 1].value == U'\n') continue;  // one Return for CR LF
    const auto sym = keysym_for(cp);
    if (!sym) return base::fail("no key types " + describe(cp, points[i].utf8));
    auto place = map->places.find(*sym);
    const bool on_map = place != map->places.end() && (!place->second.shift || shift != 0);
    if (!on_map && map->free_codes.empty()) {
      return base::fail("no key types " + describe(cp, points[i].utf8) + ": the keyboard map has no free keycode");
    }
    syms.push_back(*sym);
  }
  TemporaryKeys temporary(conn, *map);
  for (const auto sym : syms) {
    auto place = map->places.find(sym);
    if (place != map->places.end() && (!place->second.shift || shift != 0)) {
      if (place->second.shift) fake_key(conn, shift, true);
      fake_key(conn, place->second.code, true);
      fake_key(conn, place->second.code, false);
      if (place->second.shift) fake_key(conn, shift, false);
    } else {
      const auto code = temporary.place(sym);
      fake_key(conn, code, true);
      fake_key(conn, code, false);
    }
    // The server has handled this character before the next one (or a remap) goes out.
    if (!conn.sync()) return base::fail("the X connection failed while typing");
  }
  return {};
}

}  // namespace

base::Status type_text(Core& core, std::string_view text) {
  base::Status result = base::fail("the X connection is gone");
  // One job: a second call waits on the connection's queue until this one has ended and
  // its keycodes are empty again.
  auto job = [&] { result = type_on_thread(*core.conn, text); };
  (void)core.conn->run(job);
  return result;
}

base::Status click_button(Core& core, MouseButton button, std::uint32_t count) {
  const std::uint8_t detail = button == MouseButton::Left ? 1 : button == MouseButton::Middle ? 2 : 3;
  base::Status result = base::fail("the X connection is gone");
  auto job = [&] {
    for (std::uint32_t i = 0; i < count; ++i) fake_button(*core.conn, detail);
    result = core.conn->sync() ? base::Status{} : base::fail("the X connection failed while clicking");
  };
  (void)core.conn->run(job);
  return result;
}

base::Status scroll_wheel(Core& core, std::int32_t vertical, std::int32_t horizontal) {
  base::Status result = base::fail("the X connection is gone");
  auto job = [&] {
    // Buttons 4 and 5 turn the wheel up and down, 6 and 7 left and right, one line a click.
    const auto turn = [&](std::int32_t lines, std::uint8_t negative, std::uint8_t positive) {
      const std::uint8_t button = lines < 0 ? negative : positive;
      const std::int64_t clicks = lines < 0 ? -static_cast<std::int64_t>(lines) : lines;
      for (std::int64_t i = 0; i < clicks; ++i) fake_button(*core.conn, button);
    };
    turn(vertical, 4, 5);
    turn(horizontal, 6, 7);
    result = core.conn->sync() ? base::Status{} : base::fail("the X connection failed while scrolling");
  };
  (void)core.conn->run(job);
  return result;
}

}  // namespace platform::x11::detail
