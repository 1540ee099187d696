// Pet configuration defaults, normalisation and persistence.
#include "app_lib/pet_floating/pet_config.h"

#include <algorithm>
#include <array>

#include "app_lib/app_handle.h"
#include "app_lib/pet_floating/config.h"
#include "app_lib/pet_floating/presentation.h"
#include "app_lib/settings_store.h"
#include "base/text.h"

namespace app_lib::pet_floating {

std::vector<PetCircleMenuItem> default_circle_menu() {
  return {{"agent", "Activity", "bot"},
          {"voice", "Voice", "mic"},
          {"actions", "Actions", "sparkles"},
          {"settings", "Settings", "settings-2"}};
}

PetFloatingConfig default_config() {
  PetFloatingConfig config;
  config.circle_menu_items = default_circle_menu();
  return config;
}

namespace {

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 scalar at `i` (input is valid UTF-8: it came from JSON text).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

std::string trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    if (!is_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    std::size_t len = 0;
    const bool space = is_space(decode_at(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

template <std::size_t N>
bool one_of(const std::string& value, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

}  // namespace

std::string non_empty_or(std::string_view text, std::string_view fallback) {
  std::string trimmed = trim_unicode(text);
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

PetFloatingConfig normalize_config(const PetFloatingConfig& in) {
  static constexpr std::array<std::string_view, 4> kPositions = {"top_left", "top_right", "bottom_left",
                                                                 "bottom_right"};
  static constexpr std::array<std::string_view, 4> kEngines = {"pixel", "video", "spritesheet", "circle_menu"};
  static constexpr std::array<std::string_view, 12> kPixel = {"pup",  "fox",   "owl",   "byte",  "nova",   "cube",
                                                              "tovik", "ghost", "slime", "spark", "calico", "dragon"};
  PetFloatingConfig out;
  out.enabled = true;
  out.position = one_of(in.position, kPositions) ? in.position : "bottom_right";
  auto clamp = [](std::optional<double> v) -> std::optional<double> {
    if (!v) return v;
    return std::clamp(*v, 0.0, 1.0);
  };
  if (in.display_mode == "follow_cursor" || in.display_mode == "fixed_monitor") {
    out.display_mode = in.display_mode;
  } else if (in.display_mode == "manual_position") {
    out.display_mode = in.manual_position ? "manual_position" : "follow_cursor";
    out.manual_position = in.manual_position;
    out.anchor_edge = in.anchor_edge;
    out.anchor_offset = clamp(in.anchor_offset);
  } else {
    out.display_mode = "follow_cursor";
  }
  out.monitor_id = in.monitor_id;
  out.size = "small";
  out.margin = "tight";
  out.render_engine = one_of(in.render_engine, kEngines) ? in.render_engine : "pixel";
  out.pixel_companion = one_of(in.pixel_companion, kPixel) ? in.pixel_companion : "cube";
  out.video_companion = "milo";
  out.spritesheet_companion = trim_unicode(in.spritesheet_companion);
  for (std::size_t i = 0; i < in.circle_menu_items.size() && i < 8; ++i) {
    const auto& item = in.circle_menu_items[i];
    out.circle_menu_items.push_back({non_empty_or(item.id, "item-" + std::to_string(i + 1)),
                                     non_empty_or(item.label, "Menu item"), non_empty_or(item.icon, "wand")});
  }
  if (out.circle_menu_items.empty()) out.circle_menu_items = default_circle_menu();
  return out;
}

void manage_state(const AppHandle& app) {
  if (app.try_state<PetConfigState>()) return;
  auto state = std::make_shared<PetConfigState>();
  if (auto stored = settings_store::load_config_value<PetFloatingConfig>(app, kConfigKey)) state->value = *stored;
  app.manage(state);
}

namespace {
// The managed state, registered on first use when the set-up has not done it yet.
std::shared_ptr<PetConfigState> state_of(const AppHandle& app) {
  if (auto state = app.try_state<PetConfigState>()) return state;
  manage_state(app);
  return app.state_ptr<PetConfigState>();
}
}  // namespace

PetFloatingConfig get_config(const AppHandle& app) {
  auto state = state_of(app);
  PetFloatingConfig copy;
  {
    std::lock_guard lock(state->mu);
    copy = state->value;
  }
  return normalize_config(copy);
}

base::Result<PetFloatingConfig> set_config(const AppHandle& app, const PetFloatingConfig& config) {
  PetFloatingConfig normalized = normalize_config(config);
  if (auto saved = settings_store::save_config_value(app, kConfigKey, normalized); !saved) {
    return std::unexpected(saved.error());
  }
  {
    auto state = state_of(app);
    std::lock_guard lock(state->mu);
    state->value = normalized;
  }
  sync_pet_window(app, normalized);
  emit_pet_config_changed(app, normalized);
  return normalized;
}

}  // namespace app_lib::pet_floating
