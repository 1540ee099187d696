// Storage of user polish templates, the hydration of the shared configuration and the
// configuration's read and save.
#include "app_lib/polish/storage.h"

#include <algorithm>

#include <fmt/format.h>

#include "app_lib/app_handle.h"
#include "app_lib/settings_store.h"
#include "app_lib/shortcut_core/registry.h"
#include "base/log.h"
#include "base/sqlite.h"

namespace app_lib::polish {
namespace {

constexpr base::log::Target kStorageLog{"app_lib::polish"};

constexpr std::string_view kTemplatesTable = R"(CREATE TABLE IF NOT EXISTS polish_templates (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    prompt TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))";
constexpr std::string_view kMetaTable = R"(CREATE TABLE IF NOT EXISTS polish_template_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))";

// The tables and the icon column, in one write transaction (or the caller's).
[[nodiscard]] base::Status ensure_schema(base::sqlite::Connection& c) {
  return db::with_schema_transaction(c, "ensure polish template schema", [&]() -> base::Status {
    if (auto s = c.execute(kTemplatesTable); !s) return base::fail("ensure polish_templates", s.error());
    auto columns = c.query_all("PRAGMA table_info(polish_templates)",
                               [](const base::sqlite::Statement& row) { return row.get<std::string>("name"); });
    if (!columns) return base::fail("inspect polish template schema", columns.error());
    if (std::find(columns->begin(), columns->end(), "icon") == columns->end()) {
      if (auto s = c.execute("ALTER TABLE polish_templates ADD COLUMN icon TEXT"); !s) {
        return base::fail("migrate polish template icon", s.error());
      }
    }
    if (auto s = c.execute(kMetaTable); !s) return base::fail("ensure polish_template_meta", s.error());
    return {};
  });
}

[[nodiscard]] base::Result<std::shared_ptr<db::SqlitePool>> pool_of(const AppHandle& app) { return db::drevan_pool(app); }

}  // namespace

PolishConfig PolishConfigState::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

bool PolishConfigState::loaded() const {
  std::lock_guard lock(mu_);
  return loaded_;
}

void PolishConfigState::mark_loaded() {
  std::lock_guard lock(mu_);
  loaded_ = true;
}

void PolishConfigState::replace(PolishConfig value) {
  std::lock_guard lock(mu_);
  value_ = std::move(value);
}

base::Status ensure_polish_template_schema(db::SqlitePool& pool) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error());
  return ensure_schema(**lease);
}

base::Result<std::vector<PolishTemplate>> load_polish_templates_with_pool(db::SqlitePool& pool) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error());
  auto stmt = (*lease)->prepare(
      "SELECT id, name, icon, prompt\nFROM polish_templates\nORDER BY sort_order ASC, created_at ASC, id ASC");
  if (!stmt) return base::fail("load polish templates", stmt.error());
  std::vector<PolishTemplate> out;
  while (true) {
    auto step = stmt->step();
    if (!step) return base::fail("load polish templates", step.error());
    if (*step == base::sqlite::StepResult::done) break;
    PolishTemplate t;
    auto id = stmt->get<std::string>(0);
    if (!id) return base::fail("read polish template id", id.error());
    auto name = stmt->get<std::string>(1);
    if (!name) return base::fail("read polish template name", name.error());
    auto icon = stmt->get<std::optional<std::string>>(2);
    if (!icon) return base::fail("read polish template icon", icon.error());
    auto prompt = stmt->get<std::string>(3);
    if (!prompt) return base::fail("read polish template prompt", prompt.error());
    t.id = std::move(*id);
    t.name = std::move(*name);
    t.icon = std::move(*icon);
    t.prompt = std::move(*prompt);
    out.push_back(std::move(t));
  }
  return out;
}

base::Status save_polish_templates_with_pool(db::SqlitePool& pool, const std::vector<PolishTemplate>& templates) {
  const std::vector<PolishTemplate> users = persistable_user_polish_templates(templates);
  // The table keeps one row per id: refuse a repeated id before the table is touched.
  std::set<std::string, std::less<>> seen;
  for (const auto& t : users) {
    if (!seen.insert(t.id).second) return std::unexpected(fmt::format("save polish template {}: duplicate template id", t.id));
  }
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error());
  base::sqlite::Connection& c = **lease;
  auto tx = base::sqlite::Transaction::begin(c, base::sqlite::Transaction::Mode::immediate);
  if (!tx) return base::fail("clear polish templates", tx.error());
  // The schema joins the save's transaction: one commit for both.
  if (auto s = ensure_schema(c); !s) return s;
  if (auto s = c.execute("DELETE FROM polish_templates"); !s) return base::fail("clear polish templates", s.error());
  for (std::size_t i = 0; i < users.size(); ++i) {
    const auto& t = users[i];
    auto inserted = c.run(
        "INSERT INTO polish_templates (id, name, icon, prompt, sort_order, updated_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, CURRENT_TIMESTAMP)",
        t.id, t.name, normalize_template_icon(t.icon, t.id), t.prompt, static_cast<std::int64_t>(i));
    if (!inserted) return std::unexpected(fmt::format("save polish template {}: {}", t.id, inserted.error()));
  }
  auto meta = c.run(
      "INSERT INTO polish_template_meta (key, value, updated_at)\n"
      "VALUES ('initialized', '1', CURRENT_TIMESTAMP)\n"
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP");
  if (!meta) return base::fail("save polish template meta", meta.error());
  if (auto s = tx->commit(); !s) return base::fail("save polish template meta", s.error());
  return {};
}

