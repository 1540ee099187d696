// The keyflow store over the settings key "keyflows", the Smart Key Library, and the
// keyflow operations.
#include "app_lib/keyflows/persistence.h"

#include <algorithm>
#include <chrono>

#include "app_lib/app_handle.h"
#include "app_lib/keyflows/operations.h"
#include "app_lib/keyflows/validation.h"
#include "app_lib/settings_store.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "base/uuid.h"
#include "smart_key_library.h"

namespace app_lib::keyflows::persistence {
namespace {

constexpr base::log::Target kPersistenceLog{"app_lib::keyflows::persistence"};

// Former built-ins: reserved so that user copies of them are dropped.
constexpr std::string_view kRetiredIds[] = {
    "smart-key-doubao-voice-input", "builtin-vibe-submit",          "builtin-vibe-interrupt",
    "builtin-vibe-escape",          "builtin-vibe-terminal",        "builtin-vibe-sidebar",
    "builtin-vibe-next-change",     "builtin-vibe-previous-change", "builtin-gmail-compose",
    "builtin-gmail-reply",          "builtin-gmail-send",           "builtin-gmail-archive",
    "builtin-notion-new-page",      "builtin-notion-slash-menu",    "builtin-notion-block-menu",
    "builtin-notion-duplicate-block", "builtin-daily-launcher",     "builtin-daily-command-palette",
    "builtin-daily-copy",           "builtin-daily-paste",          "builtin-daily-undo",
    "builtin-daily-redo",           "builtin-daily-find",           "builtin-daily-save",
    "builtin-daily-screenshot-area", "builtin-daily-zoom-in",       "builtin-daily-zoom-out",
    "builtin-daily-history-back",   "builtin-daily-history-forward", "builtin-daily-reload"};
static_assert(std::size(kRetiredIds) == 30);

base::Result<std::vector<Keyflow>> parse_library(std::string_view text) {
  auto parsed = base::json::decode<std::vector<Keyflow>>(text);
  if (!parsed) return base::fail("Failed to parse Smart Key Library catalog", parsed.error());
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : *parsed) {
    if (!seen.insert(entry.id).second) return base::fail("Duplicate Smart Key Library id: " + entry.id);
    if (auto ok = validation::validate_keyflow_record(entry); !ok) return std::unexpected(ok.error());
  }
  return parsed;
}

// The library text never changes at run time: parsed once.
const base::Result<std::vector<Keyflow>>& library() {
  static const auto parsed = parse_library(detail::smart_key_library_text());
  return parsed;
}

}  // namespace

std::mutex& keyflow_store_lock() {
  static std::mutex lock;
  return lock;
}

base::Result<std::vector<Keyflow>> default_keyflows() { return library(); }

const std::set<std::string, std::less<>>& system_keyflow_ids() {
  static const auto ids = [] {
    std::set<std::string, std::less<>> out(std::begin(kRetiredIds), std::end(kRetiredIds));
    if (const auto& lib = library()) {
      for (const auto& entry : *lib) out.insert(entry.id);
    }
    return out;
  }();
  return ids;
}

bool is_system_keyflow_id(std::string_view id) { return system_keyflow_ids().contains(id); }

