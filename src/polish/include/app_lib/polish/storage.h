// User polish templates in drevan.db and the shared polish configuration: schema, load,
// the once-per-process hydration, and the read and save behind the local API.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/db.h"
#include "app_lib/polish/templates.h"
#include "app_lib/shortcut_actions/actions.h"
#include "base/error.h"

namespace app_lib::polish {

// Managed state: the shared configuration behind one lock, held only to copy or replace.
class PolishConfigState {
 public:
  explicit PolishConfigState(PolishConfig initial = default_polish_config()) : value_(std::move(initial)) {}
  [[nodiscard]] PolishConfig get() const;
  void replace(PolishConfig value);
  // Whether the stored settings have been read (the set-up step); until then the value
  // is the built-in default, not the user's.
  [[nodiscard]] bool loaded() const;
  void mark_loaded();

 private:
  mutable std::mutex mu_;
  PolishConfig value_;
  bool loaded_ = false;
};

// Managed state: the first successful hydration, kept for the life of the process; a
// failed one is not kept, so the next caller tries again. Concurrent callers wait for the
// running one and share its outcome.
class PolishHydrationGuard {
 public:
  template <class F>
  [[nodiscard]] base::Status get_or_run(F&& run) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !running_; });
    if (outcome_) return *outcome_;
    running_ = true;
    lock.unlock();
    base::Status result = run();
    lock.lock();
    if (result) outcome_ = result;
    running_ = false;
    cv_.notify_all();
    return result;
  }
  // Runs `f` with no hydration running and none starting meanwhile; `f` is told whether
  // one has succeeded (its templates are in the configuration).
  template <class F>
  void while_idle(F&& f) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !running_; });
    f(outcome_.has_value());
  }
  [[nodiscard]] std::optional<base::Status> outcome() const {
    std::lock_guard lock(mu_);
    return outcome_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::optional<base::Status> outcome_;
};

// Managed state: saves run one at a time.
struct PolishSaveLock {
  std::mutex mu;
};

// Creates polish_templates (adding "icon" when missing) and polish_template_meta.
// Errors: "ensure polish_templates: ", "inspect polish template schema: ", "migrate
// polish template icon: ", "ensure polish_template_meta: " followed by the database error.
[[nodiscard]] base::Status ensure_polish_template_schema(db::SqlitePool& pool);
// Stored rows by sort_order, created_at, id. Errors: "load polish templates: <e>",
// "read polish template <column>: <e>".
[[nodiscard]] base::Result<std::vector<PolishTemplate>> load_polish_templates_with_pool(db::SqlitePool& pool);
// Rewrites the table with the persistable user templates, in one transaction. Two user
// templates of one id are refused before anything changes: "save polish template <id>:
// duplicate template id". Other errors: "clear polish templates: ", "save polish template
// <id>: ", "save polish template meta: " followed by the database error.
[[nodiscard]] base::Status save_polish_templates_with_pool(db::SqlitePool& pool,
                                                           const std::vector<PolishTemplate>& templates);
[[nodiscard]] base::Status save_polish_templates(const AppHandle& app, const std::vector<PolishTemplate>& templates);

// Loads the stored templates into the shared configuration once per process; later
// calls give the first outcome again. Blocks on the database.
[[nodiscard]] base::Status hydrate_polish_templates(const AppHandle& app);
// Hydrates (a failure is logged), then a normalised copy of the shared configuration.
[[nodiscard]] PolishConfig get_config(const AppHandle& app);
// Hydrates, normalises, rewrites the table, writes "polish_config", replaces the shared
// configuration and prunes shortcut actions that lost their template. Serialised.
[[nodiscard]] base::Status set_config(const AppHandle& app, const PolishConfig& config);

// The templates a shortcut action's steps name, one per template-naming step, in order.
[[nodiscard]] std::vector<std::string> action_template_ids(const shortcut::ShortcutAction& action);
// The actions all of whose named templates are among `keys` (or that name none), in order.
[[nodiscard]] std::vector<shortcut::ShortcutAction> actions_with_known_templates(
    const std::vector<shortcut::ShortcutAction>& actions, const std::set<std::string, std::less<>>& keys);

}  // namespace app_lib::polish