base::Status save_polish_templates(const AppHandle& app, const std::vector<PolishTemplate>& templates) {
  auto pool = pool_of(app);
  if (!pool) return std::unexpected(pool.error());
  return save_polish_templates_with_pool(**pool, templates);
}

base::Status hydrate_polish_templates(const AppHandle& app) {
  return app.state<PolishHydrationGuard>().get_or_run([&]() -> base::Status {
    auto pool = pool_of(app);
    if (!pool) return std::unexpected(pool.error());
    if (auto s = ensure_polish_template_schema(**pool); !s) return s;
    auto loaded = load_polish_templates_with_pool(**pool);
    if (!loaded) return std::unexpected(loaded.error());
    auto merged = normalize_polish_templates(*loaded);
    auto& state = app.state<PolishConfigState>();
    PolishConfig config = state.get();
    config.templates = std::move(merged);
    state.replace(normalize_polish_config(std::move(config)));
    return {};
  });
}

PolishConfig get_config(const AppHandle& app) {
  if (auto s = hydrate_polish_templates(app); !s) {
    kStorageLog.warn("[Polish] Failed to hydrate templates before read: {}", s.error());
  }
  return normalize_polish_config(app.state<PolishConfigState>().get());
}

std::vector<std::string> action_template_ids(const shortcut::ShortcutAction& action) {
  std::vector<std::string> ids;
  for (const auto& step : action.steps) {
    if (const auto* voice = std::get_if<shortcut::VoiceInputTarget>(&step)) {
      if (voice->template_id) ids.push_back(*voice->template_id);
    } else if (const auto* system = std::get_if<shortcut::SystemVoiceActionTarget>(&step)) {
      if (auto id = shortcut::scenario_template_id(system->scenario)) ids.emplace_back(*id);
    }
  }
  return ids;
}

std::vector<shortcut::ShortcutAction> actions_with_known_templates(const std::vector<shortcut::ShortcutAction>& actions,
                                                                   const std::set<std::string, std::less<>>& keys) {
  std::vector<shortcut::ShortcutAction> kept;
  for (const auto& action : actions) {
    const auto ids = action_template_ids(action);
    if (std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return keys.contains(id); })) {
      kept.push_back(action);
    }
  }
  return kept;
}

base::Status set_config(const AppHandle& app, const PolishConfig& config) {
  std::lock_guard serial(app.state<PolishSaveLock>().mu);
  if (auto s = hydrate_polish_templates(app); !s) return s;
  PolishConfig normalized = normalize_polish_config(config);
  if (auto s = save_polish_templates(app, normalized.templates); !s) return s;
  if (auto s = settings_store::save_config_value(app, "polish_config", persisted_polish_config(normalized)); !s) return s;
  auto& state = app.state<PolishConfigState>();
  state.replace(normalized);
  const auto keys = template_keys(state.get());
  if (auto actions_state = app.try_state<shortcut::ShortcutActionsState>()) {
    std::vector<shortcut::ShortcutAction> kept;
    bool removed = false;
    {
      std::lock_guard lock(actions_state->mu);
      kept = actions_with_known_templates(actions_state->actions, keys);
      removed = kept.size() != actions_state->actions.size();
      if (removed) actions_state->actions = kept;
    }
    if (removed) {
      auto saved = shortcut::save_shortcut_actions(app, kept);
      if (!saved) return std::unexpected(saved.error());
      // Everything is saved by now: a shortcut that could not be registered again is
      // reported beside the success, not as a failure of the save.
      if (auto s = shortcut::register_all_shortcuts(app); !s) {
        kStorageLog.warn("[Polish] Config saved, but registering the shortcuts again failed: {}", s.error());
      }
    }
  }
  kStorageLog.info("[Polish] Config saved");
  return {};
}

}  // namespace app_lib::polish