bool contains_removed_agent_binding_keyflow_step(const base::json::Value& value) {
  if (value.is_object()) {
    if (auto type = value.find("type"); type != value.end() && type->is_string() &&
                                        type->get_ref<const std::string&>() == "activate_agent_binding") {
      return true;
    }
    for (const auto& [key, member] : value.items()) {
      if (contains_removed_agent_binding_keyflow_step(member)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    return std::any_of(value.begin(), value.end(), [](const base::json::Value& v) {
      return contains_removed_agent_binding_keyflow_step(v);
    });
  }
  return false;
}

std::vector<Keyflow> sanitize_user_keyflows(std::vector<Keyflow> keyflows) {
  std::vector<Keyflow> kept;
  kept.reserve(keyflows.size());
  for (auto& keyflow : keyflows) {
    if (base::text::is_blank(keyflow.id) || keyflow.built_in || is_system_keyflow_id(keyflow.id)) continue;
    keyflow.built_in = false;
    kept.push_back(std::move(keyflow));
  }
  return kept;
}

std::optional<SavedKeyflows> load_saved_keyflows(const AppHandle& app) {
  auto stored = settings_store::load_config_json(app, kKeyflowsKey);
  if (!stored || !stored->is_array()) return std::nullopt;
  SavedKeyflows saved;
  for (const auto& element : *stored) {
    if (contains_removed_agent_binding_keyflow_step(element)) {
      saved.discarded = true;
      kPersistenceLog.warn("[Keyflow] discarded saved Keyflow containing removed activate_agent_binding step");
      continue;
    }
    auto keyflow = base::json::decode_value<Keyflow>(element);
    if (!keyflow) {
      saved.discarded = true;
      kPersistenceLog.warn("[Keyflow] discarded invalid saved Keyflow: {}", keyflow.error());
      continue;
    }
    saved.keyflows.push_back(std::move(*keyflow));
  }
  return saved;
}

std::vector<Keyflow> load_user_keyflows(const AppHandle& app) {
  auto saved = load_saved_keyflows(app);
  if (!saved) return {};
  return sanitize_user_keyflows(std::move(saved->keyflows));
}

base::Status save_keyflows(const AppHandle& app, std::span<const Keyflow> keyflows) {
  const auto cleaned = sanitize_user_keyflows(std::vector<Keyflow>(keyflows.begin(), keyflows.end()));
  return settings_store::save_config_value(app, kKeyflowsKey, cleaned);
}

std::vector<Keyflow> merge_system_and_user_keyflows(std::vector<Keyflow> user) {
  std::vector<Keyflow> merged;
  if (const auto& lib = library()) merged = *lib;
  for (auto& keyflow : sanitize_user_keyflows(std::move(user))) merged.push_back(std::move(keyflow));
  return merged;
}

base::Result<std::vector<Keyflow>> load_or_seed_keyflows(const AppHandle& app) {
  std::lock_guard lock(keyflow_store_lock());
  auto saved = load_saved_keyflows(app);
  if (!saved) return default_keyflows();
  auto cleaned = sanitize_user_keyflows(saved->keyflows);
  if (saved->discarded || cleaned != saved->keyflows) {
    if (auto written = save_keyflows(app, cleaned); !written) return std::unexpected(written.error());
  }
  return merge_system_and_user_keyflows(std::move(cleaned));
}

}  // namespace app_lib::keyflows::persistence

namespace app_lib::keyflows {
namespace {

constexpr base::log::Target kPersistenceLog{"app_lib::keyflows"};

using persistence::keyflow_store_lock;

std::uint64_t now_ms(const AppHandle& app) {
  const auto since = app.runtime().clock().system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::vector<Keyflow> list_keyflows(const AppHandle& app) {
  auto listed = persistence::load_or_seed_keyflows(app);
  if (listed) return std::move(*listed);
  kPersistenceLog.warn("[Keyflow] failed to seed default keyflows: {}", listed.error());
  return persistence::merge_system_and_user_keyflows(persistence::load_user_keyflows(app));
}

base::Result<Keyflow> create_keyflow(const AppHandle& app, std::string_view name, std::string_view description,
                                     std::optional<std::string> logo_id, std::vector<KeyflowStep> steps) {
  const std::uint64_t now = now_ms(app);
  Keyflow keyflow;
  keyflow.id = "keyflow-" + base::Uuid::new_v4().to_string();
  auto trimmed_name = validation::require_text(name, "name");
  if (!trimmed_name) return std::unexpected(trimmed_name.error());
  keyflow.name = std::move(*trimmed_name);
  keyflow.description = std::string(base::text::trim(description));
  keyflow.logo_id = std::move(logo_id);
  keyflow.steps = std::move(steps);
  keyflow.created_at_ms = now;
  keyflow.updated_at_ms = now;
  if (auto ok = validation::validate_keyflow_record(keyflow); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(keyflow_store_lock());
  auto user = persistence::load_user_keyflows(app);
  user.push_back(keyflow);
  if (auto saved = persistence::save_keyflows(app, user); !saved) return std::unexpected(saved.error());
  return keyflow;
}

base::Result<Keyflow> update_keyflow(const AppHandle& app, std::string_view id, std::string_view name,
                                     std::string_view description, std::optional<std::string> logo_id,
                                     std::vector<KeyflowStep> steps) {
  const auto trimmed_id = base::text::trim(id);
  if (persistence::is_system_keyflow_id(trimmed_id)) return base::fail(std::string(kSystemKeyflowsReadOnly));
  std::lock_guard lock(keyflow_store_lock());
  auto user = persistence::load_user_keyflows(app);
  auto found = std::find_if(user.begin(), user.end(), [&](const Keyflow& k) { return k.id == trimmed_id; });
  if (found == user.end()) return base::fail("Keyflow not found");
  Keyflow updated = *found;
  auto trimmed_name = validation::require_text(name, "name");
  if (!trimmed_name) return std::unexpected(trimmed_name.error());
  updated.name = std::move(*trimmed_name);
  updated.description = std::string(base::text::trim(description));
  updated.logo_id = std::move(logo_id);
  updated.steps = std::move(steps);
  updated.updated_at_ms = now_ms(app);
  if (auto ok = validation::validate_keyflow_record(updated); !ok) return std::unexpected(ok.error());
  *found = updated;
  if (auto saved = persistence::save_keyflows(app, user); !saved) return std::unexpected(saved.error());
  return updated;
}

base::Status delete_keyflow(const AppHandle& app, std::string_view id) {
  const auto trimmed_id = base::text::trim(id);
  if (persistence::is_system_keyflow_id(trimmed_id)) return base::fail(std::string(kSystemKeyflowsReadOnly));
  std::lock_guard lock(keyflow_store_lock());
  auto user = persistence::load_user_keyflows(app);
  std::erase_if(user, [&](const Keyflow& k) { return k.id == trimmed_id; });
  return persistence::save_keyflows(app, user);
}

base::Status validate_keyflow(std::string_view name, std::vector<KeyflowStep> steps) {
  auto trimmed_name = validation::require_text(name, "name");
  if (!trimmed_name) return std::unexpected(trimmed_name.error());
  Keyflow keyflow;
  keyflow.id = "keyflow-validation";
  keyflow.name = std::move(*trimmed_name);
  keyflow.steps = std::move(steps);
  return validation::validate_keyflow_record(keyflow);
}

void push_steps_front(std::deque<KeyflowStep>& queue, std::span<const KeyflowStep> steps) {
  queue.insert(queue.begin(), steps.begin(), steps.end());
}

}  // namespace app_lib::keyflows
